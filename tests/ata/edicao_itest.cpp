// Editing a template or generated minutes against the fake minutes backend: the open, the
// re-upload of saves (on the hand-driven watcher and on inotify), conflicts and the close.
#include "ata/edicao.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "commands/ata.hpp"
#include "context/states.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"
#include "support/eventually.hpp"
#include "support/fake_minutes.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "support/zip_builder.hpp"

namespace zub::ata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::FileChange;
using platform::FileEventKind;

// Truncates and rewrites the file in place. The stream closes on return, so the content is on disk
// before a test fires a notification for it.
void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Runs the edit loop of one App against a fake minutes service that already holds two templates.
// With no watcher given, the tests report changes by hand through the manual watcher, which lets
// them decide whether a save is noticed, and how many times.
class EditLoop : public ::testing::Test {
protected:
    // The clock runs 100 times faster than real time unless told otherwise: 1.2 s waits take
    // 12 ms, 50 s 500 ms.
    explicit EditLoop(std::shared_ptr<platform::FileWatcher> watcher = nullptr, double time_scale = 0.01)
        : minutes_(server_), app_(options(server_, std::move(watcher), time_scale)) {
        test::sign_in_directly(app_, server_.identity(), 3600s);
        minutes_.add_template("t1", "mt1", "Ata: Diretoria", "versao-1");
        minutes_.add_template("t2", "mt1", "Outra", "outra-1");
    }
    // Static because it runs in the initializer list, before the App it configures exists.
    static test::TestAppOptions options(test::FakeBackend& server, std::shared_ptr<platform::FileWatcher> watcher,
                                        double time_scale) {
        auto o = test::backend_options(server);
        o.clock = std::make_shared<test::ScaledClock>(time_scale);
        o.file_watcher = std::move(watcher);
        return o;
    }
    App& app() { return app_.app(); }
    // The default file name is the title of t1 with the colon, here replaced by a hyphen, and the
    // extension added.
    fs::path copy(const std::string& id = "t1", const std::string& file = "Ata- Diretoria.docx") {
        return app_.data_dir() / "modelos-de-ata" / id / file;
    }
    // The estado values announced for one document, in the order they were emitted. Generated
    // minutes use the same event and field, so this also serves for their ids.
    std::vector<std::string> states(const std::string& id = "t1") {
        std::vector<std::string> out;
        for (const auto& e : app_.events().named("ata:template")) {
            auto payload = json::parse(e.payload);
            if (payload["templateId"] == id) out.push_back(payload["estado"].get<std::string>());
        }
        return out;
    }
    // Needs at least one such event to have been emitted; it takes the latest one whatever
    // document it belongs to.
    json last_event() { return json::parse(app_.events().named("ata:template").back().payload); }
    std::size_t puts(const std::string& path = "/api/v1/ata-templates/t1") {
        return server_.requests_to(path, "PUT").size();
    }
    // Reads the registered edit under its lock and copies the id out, so the result stays valid
    // after the lock is released. No value means that nothing is open.
    std::optional<std::string> open_id() {
        auto lock = app().state<AtaAoVivo>()->edicao.lock();
        if (!*lock) return std::nullopt;
        return (*lock)->id;
    }
    // One write followed by the given number of notifications, as when a watcher reports a single
    // save several times. It works only with the manual watcher.
    void save(const std::string& content, int notifications = 1) {
        write(copy(), content);
        for (int i = 0; i < notifications; ++i)
            app_.manual_file_watcher()->fire(FileEventKind::modify, {copy()}, std::nullopt, FileChange::data);
    }
    // Lets every re-upload started so far finish (each waits 12 ms before it reads).
    void settle() { std::this_thread::sleep_for(300ms); }
    // A small Word document (a ZIP package) holding `text`: the same bytes every time for the
    // same text.
    static std::string docx(const std::string& text) {
        // A copy that is not a complete package is not uploaded, so saves that are expected to go
        // up are built here. Downloaded versions can stay plain text such as versao-1.
        return test::build_zip({{"[Content_Types].xml", "<Types/>"},
                                {"word/document.xml", "<w:document><w:t>" + text + "</w:t></w:document>"}});
    }

    // The minutes service and the App are both built on this server, so it has to be declared
    // first.
    test::FakeBackend server_;
    test::FakeMinutes minutes_;
    test::TestApp app_;
};

// The clock at its own pace: the first lease renewal is 50 s away, so a slow open still meets
// only its own lease request.
class HeldClockEditLoop : public EditLoop {
protected:
    HeldClockEditLoop() : EditLoop(nullptr, 1.0) {}
};

TEST_F(HeldClockEditLoop, an_open_template_is_downloaded_watched_opened_and_announced) {
    log::Capture logs;
    auto answer = app_.invoke_ordered("open_ata_template", {{"templateId", "t1"}});
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ((*answer)["id"], "t1");
    EXPECT_EQ((*answer)["contentHash"], sha256_hex("versao-1"));
    EXPECT_FALSE(answer->contains("interno"));
    EXPECT_EQ(test::read_file(copy()), "versao-1");
    ASSERT_EQ(app_.launcher().opened().size(), 1u);
    // The launcher gets a file URI rather than a path, so the space in the name has to arrive as
    // %20.
    EXPECT_EQ(app_.launcher().opened()[0], file_uri(copy()));
    EXPECT_TRUE(app_.launcher().opened()[0].ends_with("/modelos-de-ata/t1/Ata-%20Diretoria.docx"));
    EXPECT_EQ(states(), std::vector<std::string>{"aberto"});
    EXPECT_TRUE(logs.has("modelo de ata aberto para edição"));
    EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/t1/lock", "POST").size(), 1u);
    EXPECT_EQ(open_id(), "t1");
    // The folder holds the copy only: the temporary file went by rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(EditLoop, a_burst_of_notifications_for_one_save_sends_one_upload_and_an_unchanged_save_none) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    // Five notifications fall within one wait, so they must end in a single upload and a single
    // enviando/enviado pair.
    save(docx("versao-2"), 5);
    ASSERT_TRUE(test::eventually([&] { return states().size() >= 3; }));
    // Reaching three states does not prove that no more follow; the pause gives a surplus upload
    // time to show itself before the count.
    settle();
    EXPECT_EQ(puts(), 1u);
    // The upload names the version it was based on by the hash of the bytes downloaded at the
    // open, which lets the backend detect a change made in between.
    EXPECT_EQ(minutes_.reupload_bases(), std::vector<std::string>{sha256_hex("versao-1")});
    EXPECT_EQ(minutes_.bytes_of("t1"), docx("versao-2"));
    EXPECT_EQ(states(), (std::vector<std::string>{"aberto", "enviando", "enviado"}));
    EXPECT_EQ(last_event()["version"], 2);
    auto request = server_.requests_to("/api/v1/ata-templates/t1", "PUT").at(0);
    auto parts = request.multipart_parts();
    ASSERT_EQ(parts.size(), 2u);
    // The base hash comes before the file, and the file goes under a fixed name, not that of the
    // local copy.
    EXPECT_EQ(parts[0].name, "baseHash");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "modelo.docx");
    EXPECT_EQ(parts[1].content_type, std::string(kDocxType));

    save(docx("versao-2"), 2);  // saved again without a change
    settle();
    // The content equals what was last sent, so not even enviando is announced.
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(states().size(), 3u);

    const std::string next = docx("versao-3");
    // A ZIP package keeps its directory at the end, so the first half of one can be told from a
    // finished save. It is skipped without an event, and the next whole save goes up as usual.
    save(next.substr(0, next.size() / 2));  // caught while the editor writes it
    settle();
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(states().size(), 3u);

    save(docx("versao-3"));
    ASSERT_TRUE(test::eventually([&] { return puts() == 2; }));
    // An accepted upload becomes the new base: the third version is sent against the hash of the
    // second, not against that of the original download.
    EXPECT_EQ(minutes_.reupload_bases().back(), sha256_hex(docx("versao-2")));
}

TEST_F(EditLoop, a_save_over_a_newer_version_is_one_conflict_and_keeps_the_base) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    // The backend now holds other bytes than those the open downloaded, so the base hash sent with
    // the next save no longer matches.
    minutes_.change_behind("t1", "de-outra-maquina");
    log::Capture logs;
    save(docx("versao-2"), 3);
    ASSERT_TRUE(test::eventually([&] { return states().size() >= 3; }));
    settle();
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{"aberto", "enviando", "conflito"}));
    EXPECT_EQ(last_event()["codigo"], "versao_mudou");
    EXPECT_EQ(last_event()["detalhe"], "o modelo mudou no servidor depois que você o baixou");
    EXPECT_TRUE(logs.has("o reenvio do modelo falhou"));
    EXPECT_EQ(minutes_.bytes_of("t1"), "de-outra-maquina");
    save(docx("versao-3"));
    ASSERT_TRUE(test::eventually([&] { return puts() == 2; }));
    // A refused upload leaves the base alone. Had it moved on to the server's newer version, the
    // second save would be accepted and would overwrite the other machine's work.
    EXPECT_EQ(minutes_.reupload_bases(), (std::vector<std::string>{sha256_hex("versao-1"), sha256_hex("versao-1")}));
}

TEST_F(EditLoop, a_foreign_lease_refuses_the_open_downloads_nothing_and_closes_the_earlier_edit) {
    // Opening t2 first shows that the earlier edit is ended before the lease of the new one is
    // asked for: t1 is refused, yet t2 is closed and its lease released, so nothing stays open.
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t2"}}));
    minutes_.set_foreign_lease("t1", "Rirod");
    auto answer = app_.invoke("open_ata_template", {{"templateId", "t1"}});
    EXPECT_EQ(answer, Result<json>(fail("outro_editando")));
    EXPECT_EQ(states("t2"), (std::vector<std::string>{"aberto", "fechado"}));
    EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/t2/lock", "DELETE").size(), 1u);
    EXPECT_TRUE(server_.requests_to("/objects/t1").empty());
    // The lease comes before the template's record and its bytes, so a refusal costs one request
    // and leaves no file behind.
    EXPECT_TRUE(server_.requests_to("/api/v1/ata-templates/t1", "GET").empty());
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_EQ(open_id(), std::nullopt);
}

TEST_F(EditLoop, an_expired_download_link_is_fetch_and_writes_no_file) {
    // Only the download fails; the lease and the template's record are still answered. As the edit
    // never got as far as being registered, no state is announced, not even fechado.
    minutes_.set_downloads_forbidden(true);
    auto answer = app_.invoke("open_ata_template", {{"templateId", "t1"}});
    EXPECT_EQ(answer, Result<json>(fail("fetch")));
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_EQ(open_id(), std::nullopt);
    EXPECT_TRUE(states().empty());
}

TEST_F(EditLoop, a_directory_in_the_files_place_is_disco) {
    // A directory at the copy's path keeps the downloaded file from being put there. The single
    // entry counted below is this directory, which shows that the temporary file was removed.
    fs::create_directories(copy());
    auto answer = app_.invoke("open_ata_template", {{"templateId", "t1"}});
    EXPECT_EQ(answer, Result<json>(fail("disco")));
    EXPECT_TRUE(fs::is_directory(copy()));
    EXPECT_EQ(std::distance(fs::directory_iterator(copy().parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(open_id(), std::nullopt);
}

TEST_F(EditLoop, no_application_for_the_file_is_disco_with_the_edit_still_registered) {
    // The launch is the last step, after the edit is registered and watched. Its failure reaches
    // the caller, but the user may still open the copy by hand, so the edit stays and its saves go
    // up.
    app_.launcher().fail_with("no application registered for .docx");
    auto answer = app_.invoke("open_ata_template", {{"templateId", "t1"}});
    EXPECT_EQ(answer, Result<json>(fail("disco")));
    EXPECT_EQ(open_id(), "t1");
    EXPECT_TRUE(states().empty());
    save(docx("versao-2"));  // saves still go up
    ASSERT_TRUE(test::eventually([&] { return minutes_.bytes_of("t1") == docx("versao-2"); }));
}

TEST_F(EditLoop, ids_that_cannot_name_a_folder_are_disco_before_anything_is_sent) {
    // The id becomes a folder name under the data folder, so these would lead out of it, name the
    // parent folder itself or add a level. Both commands check it before their first request,
    // lease included.
    for (const char* id : {"..", ".", "", "a/b", "a\\b"}) {
        EXPECT_EQ(app_.invoke("open_ata_template", {{"templateId", id}}), Result<json>(fail("disco"))) << id;
        EXPECT_EQ(
            app_.invoke("open_ata",
                        {{"ataId", id}, {"url", server_.base_url() + "/objects/t1"}, {"name", "x"}, {"baseHash", "h"}}),
            Result<json>(fail("disco")));
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EditLoop, closing_with_the_backend_down_still_ends_the_edit) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    test::Reply drop;
    // The connection is cut while the lease is being released. The close must still answer null,
    // announce fechado and drop the watch, since the user cannot do anything about the request.
    drop.fault = test::Reply::Fault::drop_before_answer;
    server_.reply("DELETE", "/api/v1/ata-templates/t1/lock", drop);
    log::Capture logs;
    EXPECT_EQ(app_.invoke("close_ata_template"), Result<json>(json(nullptr)));
    EXPECT_EQ(states(), (std::vector<std::string>{"aberto", "fechado"}));
    EXPECT_TRUE(logs.has("edição do modelo encerrada"));
    EXPECT_EQ(open_id(), std::nullopt);
    EXPECT_TRUE(app_.manual_file_watcher()->watched().empty());
    // Nothing open: nothing happens.
    EXPECT_EQ(app_.invoke("close_ata_template"), Result<json>(json(nullptr)));
    EXPECT_EQ(states().size(), 2u);
}

TEST_F(EditLoop, the_lease_is_renewed_while_open_and_no_more_after_the_close) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    // The first request is the open's own, so the second one is the first renewal, about 500 ms
    // later on this clock.
    ASSERT_TRUE(
        test::eventually([&] { return server_.requests_to("/api/v1/ata-templates/t1/lock", "POST").size() >= 2; }));
    ASSERT_TRUE(app_.invoke("close_ata_template"));
    // Counted after the close has answered, because the number of renewals before it depends on
    // timing.
    const auto after_close = server_.requests_to("/api/v1/ata-templates/t1/lock", "POST").size();
    std::this_thread::sleep_for(1200ms);  // more than two pauses
    // At most a renewal that was already on its way when the close ended it.
    EXPECT_LE(server_.requests_to("/api/v1/ata-templates/t1/lock", "POST").size(), after_close + 1);
}

TEST_F(EditLoop, generated_minutes_go_up_to_their_own_route_and_close_without_a_request) {
    minutes_.add_minutes("a1", "ata-1");
    // The caller supplies the download address, the name and the base hash, so no record has to be
    // fetched first.
    auto answer = app_.invoke("open_ata", {{"ataId", "a1"},
                                           {"url", server_.base_url() + "/objects/a1"},
                                           {"name", "Ata gerada"},
                                           {"baseHash", sha256_hex("ata-1")}});
    ASSERT_EQ(answer, Result<json>(json(nullptr)));
    const auto file = app_.data_dir() / "atas" / "a1" / "Ata gerada.docx";
    EXPECT_EQ(test::read_file(file), "ata-1");
    write(file, docx("ata-2"));
    // A create notification without a detail counts as a save too, as for an editor that replaces
    // the file instead of changing it.
    app_.manual_file_watcher()->fire(FileEventKind::create, {file});
    ASSERT_TRUE(test::eventually([&] { return minutes_.bytes_of("a1") == docx("ata-2"); }));
    EXPECT_TRUE(server_.requests_to("/api/v1/ata-templates/a1/lock").empty());
    // The backend holds the bytes before the App has read the answer and announced enviado, so the
    // state needs a wait of its own.
    ASSERT_TRUE(test::eventually([&] { return states("a1").size() == 3; }));
    EXPECT_EQ(states("a1"), (std::vector<std::string>{"aberto", "enviando", "enviado"}));
    server_.clear_requests();
    ASSERT_TRUE(app_.invoke("close_ata_template"));
    // Generated minutes have no lease to release, and the copy equals what was last sent, so the
    // close has nothing to send.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(states("a1").back(), "fechado");
}

TEST_F(EditLoop, a_save_without_a_session_is_an_error_and_sends_nothing) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    // The session goes after the open, so the edit is in place and only the upload meets its
    // absence. The states are aberto, enviando and erro, without a PUT reaching the server.
    ASSERT_TRUE(auth::delete_stored_session(app()).has_value());
    save(docx("versao-2"));
    ASSERT_TRUE(test::eventually([&] { return states().size() == 3; }));
    EXPECT_EQ(states().back(), "erro");
    EXPECT_EQ(last_event()["codigo"], "unauthorized");
    EXPECT_EQ(puts(), 0u);
}

TEST_F(EditLoop, a_save_not_yet_uploaded_goes_up_before_the_lease_goes_and_a_reopen_never_overwrites_unsent_changes) {
    struct Case {
        std::string name;
        std::string id;
        std::function<void()> before;  // on the backend, before the save
        bool notified;                 // the save's notification arrived (and its upload ended)
        std::string ending;            // "close" or "reopen"
        std::vector<std::string> states;
        std::string on_backend;           // the template's bytes afterwards
        std::string copy;                 // the local copy afterwards
        std::optional<std::string> kept;  // the copy kept beside it
        bool sent_at_end;                 // the close sent the copy again
    };
    // Lives outside the table because the action of the last case captures it by reference and
    // runs later, in the loop.
    test::Reply unavailable = test::Reply::json({{"error", "indisponivel"}}, 503);
    const std::string saved = docx("salvo");
    // Three rules meet here. A save nobody reported is still found and sent by the close. A
    // conflict is not sent again, since its base is still outdated. A failed upload is tried once
    // more, hence the second enviando and erro of c4. In the last two, the reopen moves the unsent
    // copy aside before it downloads.
    const std::vector<Case> cases = {
        {"closed right after a save",
         "c1",
         [] {},
         false,
         "close",
         {"aberto", "enviando", "enviado", "fechado"},
         saved,
         saved,
         std::nullopt,
         true},
        {"reopened right after a save",
         "c2",
         [] {},
         false,
         "reopen",
         {"aberto", "enviando", "enviado", "fechado", "aberto"},
         saved,
         saved,
         std::nullopt,
         true},
        {"reopened after a conflict",
         "c3",
         [&] { minutes_.change_behind("c3", "de-outra-maquina"); },
         true,
         "reopen",
         {"aberto", "enviando", "conflito", "fechado", "aberto"},
         "de-outra-maquina",
         "de-outra-maquina",
         saved,
         false},
        {"reopened after an error",
         "c4",
         [&] { server_.reply("PUT", "/api/v1/ata-templates/c4", unavailable); },
         true,
         "reopen",
         {"aberto", "enviando", "erro", "enviando", "erro", "fechado", "aberto"},
         "original",
         "original",
         saved,
         true},
    };
    for (const auto& c : cases) {
        minutes_.add_template(c.id, "mt1", "Ata: Diretoria", "original");
        ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", c.id}})) << c.name;
        c.before();
        const auto file = copy(c.id);
        // For the cases without a notification this is all that happens: the close has to notice
        // by itself that the copy differs from what was last sent.
        write(file, saved);
        if (c.notified) {
            app_.manual_file_watcher()->fire(FileEventKind::modify, {file}, std::nullopt, FileChange::data);
            // Three states are aberto, enviando and the outcome, so the upload has ended before
            // the close or reopen begins.
            ASSERT_TRUE(test::eventually([&] { return states(c.id).size() >= 3; })) << c.name;
        }
        // Drops the requests of the open and of the first upload, so that what is counted below
        // was sent by the ending alone.
        server_.clear_requests();
        if (c.ending == "close") {
            ASSERT_TRUE(app_.invoke("close_ata_template")) << c.name;
        } else {
            auto reopened = app_.invoke("open_ata_template", {{"templateId", c.id}});
            ASSERT_TRUE(reopened) << c.name << ": " << reopened.error().code;
        }
        EXPECT_EQ(states(c.id), c.states) << c.name;
        EXPECT_EQ(minutes_.bytes_of(c.id), c.on_backend) << c.name;
        EXPECT_EQ(test::read_file(file), c.copy) << c.name;
        // The kept copy has the usual file name with a suffix before the extension, in the same
        // folder.
        const auto kept = file.parent_path() / "Ata- Diretoria (alterações locais).docx";
        EXPECT_EQ(fs::exists(kept), c.kept.has_value()) << c.name;
        if (c.kept && fs::exists(kept)) {
            EXPECT_EQ(test::read_file(kept), *c.kept) << c.name;
        }
        // Whatever went up went while the lease was still held.
        std::vector<std::string> order;
        for (const auto& r : server_.requests()) {
            if (r.path == "/api/v1/ata-templates/" + c.id && r.method == "PUT") order.push_back("PUT");
            if (r.path == "/api/v1/ata-templates/" + c.id + "/lock" && r.method == "DELETE") order.push_back("DELETE");
        }
        ASSERT_FALSE(order.empty()) << c.name;
        // Releasing the lease before the upload would let someone else start editing the version
        // that is about to be replaced.
        EXPECT_EQ(order.back(), "DELETE") << c.name;
        EXPECT_EQ(order.front() == "PUT", c.sent_at_end) << c.name;
    }
}

TEST_F(EditLoop, an_open_that_fails_after_taking_the_lease_releases_it) {
    struct Case {
        std::string name;
        std::string id;
        std::function<void()> arrange;
        std::string code;
        // How many times the lease must have been given back by the time the open has failed.
        std::size_t releases;
    };
    const std::vector<Case> cases = {
        {"an expired download link", "f1", [&] { minutes_.set_downloads_forbidden(true); }, "fetch", 1},
        {"a directory in the file's place", "f2", [&] { fs::create_directories(copy("f2")); }, "disco", 1},
        {"a template answer without a url", "f3",
         [&] {
             // Run from the loop after the template was added, so the record exists by then. The
             // answer holds the record but no download address, which counts as a failed fetch.
             auto record = minutes_.template_json("f3");
             server_.reply("GET", "/api/v1/ata-templates/f3", test::Reply::json({{"template", record}}));
         },
         "fetch", 1},
        // The edit is registered and renewed: its lease stays until the close.
        {"no application for the file", "f4", [&] { app_.launcher().fail_with("no application for .docx"); }, "disco",
         0},
    };
    for (const auto& c : cases) {
        minutes_.add_template(c.id, "mt1", "Ata: Diretoria", "original");
        // Undoes the first case's setting, and has to come before arrange, which sets it again
        // where a case wants it.
        minutes_.set_downloads_forbidden(false);
        c.arrange();
        EXPECT_EQ(app_.invoke("open_ata_template", {{"templateId", c.id}}), Result<json>(fail(c.code))) << c.name;
        EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/" + c.id + "/lock", "DELETE").size(), c.releases)
            << c.name;
    }
}

TEST_F(EditLoop, a_name_as_long_as_a_file_name_allows_opens_cut_at_a_character) {
    // A file name may take 255 bytes, and .docx needs 5, which leaves 250. So 210 letters stay
    // whole and 300 are cut to 250. In the third name é takes 2 bytes: x and 124 of them make 249,
    // and one more would end at 251, so the cut falls before it rather than inside the character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(210, 'a'), std::string(210, 'a') + ".docx"},
        {std::string(300, 'b'), std::string(250, 'b') + ".docx"},
        {"x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 200; ++i) s += "é";
                 return s;
             }(),
         "x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 124; ++i) s += "é";
                 return s;
             }() +
             ".docx"},
    };
    int n = 0;
    for (const auto& [name, file] : cases) {
        const std::string id = "n" + std::to_string(++n);
        minutes_.add_template(id, "mt1", name, "longo");
        auto answer = app_.invoke("open_ata_template", {{"templateId", id}});
        ASSERT_TRUE(answer) << file << ": " << answer.error().code;
        EXPECT_EQ(test::read_file(copy(id, file)), "longo");
        // A single entry means that the temporary file of the download, whose name also has to fit
        // the limit, is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(copy(id, file).parent_path()), fs::directory_iterator()), 1);
    }
}

TEST_F(EditLoop, two_opens_at_once_run_in_turn_and_the_first_edit_ends_as_a_close_ends_it) {
    // The first lease answer is held until the second open has had every chance to run.
    auto answers = std::make_shared<std::atomic<int>>(0);
    // Only the first answer for this lease is held; a later request on the same route is answered
    // at once. The counter is shared with the handler, which keeps its own reference to it.
    server_.route("POST", "/api/v1/ata-templates/t1/lock", [answers](const test::FakeRequest&) {
        auto reply = test::Reply::json({{"ok", true}});
        reply.hold = answers->fetch_add(1) == 0;
        return reply;
    });
    auto first = std::async(std::launch::async, [&] {
        return app_.invoke("open_ata_template", {{"templateId", "t1"}});
    });
    // The second open starts only once the first is known to be waiting for its lease, so which of
    // them came first is not left to chance.
    ASSERT_TRUE(
        test::eventually([&] { return server_.requests_to("/api/v1/ata-templates/t1/lock", "POST").size() == 1; }));
    auto second = std::async(std::launch::async, [&] {
        return app_.invoke("open_ata_template", {{"templateId", "t2"}});
    });
    // An open that did not wait for the first would be done well within this.
    (void)test::eventually([&] { return second.wait_for(0s) == std::future_status::ready; }, 2s);
    server_.release_held();
    auto opened_first = first.get();
    auto opened_second = second.get();
    ASSERT_TRUE(opened_first) << opened_first.error().code;
    ASSERT_TRUE(opened_second) << opened_second.error().code;
    // The second open ends the first edit in full, with its event and the release of its lease,
    // rather than just replacing the registered one.
    EXPECT_EQ(states("t1"), (std::vector<std::string>{"aberto", "fechado"}));
    EXPECT_EQ(states("t2"), std::vector<std::string>{"aberto"});
    EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/t1/lock", "DELETE").size(), 1u);
    EXPECT_TRUE(server_.requests_to("/api/v1/ata-templates/t2/lock", "DELETE").empty());
    EXPECT_EQ(open_id(), "t2");
}

// What the first of two commands sent back to back waits for before its task begins: the test
// holds it so the other command's task runs first, whichever thread the runtime gives each.
std::function<bool()> g_first_may_begin;

// Body is a template argument, so each instance is a plain function with the signature of a
// command and can take its place in a table entry. It can capture nothing, which is why the
// condition is a global.
template <class R, boost::asio::awaitable<Result<R>> (*Body)(Args)>
boost::asio::awaitable<Result<R>> begins_when_let(Args args) {
    // Polls on real time, because the App's own clock is scaled in these tests.
    static const RealClock real;
    // The limit lets the command run even if the condition never comes true, so that the test ends
    // with a failed check instead of hanging.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!g_first_may_begin() && std::chrono::steady_clock::now() < until) co_await async::sleep_for(real, 1ms);
    co_return co_await Body(std::move(args));
}

// The table's entry of a minutes command whose task begins only when `g_first_may_begin` lets it.
CommandEntry held_back(const std::string& name) {
    // Works on a copy, so the App's own table keeps the normal entry. The name must be one the
    // table knows, as the result of the lookup is dereferenced unchecked.
    CommandEntry entry = *find_command(name);
    if (name == "open_ata_template")
        entry.task_ordered = &begins_when_let<nlohmann::ordered_json, &commands::open_ata_template>;
    // These two answer with plain JSON and sit in task, whereas opening a template answers with
    // ordered JSON and sits in task_ordered.
    if (name == "open_ata") entry.task = &begins_when_let<json, &commands::open_ata>;
    if (name == "close_ata_template") entry.task = &begins_when_let<json, &commands::close_ata_template>;
    return entry;
}

TEST_F(EditLoop, two_commands_sent_back_to_back_leave_open_what_the_last_one_asked_for) {
    // As a page sends them when it switches documents. Every other pair, the first command's task
    // begins only once the second has answered or waits for its turn.
    struct Pattern {
        std::string first;
        std::string second;
    };
    const std::vector<Pattern> patterns = {{"open", "open"}, {"close", "open"}, {"open", "close"}};
    constexpr int kPairs = 12;  // a held-back pair goes wrong every time without the dispatch order
    // Sends a command without waiting for it and returns a future for its answer. A held-back
    // entry is run directly, any other goes through the normal dispatch. Both calls are made on
    // the test's thread, so the order of sending is certain even where the tasks run in another
    // order.
    auto send = [&](const std::string& what, const std::string& id, std::optional<CommandEntry> held,
                    std::shared_ptr<std::atomic<bool>> answered) {
        auto answer = std::make_shared<std::promise<Result<Answer>>>();
        Call call{what == "open" ? "open_ata_template" : "close_ata_template",
                  what == "open" ? json{{"templateId", id}} : json::object(), "main",
                  [answer, answered](Result<Answer> r) {
                      // The answer is stored before the flag is raised, so whoever sees the flag
                      // finds the result ready.
                      answer->set_value(std::move(r));
                      *answered = true;
                  }};
        if (held) {
            run_command(app(), *held, std::move(call));
        } else {
            EXPECT_TRUE(dispatch_command(app(), std::move(call)));
        }
        // Shared because the checks below may call get twice on it, once for the test and once for
        // the message, which a plain future does not allow.
        return answer->get_future().share();
    };
    for (const auto& p : patterns) {
        int wrong[2] = {0, 0};  // pairs sent as they come, pairs whose first task was held back
        for (int i = 0; i < kPairs; ++i) {
            // The two templates swap roles from pair to pair. Since a and b always differ, the id
            // left open tells which command had the last word.
            const std::string a = i % 2 == 0 ? "t1" : "t2";
            const std::string b = i % 2 == 0 ? "t2" : "t1";
            // A close needs something to end, or the pair would not show whether it ran before or
            // after the open.
            if (p.first == "close") {
                ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", a}}));
            }
            auto second_answered = std::make_shared<std::atomic<bool>>(false);
            auto ata = app().state<AtaAoVivo>();
            // With the order kept, the second command queues behind the first and waiting becomes
            // positive. Without it, the second runs through and answers. Either way the first is
            // let go only after the second has had its chance. Replacing the global is possible
            // here because both commands of the previous pair have answered.
            g_first_may_begin = [second_answered, ata] { return *second_answered || ata->open_close.waiting() > 0; };
            std::optional<CommandEntry> held;
            if (i % 2 == 0) held = held_back(p.first == "open" ? "open_ata_template" : "close_ata_template");
            auto first = send(p.first, a, held, std::make_shared<std::atomic<bool>>(false));
            auto second = send(p.second, b, std::nullopt, second_answered);
            // The limit turns two commands that wait for each other into a failure instead of a
            // test that never ends.
            ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << p.first << "/" << p.second << " " << i;
            ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << p.first << "/" << p.second << " " << i;
            ASSERT_TRUE(first.get()) << first.get().error().code;
            ASSERT_TRUE(second.get()) << second.get().error().code;
            const auto wanted = p.second == "open" ? std::optional<std::string>(b) : std::nullopt;
            // Wrong results are counted rather than reported at once, so the message below can
            // tell pairs that went wrong by themselves from those that were held back.
            if (open_id() != wanted) ++wrong[i % 2 == 0 ? 1 : 0];
        }
        EXPECT_EQ(wrong[0] + wrong[1], 0)
            << p.first << " then " << p.second << ": " << wrong[0] << " of " << kPairs / 2 << " pairs as they came, "
            << wrong[1] << " of " << kPairs / 2 << " held back";
    }
}

// An editor that saves by rewriting the copy in place leaves it empty, then half written, for a
// moment; a close that comes then must neither send what it finds nor lose the copy.
class SlowClockEditLoop : public EditLoop {
protected:
    SlowClockEditLoop() : EditLoop(nullptr, 0.1) {}  // the re-upload wait takes 120 ms
};

TEST_F(SlowClockEditLoop, a_close_reads_the_copy_once_it_has_settled_and_never_sends_a_broken_one) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Both packages hold texts of the same length, so they have the same size and layout and a
    // part of one fits exactly over the same part of the other.
    const std::string whole = docx(std::string(600, 'x'));
    // An editor writing a newer save over `whole` in place, up to the newer's central directory:
    // new entries, then the old central directory and end record.
    const std::string newer = docx(std::string(600, 'y'));
    // The signature that begins each central directory entry in a ZIP file; the first one marks
    // the end of the stored entries.
    const std::size_t directory = newer.find("PK\x01\x02");
    ASSERT_EQ(newer.size(), whole.size());
    ASSERT_NE(directory, std::string::npos);
    struct Case {
        std::string name;
        std::string id;
        std::string on_disk;  // what the editor left in the copy when the close came
        bool sent;
    };
    // The last case is the hard one: the end record is there and sizes and positions fit, so the
    // package looks finished from its end. Only the contents differ from what the old directory
    // says of them.
    const std::vector<Case> cases = {
        {"emptied by the editor", "r1", "", false},
        {"half written", "r2", whole.substr(0, whole.size() / 2), false},
        {"written whole just now", "r3", whole, true},
        {"overwritten in place, the old central directory left", "r4",
         newer.substr(0, directory) + whole.substr(directory), false},
    };
    // The wait as it is on this clock, 120 ms, to be compared with times taken from the file
    // system.
    const auto wait_ms = duration_cast<milliseconds>(app().clock().scaled(kReuploadWait)).count();
    for (const auto& c : cases) {
        minutes_.add_template(c.id, "mt1", "Ata: Diretoria", "original");
        ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", c.id}})) << c.name;
        const auto file = copy(c.id);
        write(file, c.on_disk);
        // The file's time is on the file clock, which may count from another epoch, so it is
        // converted to system time before it is compared. It is read before the close, while it
        // still is that of the editor's write.
        const auto changed = std::chrono::file_clock::to_sys(fs::last_write_time(file));
        const auto changed_ms = duration_cast<milliseconds>(changed.time_since_epoch()).count();
        log::Capture logs;
        ASSERT_TRUE(app_.invoke("close_ata_template")) << c.name;
        EXPECT_EQ(server_.requests_to("/api/v1/ata-templates/" + c.id + "/lock", "DELETE").size(), 1u) << c.name;
        if (c.sent) {
            EXPECT_EQ(minutes_.bytes_of(c.id), whole) << c.name;
            EXPECT_EQ(states(c.id), (std::vector<std::string>{"aberto", "enviando", "enviado", "fechado"})) << c.name;
            // It was read no sooner than the wait after the editor's last write.
            EXPECT_GE(app().clock().system_now_ms(), changed_ms + wait_ms) << c.name;
            continue;
        }
        EXPECT_EQ(puts("/api/v1/ata-templates/" + c.id), 0u) << c.name;
        EXPECT_EQ(minutes_.bytes_of(c.id), "original") << c.name;
        // The broken copy is passed over without enviando or erro; a line in the log is the only
        // trace of it.
        EXPECT_EQ(states(c.id), (std::vector<std::string>{"aberto", "fechado"})) << c.name;
        EXPECT_TRUE(logs.has("cópia local incompleta não enviada")) << c.name;
        EXPECT_EQ(test::read_file(file), c.on_disk) << c.name;
        // The next open moves it aside rather than writing over it.
        ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", c.id}})) << c.name;
        EXPECT_EQ(test::read_file(file.parent_path() / "Ata- Diretoria (alterações locais).docx"), c.on_disk) << c.name;
        EXPECT_EQ(test::read_file(file), "original") << c.name;
        // The fresh copy is unchanged, so this close sends nothing and the next case starts with
        // no edit open.
        ASSERT_TRUE(app_.invoke("close_ata_template")) << c.name;
    }
}

class RealWatcherEditLoop : public EditLoop {
protected:
    // Replaces the manual watcher by the system's own, at the fast clock, so notifications come
    // from real changes on disk.
    RealWatcherEditLoop() : EditLoop(platform::make_system_file_watcher()) {}
};

TEST_F(RealWatcherEditLoop, a_save_on_disk_reaches_the_backend) {
    ASSERT_TRUE(app_.invoke("open_ata_template", {{"templateId", "t1"}}));
    // An editor's save: a temporary file renamed onto the copy.
    const auto temporary = copy().parent_path() / "~$temporario.tmp";
    write(temporary, docx("salvo-no-editor"));
    fs::rename(temporary, copy());
    ASSERT_TRUE(test::eventually([&] { return minutes_.bytes_of("t1") == docx("salvo-no-editor"); }));
    ASSERT_TRUE(test::eventually([&] { return states().back() == "enviado"; }));
    settle();
    // However many notifications the system gives for the write and the rename, they must come
    // down to one upload.
    EXPECT_EQ(puts(), 1u);
}

}  // namespace
}  // namespace zub::ata
