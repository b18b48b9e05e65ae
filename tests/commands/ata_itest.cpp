// The minutes commands against the fake backend: refusals, templates, generated minutes and
// the generation stream.
#include "commands/ata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/log.hpp"
#include "support/fake_minutes.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Each test gets a signed-in app against a fake server. Replies come either from the minutes fake,
// which keeps templates, or from a route scripted directly on the server; the tests then compare
// the command's result with the requests the server received.
class MinutesCommands : public ::testing::Test {
protected:
    MinutesCommands() : minutes_(server_), app_(test::backend_options(server_)) {
        test::sign_in_directly(app_, server_.identity(), 3600s);
    }
    // The payloads of the generation events in the order of emission, parsed so that they compare
    // as values and not as text.
    std::vector<json> generation_events() {
        std::vector<json> out;
        for (const auto& e : app_.events().named("ata:geracao")) out.push_back(json::parse(e.payload));
        return out;
    }

    // The server must be declared before the other two, since both are constructed from it and
    // members are built in declaration order.
    test::FakeBackend server_;
    test::FakeMinutes minutes_;
    test::TestApp app_;
};

TEST_F(MinutesCommands, refusals_answer_their_codes) {
    struct Case {
        const char* name;
        Reply reply;
        Result<json> expected;
    };
    // A refusal becomes "error: message", as in "bloqueado: fechado", or the error alone when the
    // message is missing or empty. Without an error key the status takes its place, as in "422:
    // nome grande". A 401 ignores its body, and two codes, "versao_mudou" and "outro_editando", go
    // out without their message. A success must carry JSON, so even a 204 is "fetch".
    const std::vector<Case> cases = {
        {"200 with JSON", Reply::json({{"ok", true}}), json(nullptr)},
        {"401 whatever its body", Reply::json({{"error", "x"}}, 401), fail("unauthorized")},
        {"404 without JSON", Reply::text("Not Found", 404), fail("404")},
        {"409 with message", Reply::json({{"error", "bloqueado"}, {"message", "fechado"}}, 409),
         fail("bloqueado: fechado")},
        {"409 without message", Reply::json({{"error", "bloqueado"}}, 409), fail("bloqueado")},
        {"409 with an empty message", Reply::json({{"error", "bloqueado"}, {"message", ""}}, 409), fail("bloqueado")},
        {"409 with an empty body", Reply::empty(409), fail("409")},
        {"409 changed version", Reply::json({{"error", "versao_mudou"}, {"message", "m"}}, 409), fail("versao_mudou")},
        {"409 someone else", Reply::json({{"error", "outro_editando"}, {"message", "Rirod"}}, 409),
         fail("outro_editando")},
        {"422 message only", Reply::json({{"message", "nome grande"}}, 422), fail("422: nome grande")},
        {"500 HTML", Reply::text("<html>erro</html>", 500, "text/html"), fail("500")},
        {"204 delete", Reply::empty(204), fail("fetch")},
        {"200 empty", Reply::text("", 200), fail("fetch")},
        {"200 not JSON", Reply::text("<html>", 200, "text/html"), fail("fetch")},
    };
    // Both delete commands run through every case, so the two cannot drift apart in how they read
    // a reply.
    for (const auto& c : cases) {
        server_.reply("DELETE", "/api/v1/ata-templates/t9", c.reply);
        EXPECT_EQ(app_.invoke("delete_ata_template", {{"templateId", "t9"}}), c.expected) << c.name;
        server_.reply("DELETE", "/api/v1/atas/a9", c.reply);
        EXPECT_EQ(app_.invoke("delete_ata", {{"ataId", "a9"}}), c.expected) << c.name;
    }
}

TEST_F(MinutesCommands, a_refusal_is_logged_once_at_info_with_its_status_and_code) {
    server_.reply("DELETE", "/api/v1/ata-templates/t9",
                  Reply::json({{"error", "versao_mudou"}, {"message", "mudou lá"}}, 409));
    // Capturing starts just before the command, so only records made from here on are looked at.
    log::Capture logs;
    EXPECT_EQ(app_.invoke("delete_ata_template", {{"templateId", "t9"}}), Result<json>(fail("versao_mudou")));
    int lines = 0;
    for (const auto& r : logs.records()) {
        // Other parts of the app may log during the call; only records of this target count.
        if (r.target != "zub_desktop_lib::ata") continue;
        ++lines;
        EXPECT_EQ(r.level, log::Level::info);
        // The server's message is kept in the log, although the code given to the caller leaves it
        // out.
        EXPECT_EQ(r.message, "o servidor recusou: mudou lá");
        EXPECT_EQ(r.fields,
                  (std::vector<std::pair<std::string, std::string>>{{"status", "409"}, {"codigo", "versao_mudou"}}));
    }
    // Without this count the test would also pass if nothing had been logged.
    EXPECT_EQ(lines, 1);
}

TEST_F(MinutesCommands, without_a_session_nothing_is_sent) {
    // The fixture signed in, so the stored session is removed first.
    ASSERT_TRUE(auth::delete_stored_session(app_.app()).has_value());
    EXPECT_EQ(app_.invoke("list_ata_templates", {{"meetingTypeId", "mt1"}}), Result<json>(fail("unauthorized")));
    // Content that is not Base64 is refused before the session is looked at. The empty content
    // below is valid Base64 for zero bytes, so that call gets as far as the session check.
    EXPECT_EQ(app_.invoke("upload_ata_template", {{"meetingTypeId", "mt1"}, {"name", "A"}, {"content", "!"}}),
              Result<json>(fail("nao_e_docx")));
    EXPECT_EQ(app_.invoke("upload_ata_template", {{"meetingTypeId", "mt1"}, {"name", "A"}, {"content", ""}}),
              Result<json>(fail("unauthorized")));
    EXPECT_EQ(app_.invoke("open_ata_template", {{"templateId", "t1"}}), Result<json>(fail("unauthorized")));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MinutesCommands, ids_that_cannot_be_one_path_segment_send_nothing) {
    // An empty id would leave a gap in the path, and "." and ".." are resolved away as path steps,
    // so the request would reach another address than the one meant.
    for (const char* id : {"", ".", ".."}) {
        EXPECT_EQ(app_.invoke("list_atas", {{"meetingId", id}}), Result<json>(fail("caminho_invalido")));
        EXPECT_EQ(app_.invoke("delete_ata", {{"ataId", id}}), Result<json>(fail("caminho_invalido")));
        EXPECT_EQ(app_.invoke("list_ata_templates", {{"meetingTypeId", id}}), Result<json>(fail("caminho_invalido")));
        EXPECT_EQ(app_.invoke("rename_ata_template", {{"templateId", id}}), Result<json>(fail("caminho_invalido")));
        EXPECT_EQ(app_.invoke("delete_ata_template", {{"templateId", id}}), Result<json>(fail("caminho_invalido")));
        EXPECT_EQ(app_.invoke("generate_ata", {{"meetingId", id}, {"templateId", "t1"}}),
                  Result<json>(fail("caminho_invalido")));
    }
    EXPECT_TRUE(server_.requests().empty());
    // Other ids travel as one encoded segment.
    minutes_.script_minutes_list("a/b c", Reply::json(json::object()));
    // The slash and the space are encoded, so the id cannot add a step to the path. The scripted
    // reply has no "atas" key, which reads as an empty list.
    EXPECT_EQ(app_.invoke("list_atas", {{"meetingId", "a/b c"}}), Result<json>(json::array()));
    EXPECT_EQ(server_.requests().back().path, "/api/v1/meetings/a%2Fb%20c/ata");
}

TEST_F(MinutesCommands, templates_are_listed_as_twelve_keys_in_the_backends_order) {
    minutes_.add_template("t1", "mt1", "Ata", "um");
    minutes_.add_template("t2", "mt1", "Pauta", "dois");
    minutes_.add_template("t3", "mt2", "Outra", "tres");
    // The ordered call keeps the keys as the command wrote them; a plain json object would sort
    // them and hide their order. The third template belongs to another meeting type and must not
    // appear.
    auto answer = app_.invoke_ordered("list_ata_templates", {{"meetingTypeId", "mt1"}});
    ASSERT_TRUE(answer) << answer.error().code;
    ASSERT_EQ(answer->size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : (*answer)[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "meetingTypeId", "name", "description", "contentHash", "sizeBytes",
                                              "version", "pronto", "editando", "createdBy", "createdAt", "updatedAt"}));
    // A missing description is sent as null and its key stays.
    EXPECT_EQ((*answer)[0]["description"], nullptr);
    // A reply without the "templates" key is an empty list, not an error.
    server_.reply("GET", "/api/v1/meeting-types/mt9/ata-templates", Reply::json(json::object()));
    EXPECT_EQ(app_.invoke("list_ata_templates", {{"meetingTypeId", "mt9"}}), Result<json>(json::array()));
    auto broken = minutes_.template_json("t1");
    // One template that lacks a required key fails the whole list; it is not skipped.
    broken.erase("pronto");
    server_.reply("GET", "/api/v1/meeting-types/mt9/ata-templates",
                  Reply::json({{"templates", json::array({broken})}}));
    EXPECT_EQ(app_.invoke("list_ata_templates", {{"meetingTypeId", "mt9"}}), Result<json>(fail("fetch")));
}

TEST_F(MinutesCommands, an_upload_sends_name_file_and_a_description_that_is_not_blank) {
    // The optional separates a description that was not passed at all from one passed as null.
    // Both leave the part out, as does one of spaces only.
    struct Case {
        std::optional<json> description;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"name", "file"}},
        {json(nullptr), {"name", "file"}},
        {json("   "), {"name", "file"}},
        {json(" ata mensal "), {"name", "file", "description"}},
    };
    for (const auto& c : cases) {
        // Requests of the previous case are dropped, so that at(0) below is the upload of this
        // one.
        server_.clear_requests();
        // "ZG9jeA==" is the Base64 of "docx", hence the four bytes expected below. The name is
        // empty on purpose: it must still be sent as a part.
        json args{{"meetingTypeId", "mt1"}, {"name", ""}, {"content", "ZG9jeA=="}};
        if (c.description) args["description"] = *c.description;
        auto answer = app_.invoke_ordered("upload_ata_template", args);
        ASSERT_TRUE(answer) << answer.error().code;
        EXPECT_EQ((*answer)["sizeBytes"], 4);
        auto request = server_.requests_to("/api/v1/meeting-types/mt1/ata-templates", "POST").at(0);
        std::vector<std::string> names;
        for (const auto& p : request.multipart_parts()) names.push_back(p.name);
        EXPECT_EQ(names, c.parts);
        auto parts = request.multipart_parts();
        EXPECT_EQ(parts[0].data, "");
        EXPECT_EQ(parts[0].content_type, std::nullopt);
        EXPECT_EQ(parts[1].data, "docx");
        // The file name is fixed and does not follow the name of the template.
        EXPECT_EQ(parts[1].filename, "modelo.docx");
        EXPECT_EQ(parts[1].content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
        if (parts.size() == 3) {
            // Trimming only decides whether the description is blank; the text itself goes out
            // with its spaces.
            EXPECT_EQ(parts[2].data, " ata mensal ");
        }
        EXPECT_TRUE(request.header("content-type")->starts_with("multipart/form-data; boundary="));
    }
    server_.clear_requests();
    // Decoding is strict. In order: padding missing, a line break inside, leftover bits that are
    // not zero, the URL-safe alphabet, and one padding sign too many.
    for (const char* content : {"ZG9jeA", "ZG9j\neA==", "ZG9jeB==", "-_8=", "ZG9jeA==="})
        EXPECT_EQ(app_.invoke("upload_ata_template", {{"meetingTypeId", "mt1"}, {"name", "A"}, {"content", content}}),
                  Result<json>(fail("nao_e_docx")))
            << content;
    // None of the bad contents got as far as a request.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MinutesCommands, a_rename_patches_the_keys_given) {
    minutes_.add_template("t1", "mt1", "Ata", "um");
    struct Case {
        json args;
        json body;
    };
    // A key that is missing or null stays out of the body, while an empty string is sent as a
    // value. The template id travels in the path only, and a call with nothing to change still
    // sends an empty object.
    const std::vector<Case> cases = {
        {{{"templateId", "t1"}}, json::object()},
        {{{"templateId", "t1"}, {"name", ""}}, {{"name", ""}}},
        {{{"templateId", "t1"}, {"name", "Nova"}, {"description", " d "}}, {{"name", "Nova"}, {"description", " d "}}},
        {{{"templateId", "t1"}, {"name", nullptr}, {"description", "x"}}, {{"description", "x"}}},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        auto answer = app_.invoke("rename_ata_template", c.args);
        ASSERT_TRUE(answer) << answer.error().code;
        EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/t1", "PATCH").at(0).json(), c.body);
    }
    // The answer is the template as it stands after the change.
    EXPECT_EQ((*app_.invoke("rename_ata_template", {{"templateId", "t1"}, {"name", "Final"}}))["name"], "Final");
}

TEST_F(MinutesCommands, generated_minutes_are_listed_strictly) {
    minutes_.script_minutes_list("m1", Reply::json(json::object()));
    EXPECT_EQ(app_.invoke("list_atas", {{"meetingId", "m1"}}), Result<json>(json::array()));
    // This entry has a template id and little else. As with templates, one incomplete entry fails
    // the whole list.
    minutes_.script_minutes_list("m1", Reply::json({{"atas", json::array({json{{"templateId", "t1"}}})}}));
    EXPECT_EQ(app_.invoke("list_atas", {{"meetingId", "m1"}}), Result<json>(fail("fetch")));
    // Only the required keys are given here, to show what the others become.
    minutes_.script_minutes_list("m1", Reply::json({{"atas", json::array({json{{"id", "a1"},
                                                                               {"templateId", "t1"},
                                                                               {"templateName", "Ata"},
                                                                               {"templateVersion", 2},
                                                                               {"status", "pronta"},
                                                                               {"createdBy", "ana"},
                                                                               {"createdAt", "c"}}})}}));
    auto answer = app_.invoke_ordered("list_atas", {{"meetingId", "m1"}});
    ASSERT_TRUE(answer);
    // The missing file name turns into an empty string, the other missing values into null. The
    // text comparison also fixes the order of the keys.
    EXPECT_EQ(answer->dump(), R"([{"id":"a1","templateId":"t1","templateName":"Ata","templateVersion":2,"fileName":"",)"
                              R"("contentHash":null,"status":"pronta","erro":null,"sizeBytes":null,"createdBy":"ana",)"
                              R"("createdAt":"c","url":null}])");
}

TEST_F(MinutesCommands, a_generation_relays_each_data_value_of_whole_blocks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<json> events;
    };
    const std::string accented = "data: {\"fase\":\"conclusão\"}\n\n";
    // The cut falls inside a character, so the pieces must be joined as bytes before they are read
    // as text.
    const auto split_at = accented.find("\xc3") + 1;  // between the two bytes of "ã"
    // A block counts once "\n\n" has arrived, however the pieces were cut. "\r\n\r\n" does not end
    // a block, so that case yields nothing, and a tail without its blank line is dropped without
    // an error. Inside a block each data line is an event of its own: "data: 1\r\ndata: 2" gives 1
    // and 2. A line that is not exactly one JSON value is passed over.
    const std::vector<Case> cases = {
        {"two blocks", {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"}, {{{"a", 1}}, {{"b", 2}}}},
        {"blocks split across pieces", {"da", "ta: {\"a\"", ":1}\n", "\ndata: 2\n\n"}, {{{"a", 1}}, 2}},
        {"CRLF separators", {"data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n\r\n"}, {}},
        {"tail dropped", {"data: {\"a\":1}\n\ndata: {\"b\":2}\n"}, {{{"a", 1}}}},
        {"lines that are not one value", {"data:    \n", "data: palavra\ndata: {\"a\":1} x\n\n"}, {}},
        {"event line and two data lines", {"event: progresso\ndata: 1\r\ndata: 2\n\n"}, {1, 2}},
        {"a character split between pieces",
         {accented.substr(0, split_at), accented.substr(split_at)},
         {{{"fase", "conclusão"}}}},
    };
    for (const auto& c : cases) {
        // The events would otherwise pile up from one case to the next.
        app_.events().clear();
        Reply reply;
        reply.chunks = c.chunks;
        minutes_.script_generation("m1", reply);
        // The command itself answers null, even when no event was relayed; the content reaches the
        // interface through the events alone.
        EXPECT_EQ(app_.invoke("generate_ata", {{"meetingId", "m1"}, {"templateId", "t1"}}), Result<json>(json(nullptr)))
            << c.name;
        EXPECT_EQ(generation_events(), c.events) << c.name;
    }
    // The meeting is named by the path, so the body holds only the template.
    EXPECT_EQ(server_.requests_to("/api/v1/meetings/m1/ata", "POST").back().json(), json({{"templateId", "t1"}}));
}

TEST_F(MinutesCommands, a_generation_cut_after_events_is_fetch_and_keeps_them) {
    Reply cut;
    cut.chunks = {"data: {\"a\":1}\n\n", "data: {\"b\":"};
    // The connection drops after the second piece, in the middle of a block.
    cut.fault = Reply::Fault::drop_mid_body;
    minutes_.script_generation("m1", cut);
    EXPECT_EQ(app_.invoke("generate_ata", {{"meetingId", "m1"}, {"templateId", "t1"}}), Result<json>(fail("fetch")));
    // Events are relayed as their blocks complete, so the first has already gone out when the
    // failure comes. The half block is not emitted.
    EXPECT_EQ(generation_events(), std::vector<json>{json({{"a", 1}})});

    // A refusal instead of a stream follows the same rules for codes as the delete commands.
    minutes_.script_generation("m1", Reply::json({{"error", "sem_modelo"}, {"message", "apagado"}}, 409));
    EXPECT_EQ(app_.invoke("generate_ata", {{"meetingId", "m1"}, {"templateId", "t1"}}),
              Result<json>(fail("sem_modelo: apagado")));
    minutes_.script_generation("m1", Reply::empty(401));
    EXPECT_EQ(app_.invoke("generate_ata", {{"meetingId", "m1"}, {"templateId", "t1"}}),
              Result<json>(fail("unauthorized")));

    server_.clear_requests();
    // A null template id fails while the arguments are read, before any request is made. Only the
    // start of the message is pinned.
    auto missing = app_.invoke("generate_ata", {{"meetingId", "m1"}, {"templateId", nullptr}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().code.starts_with("invalid args `templateId`"));
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zub
