// The minutes records: strict reading of the backend's answers, and the writers' key orders.
#include "ata/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ata/erro_da_ata.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/json/strict.hpp"

namespace zub::ata {
namespace {

using ojson = nlohmann::ordered_json;

// Has every field, in the order the writer uses and without white space, so that the text read and
// the text written are the same. Tests edit it with `with`, which needs these exact spellings.
const std::string kModelo =
    R"({"id":"t1","meetingTypeId":"mt1","name":"Ata","description":"d","contentHash":"h1","sizeBytes":10,)"
    R"("version":3,"pronto":true,"editando":{"email":"ana@orvane.com.br","name":"Ana"},"createdBy":"ana",)"
    R"("createdAt":"2026-01-01","updatedAt":"2026-01-02"})";
// Copied from the constant above, which has to stay the earlier definition: within a file, globals
// like these are initialised in order.
const std::string kModeloOut = kModelo;

// Leaves out the two optional fields, `description` and `editando`. It contains no nested object,
// so its first "}" is also its last, which the trailing comma case relies on.
const std::string kModeloBare =
    R"({"id":"t1","meetingTypeId":"mt1","name":"Ata","contentHash":"h1","sizeBytes":10,"version":3,)"
    R"("pronto":false,"createdBy":"ana","createdAt":"a","updatedAt":"b"})";
// The same record as written: the absent fields come back as null in their own places.
const std::string kModeloBareOut =
    R"({"id":"t1","meetingTypeId":"mt1","name":"Ata","description":null,"contentHash":"h1","sizeBytes":10,)"
    R"("version":3,"pronto":false,"editando":null,"createdBy":"ana","createdAt":"a","updatedAt":"b"})";

// The bare record once more, by position. The values follow the key order of the writer, with null
// at indexes 3 and 8 for `description` and `editando`.
const std::string kArray12 = R"(["t1","mt1","Ata",null,"h1",10,3,false,null,"ana","a","b"])";

// A template list answer read and written back as the interface's array, or "unreadable".
std::string templates(const std::string& body) {
    // A refused answer turns into a word that no written array can equal, so one string comparison
    // covers both outcomes. The ordered JSON type keeps keys as they were inserted; the default
    // one would sort them and hide a wrong order.
    auto read = read_answer<Lista<Modelo>>(body);
    if (!read) return "unreadable";
    ojson out = ojson::array();
    for (const auto& m : read->items) out.push_back(serialize_modelo(m));
    return out.dump();
}

std::string atas(const std::string& body) {
    auto read = read_answer<Lista<AtaGerada>>(body);
    if (!read) return "unreadable";
    ojson out = ojson::array();
    for (const auto& a : read->items) out.push_back(serialize_ata(a));
    return out.dump();
}

// Replaces the first match only. That is how a key is put in front of a record: replacing "{" with
// `{"id":"t0",` touches just the opening brace. If the piece isn't found, the result names it and
// is no longer the base, so a changed fixture doesn't pass as an edited one in cases that should
// be readable.
std::string with(std::string base, const std::string& from, const std::string& to) {
    auto at = base.find(from);
    if (at == std::string::npos) return "missing " + from;
    base.replace(at, from.size(), to);
    return base;
}

TEST(AtaRecords, template_lists_read_strictly_and_write_twelve_keys_in_order) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // An absent list and a null list differ: the first reads as empty, the second makes the answer
    // unreadable. Unknown keys are skipped, yet a repeated key is refused, even when both values
    // would be valid. 9223372036854775808 is one more than a signed 64-bit integer holds. A single
    // bad element refuses the whole list, so no partial list reaches the caller.
    const std::vector<Case> cases = {
        {"full record", R"({"templates":[)" + kModelo + "]}", "[" + kModeloOut + "]"},
        {"absent optionals are null", R"({"templates":[)" + kModeloBare + "]}", "[" + kModeloBareOut + "]"},
        {"null optionals are null",
         R"({"templates":[)" +
             with(with(kModelo, R"("description":"d")", R"("description":null)"),
                  R"("editando":{"email":"ana@orvane.com.br","name":"Ana"})", R"("editando":null)") +
             "]}",
         "[" +
             with(with(kModeloOut, R"("description":"d")", R"("description":null)"),
                  R"("editando":{"email":"ana@orvane.com.br","name":"Ana"})", R"("editando":null)") +
             "]"},
        {"no templates key", "{}", "[]"},
        {"empty list", R"({"templates":[]})", "[]"},
        {"null list", R"({"templates":null})", "unreadable"},
        {"extra keys skipped",
         R"({"x":{"a":[1,2]},"templates":[)" + with(kModeloBare, "{", R"({"extra":[{"y":1}],)") + "]}",
         "[" + kModeloBareOut + "]"},
        {"twelve values", R"({"templates":[)" + kArray12 + "]}", "[" + kModeloBareOut + "]"},
        {"eleven values", R"({"templates":[["t1","mt1","Ata",null,"h1",10,3,false,null,"ana","a"]]})", "unreadable"},
        {"thirteen values", R"({"templates":[["t1","mt1","Ata",null,"h1",10,3,false,null,"ana","a","b","c"]]})",
         "unreadable"},
        {"duplicate key in a template", R"({"templates":[)" + with(kModeloBare, "{", R"({"id":"t0",)") + "]}",
         "unreadable"},
        {"duplicate key in the answer", R"({"templates":[],"templates":[]})", "unreadable"},
        {"missing pronto", R"({"templates":[)" + with(kModeloBare, R"("pronto":false,)", "") + "]}", "unreadable"},
        {"missing sizeBytes", R"({"templates":[)" + with(kModeloBare, R"("sizeBytes":10,)", "") + "]}", "unreadable"},
        {"pronto as a string",
         R"({"templates":[)" + with(kModeloBare, R"("pronto":false)", R"("pronto":"false")") + "]}", "unreadable"},
        {"createdBy null",
         R"({"templates":[)" + with(kModeloBare, R"("createdBy":"ana")", R"("createdBy":null)") + "]}", "unreadable"},
        {"sizeBytes with a fraction",
         R"({"templates":[)" + with(kModeloBare, R"("sizeBytes":10)", R"("sizeBytes":10.5)") + "]}", "unreadable"},
        {"version beyond i64",
         R"({"templates":[)" + with(kModeloBare, R"("version":3)", R"("version":9223372036854775808)") + "]}",
         "unreadable"},
        {"editando without name", R"({"templates":[)" + with(kModelo, R"(,"name":"Ana"})", "}") + "]}", "unreadable"},
        {"one bad element spoils the list", R"({"templates":[)" + kModeloBare + R"(,{"id":"t2"}]})", "unreadable"},
        {"not JSON", "<html>", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(templates(c.body), c.expected) << c.name;
}

// The template list is read straight from the text first; the general reader (the strict JSON
// tree, then RecordReader) is the judge. Whatever the direct reader accepts, the general one
// accepts with the same record; whatever the general one refuses, the direct one refuses; and
// the usual shapes are read directly (else the fast path would silently never run).
TEST(AtaRecords, the_direct_template_list_reader_agrees_with_the_general_one) {
    enum class Direct { reads, leaves_it };  // what the direct reader is expected to do with valid text
    struct Case {
        std::string name;
        std::string body;
        // Looked at only for text that the general reader accepts. Rows with unreadable answers
        // can keep the default, because the loop leaves them before this field is consulted.
        Direct direct = Direct::reads;
    };
    auto list = [](const std::string& modelo) { return R"({"templates":[)" + modelo + "]}"; };
    std::vector<Case> cases = {
        {"full record", list(kModelo)},
        {"bare record", list(kModeloBare)},
        {"two records", R"({"templates":[)" + kModelo + "," + kModeloBare + "]}"},
        {"no templates key", "{}"},
        {"empty list", R"({"templates":[]})"},
        {"list by position", "[[" + kModeloBare + "]]"},
        {"twelve values", list(kArray12)},
        {"twelve values with every field",
         list(R"(["t1","mt1","Ata","d","h1",10,3,true,["a@o","Ana"],"ana","a","b"])")},
        {"lease holder by position",
         list(with(kModelo, R"({"email":"ana@orvane.com.br","name":"Ana"})", R"(["a@o","Ana"])"))},
        {"lease holder with an extra key", list(with(kModelo, R"("name":"Ana")", R"("name":"Ana","x":[1,{"y":2}])"))},
        {"keys in reverse order",
         list(R"({"updatedAt":"b","createdAt":"a","createdBy":"ana","editando":null,"pronto":false,"version":3,)"
              R"("sizeBytes":10,"contentHash":"h1","description":null,"name":"Ata","meetingTypeId":"mt1","id":"t1"})")},
        {"unknown keys everywhere", R"({"a":1,"templates":[)" +
                                        with(kModeloBare, "{", R"({"extra":{"k":[true,false,null,-1.5e3,"s"]},)") +
                                        R"(],"z":{"nested":{"deeper":[[]]}}})"},
        {"white space everywhere", " \n\t{ \"templates\" :\r\n [ " + with(kModeloBare, ",", " ,\n ") + " ] } \n"},
        {"escapes and accents",
         list(with(kModeloBare, R"("name":"Ata")", R"("name":"Ata \u00e9 \ud83d\ude00 \n\t\/\\\" reunião")"))},
        {"an escaped key", list(with(kModeloBare, R"("id":)", R"("\u0069d":)"))},
        {"i64 bounds", list(with(with(kModeloBare, R"("sizeBytes":10)", R"("sizeBytes":9223372036854775807)"),
                                 R"("version":3)", R"("version":-9223372036854775808)"))},
        {"minus zero", list(with(kModeloBare, R"("version":3)", R"("version":-0)"))},
        {"big numbers in an unknown key", list(with(kModeloBare, "{", R"({"x":[18446744073709551616,1e308,-0.0],)"))},
        {"nesting up to the limit in an unknown key",
         list(with(kModeloBare, "{", R"({"x":)" + std::string(61, '[') + std::string(61, ']') + ","))},
        // Valid JSON the direct reader leaves to the general one.
        {"a number that underflows", list(with(kModeloBare, "{", R"({"x":1e-400,)")), Direct::leaves_it},
        {"a byte-order mark", "\xEF\xBB\xBF" + list(kModeloBare), Direct::leaves_it},
        // Unreadable answers.
        {"null list", R"({"templates":null})"},
        {"list as an object", R"({"templates":{}})"},
        {"templates twice", R"({"templates":[],"templates":[]})"},
        {"an unknown key twice", R"({"x":1,"templates":[],"x":2})"},
        {"a key twice in a template", list(with(kModeloBare, "{", R"({"id":"t0",)"))},
        {"an unknown key twice in a template", list(with(kModeloBare, "{", R"({"x":1,"x":1,)"))},
        {"a key twice deep in an unknown value", list(with(kModeloBare, "{", R"({"x":[{"a":1,"a":2}],)"))},
        {"a key twice in the lease holder", list(with(kModelo, R"("name":"Ana")", R"("name":"Ana","name":"A")"))},
        {"eleven values", list(R"(["t1","mt1","Ata",null,"h1",10,3,false,null,"ana","a"])")},
        {"thirteen values", list(R"(["t1","mt1","Ata",null,"h1",10,3,false,null,"ana","a","b","c"])")},
        {"empty array record", list("[]")},
        {"lease holder of one value",
         list(with(kModelo, R"({"email":"ana@orvane.com.br","name":"Ana"})", R"(["a@o"])"))},
        {"lease holder of three values",
         list(with(kModelo, R"({"email":"ana@orvane.com.br","name":"Ana"})", R"(["a@o","Ana","x"])"))},
        {"list by position of two values", "[[" + kModeloBare + "],[]]"},
        {"list by position of none", "[]"},
        {"a list that is null by position", "[null]"},
        {"a text", R"("templates")"},
        {"null", "null"},
        {"empty text", ""},
        {"trailing content", list(kModeloBare) + "x"},
        {"two values", list(kModeloBare) + "{}"},
        {"trailing comma", R"({"templates":[)" + kModeloBare + ",]}"},
        {"trailing comma in a record", list(with(kModeloBare, "}", ",}"))},
        {"unterminated", list(kModeloBare).substr(0, 50)},
        {"i64 overflow", list(with(kModeloBare, R"("version":3)", R"("version":9223372036854775808)"))},
        {"i64 underflow", list(with(kModeloBare, R"("version":3)", R"("version":-9223372036854775809)"))},
        {"a fraction", list(with(kModeloBare, R"("version":3)", R"("version":3.0)"))},
        {"an exponent", list(with(kModeloBare, R"("version":3)", R"("version":3e0)"))},
        {"a leading zero", list(with(kModeloBare, R"("version":3)", R"("version":03)"))},
        {"a plus sign", list(with(kModeloBare, R"("version":3)", R"("version":+3)"))},
        {"a number beyond a double in an unknown key", list(with(kModeloBare, "{", R"({"x":1e400,)"))},
        {"nesting past the limit in an unknown key",
         list(with(kModeloBare, "{", R"({"x":)" + std::string(62, '[') + std::string(62, ']') + ","))},
        {"invalid UTF-8", list(with(kModeloBare, R"("name":"Ata")", "\"name\":\"A\xFF\""))},
        {"an overlong UTF-8 sequence", list(with(kModeloBare, R"("name":"Ata")", "\"name\":\"A\xC0\xAF\""))},
        {"a lone surrogate", list(with(kModeloBare, R"("name":"Ata")", R"("name":"\ud800")"))},
        {"a raw control character", list(with(kModeloBare, R"("name":"Ata")", "\"name\":\"A\x01\""))},
        {"a bad escape", list(with(kModeloBare, R"("name":"Ata")", R"("name":"\x")"))},
        {"a bare word", list(with(kModeloBare, R"("pronto":false)", R"("pronto":nope)"))},
    };
    // Every field left out, and every field given each kind of value.
    const std::vector<std::string> keys = {"id",          "meetingTypeId", "name",      "description",
                                           "contentHash", "sizeBytes",     "version",   "pronto",
                                           "editando",    "createdBy",     "createdAt", "updatedAt"};
    // One value of each JSON kind, plus an object shaped like a lease holder. Some suit some
    // fields (null fits an optional one, -7 a number), so which combinations are readable isn't
    // written down here.
    const std::vector<std::string> values = {
        "null", R"("x")", "7", "-7", "1.5", "true", "[]", "{}", R"({"email":"e","name":"n"})"};
    // Adds 12 rows with a field left out and 12 × 9 × 2 = 216 with a replaced value, once by key
    // and once by position. The index serves both forms because `keys` is in the order of the
    // positional record; a new field has to be inserted at the same place in each.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Takes the value's text from the parsed record so it can be searched for in the original.
        // That works for `editando` too, since the sorted order of a dumped object, email before
        // name, is also the order in the fixture.
        auto value = nlohmann::json::parse(kModelo)[keys[i]].dump();
        std::string member = "\"" + keys[i] + "\":" + value;
        // The first key takes the comma after it and the others the comma before them, which keeps
        // the rest valid JSON. Without `version`, for example, the text `,"version":3` goes.
        std::string without = with(kModelo, i == 0 ? member + "," : "," + member, "");
        cases.push_back({"without " + keys[i], list(without)});
        for (const auto& v : values) {
            cases.push_back({keys[i] + " as " + v, list(with(kModelo, member, "\"" + keys[i] + "\":" + v))});
            auto by_position =
                nlohmann::json::parse(R"(["t1","mt1","Ata","d","h1",10,3,true,["a@o","Ana"],"ana","a","b"])");
            // Swaps one element and keeps the count at twelve, so a refusal comes from the value's
            // kind and not from the length.
            by_position[i] = nlohmann::json::parse(v);
            cases.push_back({keys[i] + " as " + v + " by position", list(by_position.dump())});
        }
    }

    // Texts are scanned a word at a time: each kind of byte that stops a plain run, at every
    // offset of a long text.
    const std::vector<std::string> stops = {"\\n", "\\\"", "\x01", "\x1F", "\"", "\x7F", "é", "\xFF", "\xC3"};
    // With words of eight bytes, offsets 0 to 17 put the stopping byte at each place in two whole
    // words and at the start of a third, where an error in the step from one word to the next
    // would show.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
        for (const auto& stop : stops) {
            // Nine letters follow, more than one eight-byte word, so scanning has to resume
            // properly after the stop.
            std::string text = std::string(offset, 'a') + stop + std::string(9, 'b');
            cases.push_back({"text with " + stop + " at " + std::to_string(offset),
                             list(with(kModeloBare, R"("name":"Ata")", "\"name\":\"" + text + "\""))});
        }
    }

    // Count the rows that were really compared. Without them, a broken helper that made all bodies
    // unreadable would leave the loop passing while testing nothing.
    std::size_t read_directly = 0, refused = 0;
    for (const auto& c : cases) {
        // Adds the row's name to failures inside the loop, which otherwise would show the same few
        // lines for hundreds of rows.
        SCOPED_TRACE(c.name);
        auto direct = read_template_list_directly(c.body);
        auto tree = zub::json::parse_strict(c.body);
        // Starts out as a refusal and is replaced only when the strict parser yields a tree.
        // Broken JSON and a tree of the wrong shape therefore end in the same branch.
        std::expected<Lista<Modelo>, std::string> general = std::unexpected(std::string("not JSON"));
        if (tree) general = Lista<Modelo>::from_json(*tree);
        if (!general) {
            // The direction that matters most: a direct reader more lenient than the general one
            // would let through answers that are meant to be refused.
            EXPECT_FALSE(direct) << "the general reader refuses: " << general.error();
            ++refused;
            continue;
        }
        if (c.direct == Direct::leaves_it) {
            // Declining isn't an error here. The general reader accepts the text, so the direct
            // one may leave it, but the row fails if that ever changes and needs its expectation
            // updated.
            EXPECT_FALSE(direct);
            continue;
        }
        // Must hold before the result is dereferenced. It also catches a fast path that declines a
        // usual shape, which would give correct answers and go unnoticed.
        ASSERT_TRUE(direct);
        EXPECT_EQ(*direct, *general);
        ++read_directly;
        // The answer the commands read is the same either way.
        EXPECT_EQ(read_answer<Lista<Modelo>>(c.body), *general);
    }
    // The table holds both kinds in numbers.
    EXPECT_GT(read_directly, 40u);
    // Kept well below the real count, so that rows can be removed or moved without touching it.
    // The offsets loop alone adds 5 refused kinds at 18 offsets, 90 rows.
    EXPECT_GT(refused, 100u);
}

// The list written as text for the page is, byte for byte, the tree of serialize_modelo written
// by compact: absent and present optionals, escapes, control characters, non-ASCII text, text
// that is not UTF-8 (replaced alike) and the integer bounds.
TEST(AtaRecords, the_list_text_is_what_the_tree_of_its_templates_writes) {
    // Fills every field, with the characters that need care spread over several texts: quotes, a
    // backslash, control characters, a slash that stays unescaped, and characters of two to four
    // bytes.
    Modelo full;
    full.id = "t1";
    full.meetingTypeId = "mt\"1\\";
    full.name = "Ata de reunião 🗒️ \n\t\x01\x1f\x7f";
    full.description = "d/é";
    full.contentHash = "h";
    // Both ends of the signed 64-bit range. The lowest value is the awkward one for a hand-written
    // number writer, as its magnitude doesn't fit the same type.
    full.sizeBytes = INT64_MAX;
    full.version = INT64_MIN;
    full.pronto = true;
    full.editando = QuemEdita{"ana@orvane.com.br", "Ana \"A\""};
    full.createdBy = "ana";
    full.createdAt = "2026-01-01";
    full.updatedAt = "2026-01-02";
    // The fields not set below keep their defaults, so the optional ones are absent and have to be
    // written as null.
    Modelo bare;
    // 0xFF is invalid anywhere, and 0xC3 announces a second byte that "(" can't be. This checks
    // how many replacement characters are written and that the bracket survives.
    bare.name = "\xff\xc3(";  // not UTF-8
    // The length 3 keeps the zero byte in the text, so a writer that stopped at it would lose the
    // "b".
    bare.createdBy = std::string("a\0b", 3);
    // No element, one element and three: the cases in which the brackets and the commas between
    // records can go wrong.
    const std::vector<std::vector<Modelo>> lists = {{}, {full}, {bare}, {full, bare, full}};
    for (const auto& list : lists) {
        ojson tree = ojson::array();
        for (const auto& m : list) tree.push_back(serialize_modelo(m));
        auto text = serialize_modelos(list);
        // Makes sure the result really is ready-made text. If `serialize_modelos` returned an
        // ordinary tree, the comparisons below would still hold and say nothing about the text
        // writer.
        ASSERT_TRUE(zub::json::is_prewritten(text));
        EXPECT_EQ(zub::json::compact(text), zub::json::compact(tree)) << list.size();
        // Compares with the library's own output as well, so that a mistake shared by both uses of
        // `compact` would show. The replace handler is needed because the default one throws on
        // text that isn't UTF-8. The -1 asks for no line breaks, and the false keeps accents as
        // they are.
        EXPECT_EQ(zub::json::compact(text), tree.dump(-1, ' ', false, ojson::error_handler_t::replace));
    }
}

TEST(AtaRecords, minutes_lists_read_strictly_and_write_twelve_keys_in_order) {
    // Leaves out `fileName`, `contentHash`, `erro`, `sizeBytes` and `url`, the five fields that a
    // record may lack.
    const std::string bare =
        R"({"id":"a1","templateId":"t1","templateName":"Ata","templateVersion":2,"status":"pronta",)"
        R"("createdBy":"ana","createdAt":"c"})";
    // Absent fields aren't all written alike: `fileName` becomes an empty text, while the other
    // four become null.
    const std::string bare_out =
        R"({"id":"a1","templateId":"t1","templateName":"Ata","templateVersion":2,"fileName":"",)"
        R"("contentHash":null,"status":"pronta","erro":null,"sizeBytes":null,"createdBy":"ana","createdAt":"c",)"
        R"("url":null})";
    // Puts `url` first, whereas the writer puts it last, so this input shows that the order
    // written doesn't depend on the order read.
    const std::string full =
        R"({"url":"https://s/a1","id":"a1","templateId":"t1","templateName":"Ata","templateVersion":2,)"
        R"("fileName":"ata.docx","contentHash":"h","status":"pronta","erro":"x","sizeBytes":5,)"
        R"("createdBy":"ana","createdAt":"c"})";
    const std::string full_out =
        R"({"id":"a1","templateId":"t1","templateName":"Ata","templateVersion":2,"fileName":"ata.docx",)"
        R"("contentHash":"h","status":"pronta","erro":"x","sizeBytes":5,"createdBy":"ana","createdAt":"c",)"
        R"("url":"https://s/a1"})";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // A null `fileName` counts as absent and gives the empty text, both by key and as the fifth
    // value of a positional record. That leniency stops at null: `sizeBytes` may be missing, but a
    // text in its place makes the answer unreadable.
    const std::vector<Case> cases = {
        {"empty answer", "{}", "[]"},
        {"null list", R"({"atas":null})", "unreadable"},
        {"absent fileName and sizeBytes", R"({"atas":[)" + bare + "]}", "[" + bare_out + "]"},
        {"null fileName", R"({"atas":[)" + with(bare, "{", R"({"fileName":null,)") + "]}", "[" + bare_out + "]"},
        {"every key, any order", R"({"atas":[)" + full + "]}", "[" + full_out + "]"},
        {"twelve values", R"({"atas":[["a1","t1","Ata",2,null,null,"pronta",null,null,"ana","c",null]]})",
         "[" + bare_out + "]"},
        {"eleven values", R"({"atas":[["a1","t1","Ata",2,null,null,"pronta",null,null,"ana","c"]]})", "unreadable"},
        {"entry without id", R"({"atas":[)" + with(bare, R"("id":"a1",)", "") + "]}", "unreadable"},
        {"sizeBytes as text", R"({"atas":[)" + with(bare, "{", R"({"sizeBytes":"5",)") + "]}", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(atas(c.body), c.expected) << c.name;
}

TEST(AtaRecords, wrapping_answers_read_their_keys) {
    // The extra `ok` key is skipped. `template` itself is required, and as the next checks show,
    // null is refused just like a missing key.
    auto uma = read_answer<Uma>(R"({"ok":true,"template":)" + kModeloBare + "}");
    ASSERT_TRUE(uma);
    EXPECT_EQ(uma->template_.id, "t1");
    EXPECT_FALSE(read_answer<Uma>("{}"));
    EXPECT_FALSE(read_answer<Uma>(R"({"template":null})"));

    auto resposta = read_answer<RespostaModelo>(R"({"template":)" + kModeloBare + R"(,"url":"https://s/d"})");
    ASSERT_TRUE(resposta);
    EXPECT_EQ(resposta->url, "https://s/d");
    // Here null is accepted and means that there is no address, unlike the null `template` above.
    auto sem_url = read_answer<RespostaModelo>(R"({"template":)" + kModeloBare + R"(,"url":null})");
    ASSERT_TRUE(sem_url);
    EXPECT_EQ(sem_url->url, std::nullopt);

    // Both fields are optional, so an empty object is a valid answer with nothing in it. An empty
    // body isn't, as the last check of this test shows.
    auto volta = read_answer<Volta>("{}");
    ASSERT_TRUE(volta);
    EXPECT_EQ(volta->contentHash, std::nullopt);
    EXPECT_EQ(volta->template_, std::nullopt);
    auto volta_cheia = read_answer<Volta>(R"({"contentHash":"h2","template":)" + kModeloBare + "}");
    ASSERT_TRUE(volta_cheia);
    EXPECT_EQ(volta_cheia->contentHash, "h2");
    ASSERT_TRUE(volta_cheia->template_);
    EXPECT_EQ(volta_cheia->template_->version, 3);
    // Optional means absent, not incomplete: a template that is there but lacks its required
    // fields refuses the whole answer and isn't treated as missing.
    EXPECT_FALSE(read_answer<Volta>(R"({"template":{"id":"t1"}})"));
    EXPECT_FALSE(read_answer<Volta>(""));
}

TEST(AtaRecords, lease_holder_reads_by_key_or_position) {
    // Keys may come in any order and unknown ones are ignored. By position, as in the next check,
    // the e-mail has to come first.
    EXPECT_EQ(QuemEdita::from_json(nlohmann::json::parse(R"({"name":"Ana","email":"a@o","x":1})")),
              (QuemEdita{"a@o", "Ana"}));
    EXPECT_EQ(QuemEdita::from_json(nlohmann::json::parse(R"(["a@o","Ana"])")), (QuemEdita{"a@o", "Ana"}));
    EXPECT_FALSE(QuemEdita::from_json(nlohmann::json::parse(R"({"email":"a@o"})")));
    EXPECT_EQ(to_json(QuemEdita{"ana@orvane.com.br", "Ana"}).dump(), R"({"email":"ana@orvane.com.br","name":"Ana"})");
    // No lease holder is written as null, so the key stays in the record and its place is kept.
    EXPECT_EQ(serialize_editando_field(std::nullopt).dump(), "null");
}

TEST(ErroDaAta, every_kind_has_its_code_and_text) {
    struct Case {
        ErroDaAta error;
        const char* code;
        const char* text;
    };
    // A refusal uses the server's own text as its code and repeats it in brackets in the message,
    // so its codes aren't a fixed set. The other kinds have constant codes. An empty editor name
    // isn't replaced by anything: the message then begins with the space that would follow the
    // name.
    const std::vector<Case> cases = {
        {ErroDaAta::sessao_expirada(), "unauthorized", "sessão expirada — entre de novo"},
        {ErroDaAta::rede(), "fetch", "não deu para falar com o servidor"},
        {ErroDaAta::outro_editando("Rirod"), "outro_editando", "Rirod está editando este modelo"},
        {ErroDaAta::outro_editando(""), "outro_editando", " está editando este modelo"},
        {ErroDaAta::versao_mudou(), "versao_mudou", "o modelo mudou no servidor depois que você o baixou"},
        {ErroDaAta::disco(), "disco", "não deu para gravar o arquivo nesta máquina"},
        {ErroDaAta::recusado("bloqueado: sem vaga"), "bloqueado: sem vaga", "o servidor recusou (bloqueado: sem vaga)"},
        {ErroDaAta::recusado("409"), "409", "o servidor recusou (409)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        // The free function and the method have to give the same code, whichever of them a caller
        // uses.
        EXPECT_EQ(codigo_do_erro_da_ata(c.error), c.code);
        EXPECT_EQ(c.error.log_text(), c.text);
    }
}

}  // namespace
}  // namespace zub::ata
