// The backup commands against real SQLite files and the fake backend's backup routes and object
// store: listing, making a backup, bringing one back into a second App, and every refusal on the
// way, each leaving the tables and the events as they were.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/container.hpp"
#include "lib/base64.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "storage/backup_document.hpp"
#include "storage/chats.hpp"
#include "storage/notebook.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backups.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The exact path both halves of the collection use: a GET for the list and a POST that opens an
// upload. Paths with an id after it are matched separately.
constexpr std::string_view kCollection = "/api/v1/backups";
constexpr std::string_view kKey = "/api/v1/backups/key";

// Parents come before the rows that point at them: f1 before n1, cf before c1, c1 before message
// 41, and 41 before image 5. There are no column lists, so each VALUES must match its table's
// column count and order. The blobs hold zero bytes and bytes that are not valid UTF-8, so a round
// trip that treated them as text would show up as a difference.
constexpr std::string_view kRows = R"sql(
INSERT INTO notebook_folders VALUES ('f1', NULL, 'Raiz', 1, 2);
INSERT INTO notebook_notes VALUES ('n1', 'f1', 'Título', 'corpo da nota', 5, 6);
INSERT INTO chat_folders VALUES ('cf', NULL, 'Chats', 15, 16);
INSERT INTO chats VALUES ('c1', 'cf', 'Conversa', 17, 18);
INSERT INTO chat_messages VALUES (41, 'c1', 'user', 'olá', 21, NULL);
INSERT INTO chat_images VALUES (5, 41, 'a.png', 'image/png', x'FFD8FF00');
INSERT INTO kanbans VALUES ('k1', x'00FF10', 10);
INSERT INTO plugin_dados VALUES ('p', 'k', '{"v":1}', 7);
)sql";

// The ids differ from those in kRows, so a restore that merged instead of replacing would leave
// 'old' and 'c-old' behind and fail the comparison of tables.
constexpr std::string_view kOtherRows = R"sql(
INSERT INTO notebook_notes VALUES ('old', NULL, 'Antiga', 'texto antigo', 1, 1);
INSERT INTO chats VALUES ('c-old', NULL, 'Velha', 1, 1);
)sql";

// Returns void because ASSERT_TRUE needs it. A failure here leaves this helper only; the calling
// test is marked failed but runs on.
void exec(Store& store, std::string_view sql) {
    auto r = store.with([&](db::Connection& db) { return db.exec_batch(sql); });
    ASSERT_TRUE(r.has_value()) << sql;
}

// The sixteen tables' rows as the backup document writes them.
json tables_of(Store& store) {
    // A failed export gives null instead of ending the test. Two failed exports would then compare
    // equal, but the expectation has already failed the test by that point.
    auto document = export_local_tables(store);
    EXPECT_TRUE(document.has_value());
    return document ? (*document)["tabelas"] : json();
}

class Backups : public ::testing::Test {
protected:
    Backups() : t(test::backend_options(server)), backups(server) {}

    // The helpers take the app as an argument because several tests run a second App, with its own
    // tables and events, against the same fake server.
    void sign_in(test::TestApp& app) { test::sign_in_directly(app, server.identity(), 3600s); }
    Store& store(test::TestApp& app) { return *app.app().state<Store>(); }
    Result<json> invoke(test::TestApp& app, const std::string& name, json args = json::object()) {
        return app.invoke(name, std::move(args));
    }
    // An unexpected success is recorded as a failure and answered with an empty code, so a loop
    // over cases goes on to the next one and names each that broke.
    std::string err(test::TestApp& app, const std::string& name, json args = json::object()) {
        auto r = app.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }
    // A blob under the fake's current key holding `document_text`.
    std::string blob_of(std::string_view document_text) {
        // Compression comes before sealing, so a reader must open first and inflate second. The
        // key and its version are read at the moment of the call: a blob made before rotate_key()
        // stays under the old key.
        auto gz = comprimir_backup(document_text);
        auto blob = lacrar_backup(gz.value(), backups.key(), backups.key_version());
        return blob.value();
    }
    // Keeps the order and any repeats, so a test can demand the exact sequence of events and not
    // just their presence.
    std::vector<std::string> event_names(test::TestApp& app) {
        std::vector<std::string> names;
        for (const auto& e : app.events().events()) names.push_back(e.name);
        return names;
    }
    std::size_t backend_requests() { return server.requests().size(); }

    // Declaration order matters: members are built from top to bottom, and both the app's options
    // and the fake backup routes take the server, so it must exist first. It is also destroyed
    // last.
    test::FakeBackend server;
    test::TestApp t;
    test::FakeBackups backups;
};

// --- list ----------------------------------------------------------------------------------------

TEST_F(Backups, the_list_and_its_refusals) {
    sign_in(t);
    // With nothing stored the answer is an empty array, not null and not an error.
    EXPECT_EQ(invoke(t, "backup_list").value(), json::array());

    struct Case {
        const char* name;
        Reply reply;
        std::string code;
    };
    // The code is picked in steps. A 401 is "unauthorized", and a 404 on the collection is
    // "backup_outdated" even when the body has its own text, as with "x" here. Other refusals use
    // the body's error text when there is one, or else the status as text, so a null error with a
    // 500 gives "500". A 2xx whose body does not fit the expected shape is "network".
    const std::vector<Case> cases = {
        {"404 on the collection", Reply::json(json{{"error", "x"}}, 404), "backup_outdated"},
        {"409 with an error text", Reply::json(json{{"error", "ocupado"}}, 409), "ocupado"},
        {"409 empty", Reply::empty(409), "409"},
        {"500 empty", Reply::empty(500), "500"},
        {"500 error null", Reply::json(json{{"error", nullptr}}, 500), "500"},
        {"500 not JSON", Reply::text("<html>", 500), "500"},
        {"401", Reply::empty(401), "unauthorized"},
        {"2xx not JSON", Reply::text("<html>"), "network"},
        {"2xx without backups", Reply::json(json::object()), "network"},
        {"2xx with a negative size",
         Reply::json(json::parse(R"({"backups":[{"id":"a","createdAt":"t","sizeBytes":-1}]})")), "network"},
    };
    for (const auto& c : cases) {
        backups.script("list", c.reply);
        // A new capture for each case, so the failure line has to come from this refusal and not
        // from an earlier one.
        log::Capture capture;
        EXPECT_EQ(err(t, "backup_list"), c.code) << c.name;
        EXPECT_TRUE(capture.has("backup falhou")) << c.name;
    }

    // The reply has an extra member "x", which must be dropped, and puts "b" before "a", an order
    // that must be kept. A size of 0 is accepted, while the -1 above was refused.
    backups.script("list", Reply::json(json::parse(R"({"backups":[{"id":"b","createdAt":"2026","sizeBytes":5,"x":1},)"
                                                   R"({"id":"a","createdAt":"2025","sizeBytes":0}]})")));
    // The plain json type sorts its keys and would put createdAt before id. The ordered answer
    // keeps the keys as the command wrote them, which the comparison of dumped text depends on.
    auto answer = t.invoke_ordered("backup_list");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->dump(),
              R"([{"id":"b","createdAt":"2026","sizeBytes":5},{"id":"a","createdAt":"2025","sizeBytes":0}])");
}

TEST_F(Backups, without_a_session_every_command_is_unauthorized_before_any_backend_route) {
    EXPECT_EQ(err(t, "backup_list"), "unauthorized");
    // "bk1" is a well-formed id, so this refusal comes from the missing session and not from the
    // rule on ids.
    EXPECT_EQ(err(t, "backup_restore", json{{"id", "bk1"}}), "unauthorized");
    EXPECT_EQ(err(t, "backup_create"), "unauthorized");
    EXPECT_TRUE(server.requests_to(kCollection).empty());
}

// --- create and restore --------------------------------------------------------------------------

TEST_F(Backups, a_backup_made_here_restores_into_a_second_app_with_equal_rows) {
    sign_in(t);
    exec(store(t), kRows);
    log::Capture capture;
    auto listed = t.invoke_ordered("backup_create");
    ASSERT_TRUE(listed.has_value()) << listed.error().code;
    // The fake's store was empty, so the first upload gets the id "bk1", which the rest of this
    // test relies on.
    ASSERT_EQ(backups.created(), std::vector<std::string>{"bk1"});
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], "bk1");
    // The size is that of the sealed container as stored, not of the JSON inside it.
    EXPECT_EQ((*listed)[0]["sizeBytes"], backups.blob("bk1")->size());
    EXPECT_TRUE(capture.has("backup das anotações e do chat enviado"));

    // The blob: the container with the key's version, the gzip of the compact document inside.
    const auto blob = *backups.blob("bk1");
    EXPECT_EQ(blob.substr(0, 6), "ZUBBK1");
    // The byte after the six-letter mark holds the key version, which leaves room for 0 to 255.
    // The cast keeps a version above 127 from being read as negative where char is signed.
    EXPECT_EQ(static_cast<std::uint8_t>(blob[6]), backups.key_version());
    // The steps of blob_of in reverse: open with the key, then inflate. The second argument caps
    // the inflated size, here at 1073741824 bytes, far more than these few rows need.
    auto text = descomprimir_backup(abrir_backup(backups.key(), blob).value(), 1 << 30).value();
    // Eleven characters: the brace, nine for the quoted name and the colon. A pretty-printed
    // document would have a line break after the brace and fail.
    EXPECT_EQ(text.substr(0, 11), R"({"colunas":)");
    EXPECT_EQ(json::parse(text)["tabelas"], tables_of(store(t)));

    // The object store never saw the bearer token; the upload was octet-stream.
    auto puts = server.requests_to("/store/bk1", "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_FALSE(puts[0].header("authorization").has_value());
    EXPECT_EQ(puts[0].header("content-type").value_or(""), "application/octet-stream");
    // The confirmation is a second POST, to the id's own path, made once the PUT has gone through;
    // the collection's POST only opened the upload.
    EXPECT_EQ(server.requests_to("/api/v1/backups/bk1", "POST").size(), 1u);

    EXPECT_EQ(invoke(t, "backup_list").value().size(), 1u);

    // A second App with other rows gets exactly the backup's rows.
    test::TestApp second(test::backend_options(server));
    sign_in(second);
    exec(store(second), kOtherRows);
    // Drops the lines of the create, so the success message below and the text searched at the end
    // belong to the restore.
    capture.clear();
    EXPECT_EQ(invoke(second, "backup_restore", json{{"id", "bk1"}}).value(), nullptr);
    // Comparing whole tables also proves that the rows of kOtherRows are gone: a restore replaces,
    // it does not add.
    EXPECT_EQ(tables_of(store(second)), tables_of(store(t)));
    // One event per area, notebook first, although several tables changed in each.
    EXPECT_EQ(event_names(second), (std::vector<std::string>{"notebook:changed", "chats:changed"}));
    EXPECT_TRUE(capture.has("backup das anotações e do chat recuperado"));
    EXPECT_FALSE(server.requests_to("/store/bk1", "GET")[0].header("authorization").has_value());

    // Read back through the store's own operations.
    auto note = notebook_note(store(second), "n1");
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->title, "Título");
    auto messages = load_chat_messages(store(second), "c1");
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(messages->size(), 1u);

    // No secret reached the log: neither the key nor an object-store address.
    const std::string log_text = capture.text();
    // The key is looked for in base64, the form in which the key replies scripted in this file
    // carry it.
    EXPECT_EQ(log_text.find(base64::encode(backups.key())), std::string::npos);
    EXPECT_EQ(log_text.find("/store/"), std::string::npos);
}

TEST_F(Backups, create_refusals_stop_at_their_step) {
    sign_in(t);
    exec(store(t), kRows);
    // The version is taken as json so that a case can send a number that does not fit in one byte.
    auto key_reply = [](std::string key, json version) {
        return Reply::json(json{{"key", key}, {"version", version}});
    };
    // All three keys encode to 44 characters, so the length of the text cannot tell them apart;
    // only the decoded length can. The 32-byte one ends in a single "=", and cutting its last
    // character gives the case without padding.
    const std::string key31 = base64::encode(std::string(31, 'k'));
    const std::string key33 = base64::encode(std::string(33, 'k'));
    const std::string key32 = base64::encode(std::string(32, 'k'));

    // The two counts show how far a create got: 0 and 0 means it stopped at the key, 1 and 0 at
    // opening the upload or sending the blob, 1 and 1 at the confirmation.
    struct Case {
        const char* name;
        std::string route;
        Reply reply;
        std::string code;
        std::size_t creates;   // POST /backups expected
        std::size_t confirms;  // POST /backups/{id} expected
    };
    // A bad key stops the create before the collection hears of it, so no upload is left open. A
    // 404 means "backup_outdated" on the collection but plain "404" on the key route. The ".."
    // case has a usable upload address, so the id alone causes its refusal. A 401 on the PUT comes
    // from the object store and not from the backend, so it is "backup_upload" rather than
    // "unauthorized".
    const std::vector<Case> cases = {
        {"31-byte key", "key", key_reply(key31, 1), "backup_unreadable", 0, 0},
        {"33-byte key", "key", key_reply(key33, 1), "backup_unreadable", 0, 0},
        {"key not base64", "key", key_reply("not base64!", 1), "backup_unreadable", 0, 0},
        {"key without padding", "key", key_reply(key32.substr(0, key32.size() - 1), 1), "backup_unreadable", 0, 0},
        {"version 256", "key", key_reply(key32, 256), "network", 0, 0},
        {"key route 404", "key", Reply::empty(404), "404", 0, 0},
        {"key route 404 with a text", "key", Reply::json(json{{"error", "sem_chave"}}, 404), "sem_chave", 0, 0},
        {"collection 404", "create", Reply::empty(404), "backup_outdated", 1, 0},
        {"Envio without uploadUrl", "create", Reply::json(json{{"id", "bk9"}}), "network", 1, 0},
        {"Envio id ..", "create", Reply::json(json{{"id", ".."}, {"uploadUrl", server.base_url() + "/store/x"}}),
         "network", 1, 0},
        {"upload to a file address", "create", Reply::json(json{{"id", "bk9"}, {"uploadUrl", "file:///tmp/x"}}),
         "network", 1, 0},
        {"upload to plain http elsewhere", "create",
         Reply::json(json{{"id", "bk9"}, {"uploadUrl", "http://example.com/x"}}), "network", 1, 0},
        {"PUT 403", "upload", Reply::empty(403), "backup_upload", 1, 0},
        {"PUT 401", "upload", Reply::empty(401), "backup_upload", 1, 0},
        {"confirmation 500", "confirm", Reply::empty(500), "500", 1, 1},
    };
    for (const auto& c : cases) {
        backups.script(c.route, c.reply);
        // The counts below must cover this case alone.
        server.clear_requests();
        log::Capture capture;
        EXPECT_EQ(err(t, "backup_create"), c.code) << c.name;
        EXPECT_EQ(server.requests_to(kCollection, "POST").size(), c.creates) << c.name;
        std::size_t confirms = 0;
        // The trailing slash leaves out the POST to the collection itself. The id is not compared,
        // since it differs from case to case.
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path.starts_with("/api/v1/backups/")) ++confirms;
        EXPECT_EQ(confirms, c.confirms) << c.name;
        EXPECT_TRUE(capture.has("backup falhou")) << c.name;
        if (c.code == "backup_upload") {
            EXPECT_TRUE(capture.has("o MinIO recusou o envio do backup")) << c.name;
        }
        // Gives the route its normal behaviour back. A bad key left in place would stop the later
        // cases at the key step.
        backups.script(c.route, std::nullopt);
    }
}

TEST_F(Backups, a_document_larger_than_the_cap_is_refused_before_the_backend_is_asked) {
    auto options = test::backend_options(server);
    // The rows of kRows alone take more than 64 bytes once written as JSON. The cap is an option
    // given when the App is built, hence a separate App.
    options.settings.backup_max_bytes = 64;
    test::TestApp small(options);
    sign_in(small);
    exec(store(small), kRows);
    // Cleared after signing in, so the empty list below speaks for the create alone: not even the
    // key was asked for.
    server.clear_requests();
    EXPECT_EQ(err(small, "backup_create"), "backup_too_large");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Backups, restore_ids_outside_the_rule_are_unreadable_before_any_request) {
    sign_in(t);
    // A slash or a dot segment would change the path of the request, and "a%2e" is refused as it
    // stands, not decoded first. Dots are allowed inside an id, but "." and ".." alone are not.
    for (const char* id : {"a_b", "a b", "é", "a/b", "", ".", "..", "a%2e", "x\n"}) {
        server.clear_requests();
        EXPECT_EQ(err(t, "backup_restore", json{{"id", id}}), "backup_unreadable") << id;
        EXPECT_TRUE(server.requests().empty()) << id;
    }
    // Letters, digits, dots and hyphens go to the route as they are.
    server.clear_requests();
    // Nothing is stored under this id, yet it passes the rule and reaches the route, so the code
    // differs from the one above.
    EXPECT_EQ(err(t, "backup_restore", json{{"id", "Ab-9.z"}}), "backup_nao_encontrado");
    EXPECT_EQ(server.requests_to("/api/v1/backups/Ab-9.z", "GET").size(), 1u);
    // A missing or non-text id is the bridge's argument error.
    EXPECT_NE(err(t, "backup_restore", json::object()).find("missing required key id"), std::string::npos);
    EXPECT_NE(err(t, "backup_restore", json{{"id", 5}}).find("invalid args"), std::string::npos);
}

TEST_F(Backups, a_failed_restore_changes_no_table_and_emits_nothing) {
    sign_in(t);
    exec(store(t), kOtherRows);
    const json before = tables_of(store(t));

    // A valid export with only the version changed, so nothing else can be the cause of the
    // refusal.
    json document = export_local_tables(store(t)).value();
    document["versao"] = 2;
    json bad_table = export_local_tables(store(t)).value();
    // A row with one value for a table whose rows have six, in a document that is otherwise sound.
    bad_table["tabelas"]["notebook_notes"] = json::array({json::array({"x"})});
    const std::string good_gz = comprimir_backup(R"({"formato":"zub-backup"})").value();
    std::string bad_crc = good_gz;
    // A gzip stream ends with four bytes of CRC and four of length, so the eighth byte from the
    // end is the first of the CRC. Flipping all its bits guarantees a different value.
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0xFF);
    // Seals the bytes as given, without gzip, so a case can put a damaged stream, or no gzip at
    // all, inside a container that opens.
    auto sealed_raw = [&](std::string plain) { return lacrar_backup(std::move(plain), backups.key(), 1).value(); };
    // With the brackets this is 4098 bytes of valid JSON that gzip shrinks to very little. It
    // passes the cap of 2048 only when inflated; without a cap it would parse as an empty array
    // and be "invalid", like "[1,2]".
    std::string big(4096, ' ');
    big = "[" + big + "]";

    struct Case {
        const char* name;
        std::string blob;
        std::string code;
    };
    // The two codes mark two stages. Content that cannot be turned into JSON, a repeated key
    // included, is "backup_unreadable"; JSON that parses but does not fit the document's rules is
    // "invalid".
    const std::vector<Case> cases = {
        {"versao 2", blob_of(json::parse(document.dump()).dump()), "invalid"},
        {"a bad row", blob_of(bad_table.dump()), "invalid"},
        {"not an object", blob_of("[1,2]"), "invalid"},
        {"not JSON", blob_of("{\"formato\":"), "backup_unreadable"},
        {"a key given twice", blob_of(R"({"formato":"zub-backup","formato":"zub-backup"})"), "backup_unreadable"},
        {"bad gzip CRC", sealed_raw(bad_crc), "backup_unreadable"},
        {"not gzip", sealed_raw("{}"), "backup_unreadable"},
        {"short blob", "ZUBBK1", "backup_unreadable"},
        {"inflates past the cap", blob_of(big), "backup_unreadable"},
    };
    auto options = test::backend_options(server);
    options.settings.backup_max_bytes = 2048;
    test::TestApp capped(options);
    sign_in(capped);
    exec(store(capped), kOtherRows);
    for (const auto& c : cases) {
        backups.put_blob("r1", c.blob);
        // The App is chosen by the case's name, so the text here and in the table must stay the
        // same.
        test::TestApp& app = std::string_view(c.name) == "inflates past the cap" ? capped : t;
        app.events().clear();
        EXPECT_EQ(err(app, "backup_restore", json{{"id", "r1"}}), c.code) << c.name;
        EXPECT_TRUE(app.events().events().empty()) << c.name;
    }
    // One comparison after the loop is enough for the cases run on t: a change made by any of them
    // would still show here.
    EXPECT_EQ(tables_of(store(t)), before);

    // A blob sealed before the key changed is unreadable: the current key is always the one tried.
    backups.put_blob("r2", blob_of(export_local_tables(store(t)).value().dump()));
    backups.rotate_key();
    EXPECT_EQ(err(t, "backup_restore", json{{"id", "r2"}}), "backup_unreadable");
    EXPECT_EQ(tables_of(store(t)), before);
    EXPECT_TRUE(t.events().events().empty());
}

TEST_F(Backups, restore_route_refusals) {
    sign_in(t);
    // This blob opens and inflates under the current key, so the refusals below come from the
    // scripted route.
    backups.put_blob("r1", blob_of("{}"));
    struct Case {
        const char* name;
        std::string route;
        Reply reply;
        std::string code;
    };
    // The link route passes on the server's text or status, with no "backup_outdated" for a 404.
    // An address that is neither http nor https is "network", even on the local host. Whatever
    // goes wrong while fetching the blob is "network" too, including a redirect, which is not
    // followed.
    const std::vector<Case> cases = {
        {"404 with an error text", "link", Reply::json(json{{"error", "sumiu"}}, 404), "sumiu"},
        {"404 empty", "link", Reply::empty(404), "404"},
        {"500 empty", "link", Reply::empty(500), "500"},
        {"500 error null", "link", Reply::json(json{{"error", nullptr}}, 500), "500"},
        {"401", "link", Reply::empty(401), "unauthorized"},
        {"Link without url", "link", Reply::json(json{{"href", "x"}}), "network"},
        {"Link to a file", "link", Reply::json(json{{"url", "file:///etc/passwd"}}), "network"},
        {"Link to ftp", "link", Reply::json(json{{"url", "ftp://127.0.0.1/x"}}), "network"},
        {"blob 403", "blob", Reply::empty(403), "network"},
        {"blob 302", "blob", Reply::empty(302).with_header("Location", "/store/r1"), "network"},
        {"blob breaks off", "blob",
         [] {
             // The connection drops partway through these 4096 bytes. The part that arrived must
             // not be opened as a blob, or the code would be "backup_unreadable" instead.
             Reply r = Reply::text(std::string(4096, 'x'));
             r.fault = Reply::Fault::drop_mid_body;
             return r;
         }(),
         "network"},
        {"key route 500", "key", Reply::json(json{{"error", "chave_indisponivel"}}, 500), "chave_indisponivel"},
    };
    for (const auto& c : cases) {
        backups.script(c.route, c.reply);
        log::Capture capture;
        EXPECT_EQ(err(t, "backup_restore", json{{"id", "r1"}}), c.code) << c.name;
        // The extra line belongs to refusals whose code comes from the server's own text or
        // status.
        if (c.code != "network" && c.code != "unauthorized") {
            EXPECT_TRUE(capture.has("o servidor recusou o backup")) << c.name;
        }
        EXPECT_TRUE(capture.has("backup falhou")) << c.name;
        EXPECT_TRUE(t.events().events().empty()) << c.name;
        backups.script(c.route, std::nullopt);
    }
    // The blob address is fetched without the bearer token.
    for (const auto& r : server.requests_to("/store/r1")) EXPECT_FALSE(r.header("authorization").has_value());
}

}  // namespace
}  // namespace zub
