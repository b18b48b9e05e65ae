/*
 * Converts the backend's JSON answers into records, and records back into JSON. Reading starts at
 * read_answer: a template list is first tried by a direct reader that walks the text with a Cursor
 * and fills the records without a JSON tree; when that declines, and for the other types, the text
 * is parsed strictly and handed to the type's from_json. Writing also has two routes for a
 * template, a tree from modelo_members and plain text from append_modelo. Each pair must stay in
 * step: a field added, moved or made optional on one route has to change on the other.
 */
#include "ata/records.hpp"

#include <algorithm>
#include <utility>

#include "lib/json/cursor.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub::ata {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// "fileName": a text; absent or null read as the empty text.
std::expected<std::string, std::string> text_or_empty(const json& value) {
    // Called for a "fileName" that is present; one that is absent gets its empty text from the
    // default given to present_or in AtaGerada::from_json.
    if (value.is_null()) return std::string();
    return zub::json::read<std::string>(value);
}

// The template list read straight from the text (see `read_template_list_directly`). Each step
// answers false as soon as the text is anything but a list these rules accept; the general
// reader then reads the text again and decides. `depth` counts the arrays and objects that
// hold the value being read.

// Keys met in an object beside its known ones: each may appear once.
bool first_time(std::vector<std::string>& others, const std::string& key) {
    // The search is linear over the unknown keys of one object. A repeat such as {"x":1,"x":2}
    // ends the direct read even though the value of "x" is not used.
    if (std::find(others.begin(), others.end(), key) != others.end()) return false;
    others.push_back(key);
    return true;
}

// Accepts an editor either as a two-value array or as an object with its keys in any order. On
// false, out may be half filled, which does no harm because the whole list is then dropped.
bool read_quem_edita(zub::json::Cursor& c, QuemEdita& out, std::size_t depth) {
    bool closed = false;
    if (c.peek() == '[') {  // exactly two values: email, name
        // This relies on enter setting closed for an empty array, and on next answering true when
        // another value follows and false with closed set at the end. So ["a"] stops at the first
        // next, and ["a","b","c"] at the second.
        return c.enter('[', closed) && !closed && c.string(out.email) && c.next(']', closed) && c.string(out.name) &&
               !c.next(']', closed) && closed;
    }
    if (!c.enter('{', closed)) return false;
    bool email = false, name = false;
    std::vector<std::string> others;
    std::string key;
    while (!closed) {
        if (!c.key(key)) return false;
        if (key == "email") {
            // The flag is tested before the read, so a second "email" is refused instead of
            // overwriting the first.
            if (email || !c.string(out.email)) return false;
            email = true;
        } else if (key == "name") {
            if (name || !c.string(out.name)) return false;
            name = true;
        } else if (!first_time(others, key) || !c.skip(depth + 1)) {
            return false;
        }
        // False from next with closed still unset means neither a separator nor the end was found,
        // so the text is malformed at this point.
        if (!c.next('}', closed) && !closed) return false;
    }
    return email && name;
}

// The twelve fields of `Modelo` in declared order: how the one at `index` is read.
bool read_modelo_field(zub::json::Cursor& c, Modelo& out, std::size_t index, std::size_t depth) {
    switch (index) {
        case 0:
            return c.string(out.id);
        case 1:
            return c.string(out.meetingTypeId);
        case 2:
            return c.string(out.name);
        case 3:
            // An explicit null and a key left out give the same empty optional; only the object
            // form can leave the key out.
            if (c.null()) {
                out.description.reset();
                return true;
            }
            // emplace creates the string inside the optional first, and the cursor then reads
            // straight into it.
            return c.string(out.description.emplace());
        case 4:
            return c.string(out.contentHash);
        case 5:
            return c.i64(out.sizeBytes);
        case 6:
            return c.i64(out.version);
        case 7:
            return c.boolean(out.pronto);
        case 8:
            if (c.null()) {
                out.editando.reset();
                return true;
            }
            // depth counts what holds the template, so its editor object is held by one more. For
            // a list inside the outer object the template has depth 2, the editor 3, and an
            // unknown value inside the editor is skipped at depth 4.
            return read_quem_edita(c, out.editando.emplace(), depth + 1);
        case 9:
            return c.string(out.createdBy);
        case 10:
            return c.string(out.createdAt);
        case 11:
            return c.string(out.updatedAt);
        // Both callers keep index below 12; a thirteenth field would need its own case here.
        default:
            return false;
    }
}

// A key's place in this table is also its case in read_modelo_field, its bit in the seen mask and
// its position in the array form. Reordering the table alone would put values into the wrong
// fields.
constexpr std::string_view kModeloKeys[12] = {"id",          "meetingTypeId", "name",      "description",
                                              "contentHash", "sizeBytes",     "version",   "pronto",
                                              "editando",    "createdBy",     "createdAt", "updatedAt"};
// "description" and "editando" may be left out.
constexpr unsigned kModeloRequired = 0xFFFu & ~(1u << 3) & ~(1u << 8);

std::size_t modelo_key_index(std::string_view key) {
    for (std::size_t i = 0; i < 12; ++i)
        if (kModeloKeys[i] == key) return i;
    // 12 is one past the last index and marks an unknown key.
    return 12;
}

// Reads one template in array or object form. The array form needs no record of the fields met,
// because position fixes them; the object form notes each known key as a bit in seen and keeps
// unknown keys in others to catch repeats.
bool read_modelo(zub::json::Cursor& c, Modelo& out, std::size_t depth) {
    bool closed = false;
    if (c.peek() == '[') {  // exactly twelve values in declared order
        if (!c.enter('[', closed) || closed) return false;
        for (std::size_t i = 0; i < 12; ++i) {
            if (!read_modelo_field(c, out, i, depth)) return false;
            const bool more = c.next(']', closed);
            // Another value must follow after indexes 0 to 10 and none after 11, so arrays of
            // eleven or thirteen values both fail here.
            if (more != (i < 11)) return false;
        }
        // After the last value next answered false, which can also mean malformed text; closed
        // tells the two apart.
        return closed;
    }
    if (!c.enter('{', closed)) return false;
    unsigned seen = 0;
    std::vector<std::string> others;
    std::string key;
    while (!closed) {
        if (!c.key(key)) return false;
        const std::size_t index = modelo_key_index(key);
        if (index < 12) {
            // The bit is tested before the field is read, so a repeated key is refused. For
            // "version", index 6, the bit is 0x40.
            if ((seen & (1u << index)) != 0 || !read_modelo_field(c, out, index, depth)) return false;
            seen |= 1u << index;
        } else if (!first_time(others, key) || !c.skip(depth + 1)) {
            return false;
        }
        if (!c.next('}', closed) && !closed) return false;
    }
    // The required mask is 0xFFF without bits 3 and 8, which is 0xEF7. A template lacking only
    // "description" has seen 0xFF7 and passes; one lacking "name", bit 2, has 0xFFB and fails.
    return (seen & kModeloRequired) == kModeloRequired;
}

// The list itself: an array of templates (null is no list).
bool read_modelos(zub::json::Cursor& c, std::vector<Modelo>& out, std::size_t depth) {
    bool closed = false;
    if (!c.enter('[', closed)) return false;
    while (!closed) {
        // The record is added first and filled in place, so a failure leaves a partial last
        // element. The caller must then discard the whole vector, as read_template_list_directly
        // does.
        if (!read_modelo(c, out.emplace_back(), depth + 1)) return false;
        if (!c.next(']', closed) && !closed) return false;
    }
    return true;
}

}  // namespace

// An empty result means only that this reader declined the text, not that the answer is bad:
// read_answer then gives the same body to the general reader. It must therefore never accept a
// text the general reader would refuse, or read it differently.
std::optional<Lista<Modelo>> read_template_list_directly(std::string_view body) {
    zub::json::Cursor c(body);
    Lista<Modelo> out;
    bool closed = false;
    if (c.peek() == '[') {  // exactly one value: the list
        if (!c.enter('[', closed) || closed || !read_modelos(c, out.items, 1) || c.next(']', closed) || !closed)
            return std::nullopt;
    } else {
        if (!c.enter('{', closed)) return std::nullopt;
        // This flag only catches a second "templates" key. An object without that key, such as {},
        // still gives an empty list, matching the empty default in Lista::from_json.
        bool templates = false;
        std::vector<std::string> others;
        std::string key;
        while (!closed) {
            if (!c.key(key)) return std::nullopt;
            if (key == "templates") {
                if (templates || !read_modelos(c, out.items, 1)) return std::nullopt;
                templates = true;
            } else if (!first_time(others, key) || !c.skip(1)) {
                return std::nullopt;
            }
            if (!c.next('}', closed) && !closed) return std::nullopt;
        }
    }
    // Text left over after the outer value makes the direct read decline.
    if (!c.at_end()) return std::nullopt;
    return out;
}

// The reads return plain values and are not checked one by one; finish gives the record or the
// error. The number beside each key is its position in the array form, the same order
// read_quem_edita uses.
std::expected<QuemEdita, std::string> QuemEdita::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "QuemEdita", 2);
    QuemEdita out;
    out.email = r.required<std::string>("email", 0);
    out.name = r.required<std::string>("name", 1);
    return r.finish(std::move(out));
}

// This has to accept the same templates as read_modelo. Keys, positions and the two optional
// fields, 3 and 8, correspond to kModeloKeys and kModeloRequired.
std::expected<Modelo, std::string> Modelo::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Modelo", 12);
    Modelo out;
    out.id = r.required<std::string>("id", 0);
    out.meetingTypeId = r.required<std::string>("meetingTypeId", 1);
    out.name = r.required<std::string>("name", 2);
    out.description = r.optional<std::string>("description", 3);
    out.contentHash = r.required<std::string>("contentHash", 4);
    out.sizeBytes = r.required<std::int64_t>("sizeBytes", 5);
    out.version = r.required<std::int64_t>("version", 6);
    out.pronto = r.required<bool>("pronto", 7);
    out.editando = r.optional<QuemEdita>("editando", 8);
    out.createdBy = r.required<std::string>("createdBy", 9);
    out.createdAt = r.required<std::string>("createdAt", 10);
    out.updatedAt = r.required<std::string>("updatedAt", 11);
    return r.finish(std::move(out));
}

std::expected<AtaGerada, std::string> AtaGerada::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "AtaGerada", 12);
    AtaGerada out;
    out.id = r.required<std::string>("id", 0);
    out.templateId = r.required<std::string>("templateId", 1);
    out.templateName = r.required<std::string>("templateName", 2);
    out.templateVersion = r.required<std::int64_t>("templateVersion", 3);
    // An absent or null name becomes the empty text, so the record cannot tell either from a name
    // sent empty.
    out.fileName = r.present_or<std::string>("fileName", std::string(), text_or_empty, 4);
    out.contentHash = r.optional<std::string>("contentHash", 5);
    out.status = r.required<std::string>("status", 6);
    out.erro = r.optional<std::string>("erro", 7);
    out.sizeBytes = r.optional<std::int64_t>("sizeBytes", 8);
    out.createdBy = r.required<std::string>("createdBy", 9);
    out.createdAt = r.required<std::string>("createdAt", 10);
    out.url = r.optional<std::string>("url", 11);
    return r.finish(std::move(out));
}

template <class T>
std::expected<Lista<T>, std::string> Lista<T>::from_json(const json& value) {
    // The key is picked at compile time, and every type other than AtaGerada gets "templates"; a
    // list of a third type would need its own choice here.
    constexpr std::string_view key = std::is_same_v<T, AtaGerada> ? "atas" : "templates";
    auto r = zub::json::RecordReader::open(value, "Lista", 1);
    Lista out;
    out.items = r.field_or<std::vector<T>>(key, {}, 0);
    return r.finish(std::move(out));
}

// from_json is defined in this source file, so each list type used elsewhere must be instantiated
// here.
template struct Lista<AtaGerada>;
template struct Lista<Modelo>;

std::expected<Uma, std::string> Uma::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Uma", 1);
    Uma out;
    // The member has a trailing underscore because template is a C++ keyword; the JSON key has
    // none.
    out.template_ = r.required<Modelo>("template", 0);
    return r.finish(std::move(out));
}

std::expected<RespostaModelo, std::string> RespostaModelo::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "RespostaModelo", 2);
    RespostaModelo out;
    out.template_ = r.required<Modelo>("template", 0);
    out.url = r.optional<std::string>("url", 1);
    return r.finish(std::move(out));
}

// Both fields are optional, so an empty object reads successfully. Callers have to check each
// field before using it.
std::expected<Volta, std::string> Volta::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Volta", 2);
    Volta out;
    out.contentHash = r.optional<std::string>("contentHash", 0);
    out.template_ = r.optional<Modelo>("template", 1);
    return r.finish(std::move(out));
}

template <class T>
std::expected<T, std::string> read_answer(std::string_view body) {
    if constexpr (std::is_same_v<T, Lista<Modelo>>) {
        // Success here skips the tree altogether. A declined list costs a second pass from the
        // start of the body, and any error message comes from that pass.
        if (auto list = read_template_list_directly(body)) return std::move(*list);
    }
    auto value = zub::json::parse_strict(body);
    if (!value) return std::unexpected(std::move(value.error().message));
    return T::from_json(*value);
}

// These are the types other source files can link against; ler_resposta needs the ones it
// instantiates to be present here.
template std::expected<Lista<AtaGerada>, std::string> read_answer(std::string_view);
template std::expected<Lista<Modelo>, std::string> read_answer(std::string_view);
template std::expected<Uma, std::string> read_answer(std::string_view);
template std::expected<RespostaModelo, std::string> read_answer(std::string_view);
template std::expected<Volta, std::string> read_answer(std::string_view);
template std::expected<Modelo, std::string> read_answer(std::string_view);
template std::expected<AtaGerada, std::string> read_answer(std::string_view);

ojson serialize_editando_field(const std::optional<QuemEdita>& editando) {
    // A template nobody is editing carries null under "editando", so the key stays in the output.
    if (!editando) return nullptr;
    return to_json(*editando);
}

namespace {

// The twelve keys are fixed and distinct: written straight into the member list, without the
// by-key insert's search for an earlier one.
ojson modelo_members(const Modelo& modelo) {
    ojson out = ojson::object();
    // An ordered_json object stores its members in a vector, so they are written in the order they
    // are appended. Appending directly also means that a key added twice would go unnoticed and
    // appear twice.
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(12);
    members.emplace_back("id", modelo.id);
    members.emplace_back("meetingTypeId", modelo.meetingTypeId);
    members.emplace_back("name", modelo.name);
    if (modelo.description)
        members.emplace_back("description", modelo.description.value());
    else
        members.emplace_back("description", nullptr);
    members.emplace_back("contentHash", modelo.contentHash);
    members.emplace_back("sizeBytes", modelo.sizeBytes);
    members.emplace_back("version", modelo.version);
    members.emplace_back("pronto", modelo.pronto);
    members.emplace_back("editando", serialize_editando_field(modelo.editando));
    members.emplace_back("createdBy", modelo.createdBy);
    members.emplace_back("createdAt", modelo.createdAt);
    members.emplace_back("updatedAt", modelo.updatedAt);
    return out;
}

}  // namespace

ojson serialize_modelo(const Modelo& modelo) {
    return modelo_members(modelo);
}

namespace {

void append_key(std::string& out, std::string_view quoted_key) {
    // The key is copied as it stands, so the caller supplies its quotes and the leading comma:
    // ",\"name\"" becomes ,"name": in the output. Only fixed keys that need no escaping belong
    // here.
    out += quoted_key;
    out.push_back(':');
}

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
    if (text)
        zub::json::append_string(out, *text);
    else
        out += "null";
}

// One template as `serialize_modelo` writes it, in compact's bytes.
void append_modelo(std::string& out, const Modelo& m) {
    // Key order, nulls and number forms have to match modelo_members, since a template may reach
    // its reader by either route. The opening brace is written with the first key, which is why
    // "id" alone has no leading comma.
    out += "{\"id\":";
    zub::json::append_string(out, m.id);
    append_key(out, ",\"meetingTypeId\"");
    zub::json::append_string(out, m.meetingTypeId);
    append_key(out, ",\"name\"");
    zub::json::append_string(out, m.name);
    append_key(out, ",\"description\"");
    append_text_or_null(out, m.description);
    append_key(out, ",\"contentHash\"");
    zub::json::append_string(out, m.contentHash);
    append_key(out, ",\"sizeBytes\"");
    zub::json::append_integer(out, m.sizeBytes);
    append_key(out, ",\"version\"");
    zub::json::append_integer(out, m.version);
    append_key(out, ",\"pronto\"");
    out += m.pronto ? "true" : "false";
    append_key(out, ",\"editando\"");
    // The same two keys, in the same order, as to_json(const QuemEdita&) gives, with null when
    // there is no editor.
    if (m.editando) {
        out += "{\"email\":";
        zub::json::append_string(out, m.editando->email);
        append_key(out, ",\"name\"");
        zub::json::append_string(out, m.editando->name);
        out.push_back('}');
    } else {
        out += "null";
    }
    append_key(out, ",\"createdBy\"");
    zub::json::append_string(out, m.createdBy);
    append_key(out, ",\"createdAt\"");
    zub::json::append_string(out, m.createdAt);
    append_key(out, ",\"updatedAt\"");
    zub::json::append_string(out, m.updatedAt);
    out.push_back('}');
}

}  // namespace

ojson serialize_modelos(const std::vector<Modelo>& modelos) {
    // A long list goes to the page as text written straight from the records: no tree of a
    // thousand objects is built only to be written out.
    // The keys, numbers and punctuation of one template take under 256 bytes; its texts as they
    // stand (escapes may add more, and the text then grows as usual).
    std::size_t size = 2;
    // The starting 2 is for the brackets. Two templates with 100 bytes of text each reserve 2 + 2
    // * (256 + 100) = 714 bytes. This is an estimate for a single allocation and not a limit.
    for (const auto& m : modelos) {
        size += 256 + m.id.size() + m.meetingTypeId.size() + m.name.size() + m.description.value_or("").size() +
                m.contentHash.size() + m.createdBy.size() + m.createdAt.size() + m.updatedAt.size();
        if (m.editando) size += m.editando->email.size() + m.editando->name.size();
    }
    std::string text;
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < modelos.size(); ++i) {
        // The comma goes before each element but the first, so an empty vector gives "[]".
        if (i) text.push_back(',');
        append_modelo(text, modelos[i]);
    }
    text.push_back(']');
    // The text is already finished JSON, so it is wrapped by prewritten; stored as an ordinary
    // string value it would be quoted and escaped on output.
    return zub::json::prewritten(std::move(text));
}

ojson ata_template_to_json(const Modelo& modelo) {
    return serialize_modelo(modelo);
}

// The keys come out in the order they are assigned. Fields without a value are written as null
// instead of being left out, while fileName is written as a text even when the backend sent none.
ojson serialize_ata(const AtaGerada& ata) {
    ojson out = ojson::object();
    out["id"] = ata.id;
    out["templateId"] = ata.templateId;
    out["templateName"] = ata.templateName;
    out["templateVersion"] = ata.templateVersion;
    out["fileName"] = ata.fileName;
    out["contentHash"] = records::value_or_null(ata.contentHash);
    out["status"] = ata.status;
    out["erro"] = records::value_or_null(ata.erro);
    out["sizeBytes"] = records::value_or_null(ata.sizeBytes);
    out["createdBy"] = ata.createdBy;
    out["createdAt"] = ata.createdAt;
    out["url"] = records::value_or_null(ata.url);
    return out;
}

ojson to_json(const QuemEdita& quem) {
    ojson out = ojson::object();
    out["email"] = quem.email;
    out["name"] = quem.name;
    return out;
}

ojson to_json(const Modelo& modelo) {
    return serialize_modelo(modelo);
}

ojson to_json(const AtaGerada& ata) {
    return serialize_ata(ata);
}

}  // namespace zub::ata
