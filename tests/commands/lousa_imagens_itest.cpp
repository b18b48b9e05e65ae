// Whiteboard images: the local commands over a real SQLite file, and the board and meeting
// commands against the fake backend's file routes and object store.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_boards.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// 10 MiB, 10 × 1024 × 1024, counted on the decoded bytes and not on the data URL: the tests build
// a payload of kLimit bytes first, and its base64 text is then about a third longer.
constexpr std::size_t kLimit = 10'485'760;

// The type goes in as given, so a test can pass one with parameters, such as
// "image/svg+xml;charset=utf-8", or one the commands refuse.
std::string data_url(std::string_view mime, std::string_view bytes) {
    return "data:" + std::string(mime) + ";base64," + base64::encode(bytes);
}

class ImageCommands : public ::testing::Test {
protected:
    // t takes its options from server and boards is built on server, so server has to stay
    // declared before both: members are initialised in the order of their declaration, whatever
    // this list says.
    ImageCommands() : t(test::backend_options(server)), boards(server) {}

    Store& store() { return *t.app().state<Store>(); }
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    // For calls that must succeed. A refusal is reported with its code and the test goes on with
    // "<failed>", which can't be confused with the null that many commands answer on success.
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    // For calls that must be refused. An unexpected answer gives "", so the caller's comparison
    // fails as well; the printed answer is cut at 200 bytes because an image answer may hold
    // megabytes of base64.
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump().substr(0, 200) : "");
        return r ? "" : r.error().code;
    }
    // Stores a meeting, with a live room when one is given. An ASSERT here leaves this helper and
    // not the calling test, which would go on without the meeting.
    void meeting(const std::string& id, std::optional<std::string> room) {
        Meeting m;
        m.id = id;
        m.title = "Reunião";
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
    }
    // Finds the first record with exactly this message since the fixture was built. The pointer
    // leads into the records member, which the next call replaces, so use it before calling line()
    // again.
    const log::Record* line(std::string_view message) {
        records = capture.records();
        for (const auto& r : records)
            if (r.message == message) return &r;
        return nullptr;
    }
    // Counts both steps of a transfer over the server's whole request log: the backend's file
    // routes, whose path contains "/files", and the object store's addresses under "/store/". Zero
    // means that a command stopped before either step.
    std::size_t file_requests() {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.find("/files") != std::string::npos || r.path.starts_with("/store/")) ++n;
        return n;
    }

    log::Capture capture;
    std::vector<log::Record> records;
    test::FakeBackend server;
    test::TestApp t;
    test::FakeBoards boards;
};

// ---- local ----

TEST_F(ImageCommands, local_images_are_stored_once_listed_read_and_deleted) {
    const std::string key = "nota:notebook:n1";
    // A board without images is no error: the list is empty, a read gives null and a deletion
    // succeeds with nothing to delete.
    EXPECT_EQ(ok("whiteboard_file_list", {{"id", key}}), json::array());
    EXPECT_EQ(ok("whiteboard_file_get", {{"id", key}, {"fileId", "f1"}}), nullptr);
    EXPECT_EQ(ok("whiteboard_file_delete", {{"id", key}, {"fileId", "f1"}}), nullptr);

    const auto first = data_url("image/png", "primeira");
    EXPECT_EQ(ok("whiteboard_file_put", {{"id", key}, {"fileId", "f2"}, {"dataUrl", first}}), nullptr);
    // A second put under the same id succeeds but changes nothing: the read below still gives the
    // first PNG, not this GIF.
    EXPECT_EQ(ok("whiteboard_file_put", {{"id", key}, {"fileId", "f2"}, {"dataUrl", data_url("image/gif", "b")}}),
              nullptr);
    EXPECT_EQ(ok("whiteboard_file_get", {{"id", key}, {"fileId", "f2"}}), first);
    // An image of zero bytes is valid and comes back as a data URL with nothing after the comma,
    // which keeps it apart from the null of a missing image.
    ok("whiteboard_file_put", {{"id", key}, {"fileId", "f1"}, {"dataUrl", "data:image/png;base64,"}});
    EXPECT_EQ(ok("whiteboard_file_get", {{"id", key}, {"fileId", "f1"}}), "data:image/png;base64,");
    const auto with_parameter = data_url("image/svg+xml;charset=utf-8", "<svg/>");
    ok("whiteboard_file_put", {{"id", key}, {"fileId", "F0"}, {"dataUrl", with_parameter}});
    EXPECT_EQ(ok("whiteboard_file_get", {{"id", key}, {"fileId", "F0"}}), with_parameter);
    // The order is neither that of insertion, where f2 came first, nor alphabetical without regard
    // to case: "F0" leads because capital F sorts before small f by byte value.
    EXPECT_EQ(ok("whiteboard_file_list", {{"id", key}}), (json{"F0", "f1", "f2"}));
    ok("whiteboard_file_delete", {{"id", key}, {"fileId", "f2"}});
    EXPECT_EQ(ok("whiteboard_file_list", {{"id", key}}), (json{"F0", "f1"}));
    EXPECT_EQ(ok("whiteboard_file_list", {{"id", "nota:notebook:outra"}}), json::array());
}

TEST_F(ImageCommands, local_images_refuse_what_is_no_image_and_what_is_too_large) {
    const std::string key = "nota:notes:m1";
    struct Case {
        std::string name;
        std::string data_url;
        std::string code;  // empty: stored
    };
    // The first three payloads would decode if the rule were looser: "AQ==" is the single byte 1,
    // and "AQID\nBA==" without its line break is the bytes 1 to 4. What is refused is the form
    // around them or the break itself.
    const Case cases[] = {
        {"capitals", "data:IMAGE/PNG;base64,AQ==", "arquivo_invalido"},
        {"no ;base64", "data:image/png,AQ==", "arquivo_invalido"},
        {"line break", "data:image/png;base64,AQID\nBA==", "arquivo_invalido"},
        {"not an image", data_url("text/html", "x"), "arquivo_invalido"},
        {"at the limit", data_url("image/png", std::string(kLimit, 'i')), ""},
        {"one byte past it", data_url("image/png", std::string(kLimit + 1, 'i')), "arquivo_grande"},
    };
    // A fresh file id for each case, because an id that is already stored keeps its first image
    // and still answers success, which would hide what a later case did.
    int n = 0;
    for (const auto& c : cases) {
        json args{{"id", key}, {"fileId", "f" + std::to_string(n++)}, {"dataUrl", c.data_url}};
        if (c.code.empty()) {
            EXPECT_EQ(ok("whiteboard_file_put", args), nullptr) << c.name;
        } else {
            EXPECT_EQ(err("whiteboard_file_put", args), c.code) << c.name;
        }
    }
    // The image at the limit is the one row left, so the refused cases stored nothing under their
    // ids.
    EXPECT_EQ(ok("whiteboard_file_list", {{"id", key}}).size(), 1u);
}

TEST_F(ImageCommands, local_storage_failures_answer_storage_with_a_warning) {
    // From here on the store's lock counts as poisoned, so a command fails once it reaches the
    // storage.
    store().lock().poison();
    struct Case {
        std::string command;
        json args;
        std::string message;
    };
    // The arguments are valid, down to the image in the put, so the code can't come from the
    // argument checks, which would answer "arquivo_invalido".
    const Case cases[] = {
        {"whiteboard_file_list", {{"id", "k"}}, "não deu para listar as imagens da nota"},
        {"whiteboard_file_get", {{"id", "k"}, {"fileId", "f"}}, "não deu para ler a imagem da lousa"},
        {"whiteboard_file_put",
         {{"id", "k"}, {"fileId", "f"}, {"dataUrl", "data:image/png;base64,AQ=="}},
         "não deu para guardar a imagem da lousa"},
        {"whiteboard_file_delete", {{"id", "k"}, {"fileId", "f"}}, "não deu para apagar a imagem da lousa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err(c.command, c.args), "storage") << c.command;
        // The capture keeps the records of the earlier cases, but the four messages differ, so the
        // one found belongs to this command.
        const auto* r = line(c.message);
        ASSERT_NE(r, nullptr) << c.message;
        EXPECT_EQ(r->level, log::Level::warn);
        EXPECT_EQ(r->target, "zub_desktop_lib::lousa_imagens");
    }
}

// ---- on the backend ----

struct Owner {
    std::string name;
    std::string get, put, del;  // command names
    std::string id_key;         // "boardId" or "meetingId"
    std::string id;             // the id given
    std::string store_prefix;   // the object store's key prefix
};

// A board's id goes straight into its key prefix. A meeting's doesn't: "m1" is the local id, and
// the prefix uses the room "sala1", so the tests that use this row must first store m1 with that
// room.
const Owner kOwners[] = {
    {"board", "board_file_get", "board_file_put", "board_file_delete", "boardId", "quadro1", "boards/quadro1/"},
    {"meeting", "meeting_lousa_file_get", "meeting_lousa_file_put", "meeting_lousa_file_delete", "meetingId", "m1",
     "meetings/sala1/"},
};

TEST_F(ImageCommands, each_owner_uploads_downloads_and_deletes_through_the_object_store) {
    sign_in();
    meeting("m1", "sala1");
    for (const auto& o : kOwners) {
        // The log is emptied for each owner because the checks below address requests by position,
        // counting from this owner's upload.
        server.clear_requests();
        const auto image = data_url("image/jpeg", "bytes de imagem");
        // The space and the slash test the encoding: in the object key they become "%20" and
        // "%2F", so the slash can't split the id into two segments, while the JSON body of the
        // upload request carries the id as it is.
        json args{{o.id_key, o.id}, {"fileId", "f 1/x"}};
        json put = args;
        put["dataUrl"] = image;
        EXPECT_EQ(ok(o.put, put), nullptr) << o.name;
        auto stored = boards.object(o.store_prefix + "f%201%2Fx");
        ASSERT_TRUE(stored.has_value()) << o.name;
        EXPECT_EQ(stored->bytes, "bytes de imagem");
        EXPECT_EQ(stored->content_type, "image/jpeg");

        // The upload route got the request's record with the bearer; the store got the bytes
        // without it, with one Content-Type.
        auto uploads = server.requests();
        ASSERT_EQ(uploads.size(), 2u) << o.name;
        EXPECT_EQ(uploads[0].method, "POST");
        EXPECT_TRUE(uploads[0].header("authorization").has_value());
        // The size is that of the decoded image: "bytes de imagem" has 15 bytes, fewer than its
        // base64 text.
        EXPECT_EQ(uploads[0].json(), (json{{"fileId", "f 1/x"}, {"mimeType", "image/jpeg"}, {"size", 15}}));
        EXPECT_EQ(uploads[1].method, "PUT");
        EXPECT_FALSE(uploads[1].header("authorization").has_value()) << o.name;
        std::size_t types = 0;
        // Adds one for each header of that name. A type set twice, say once by default and once by
        // the command, would give 2.
        for (const auto& [k, v] : uploads[1].headers) types += k == "content-type";
        EXPECT_EQ(types, 1u);

        EXPECT_EQ(ok(o.get, args), image) << o.name;
        // The log still holds the upload's two requests, so the download's are at 2, the backend's
        // route, and 3, the object store.
        auto downloads = server.requests();
        ASSERT_EQ(downloads.size(), 4u);
        EXPECT_FALSE(downloads[3].header("authorization").has_value()) << o.name;

        EXPECT_EQ(ok(o.del, args), nullptr) << o.name;
        // The deletion has reached the object store, and the key is free again for the checks that
        // follow.
        EXPECT_FALSE(boards.object(o.store_prefix + "f%201%2Fx").has_value());
        // Gone: the backend answers "arquivo_ausente", which a read takes as no image and a
        // deletion answers as it came.
        EXPECT_EQ(ok(o.get, args), nullptr) << o.name;
        EXPECT_EQ(err(o.del, args), "arquivo_ausente") << o.name;
    }
}

TEST_F(ImageCommands, a_download_takes_the_stores_image_type_or_png) {
    sign_in();
    struct Case {
        std::optional<std::string> served;
        std::string mime;
    };
    // A served type counts when it begins with a lower-case image type, and is then kept whole
    // with its parameters. Capitals, an empty type and other kinds fall back to "image/png"; the
    // bytes stay the same in either case.
    const Case cases[] = {
        {"image/webp", "image/webp"},
        {"image/svg+xml; charset=utf-8", "image/svg+xml; charset=utf-8"},
        {"text/html", "image/png"},
        {"IMAGE/GIF", "image/png"},
        {"", "image/png"},
        {"application/octet-stream", "image/png"},
    };
    // Placed directly in the store, without an upload. Its own type, image/gif, is in none of the
    // expected answers, so a result can't come from it by accident.
    boards.put("boards/q/f", test::StoredObject{"image/gif", "GIF"});
    for (const auto& c : cases) {
        boards.serve_type(c.served);
        EXPECT_EQ(ok("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), data_url(c.mime, "GIF"))
            << c.served.value_or("<none>");
    }
}

TEST_F(ImageCommands, refusals_of_the_store_and_the_backend_become_codes) {
    sign_in();
    boards.put("boards/q/f", test::StoredObject{"image/png", "x"});
    // The backend still hands out addresses; it is the store behind them that answers 403.
    boards.refuse_store(403);
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "http_403");
    // That message is for a store that gives no answer. A refused download has a status, which the
    // caller gets as its code.
    EXPECT_EQ(line("a imagem da lousa não desceu"), nullptr);
    EXPECT_EQ(err("board_file_put", {{"boardId", "q"}, {"fileId", "g"}, {"dataUrl", data_url("image/png", "y")}}),
              "http_403");
    // A refused upload, unlike a refused download, does leave a warning, with the status as its
    // sole field.
    const auto* refused = line("o armazenamento recusou a imagem da lousa");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->level, log::Level::warn);
    EXPECT_EQ(refused->fields, (std::vector<std::pair<std::string, std::string>>{{"status", "403"}}));
    boards.refuse_store(0);

    // The backend's answers: its "error" text, a status, an answer without the address.
    boards.script_files("GET", Reply::json(json{{"error", "sem_acesso"}}, 403));
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "sem_acesso");
    boards.script_files("GET", Reply::json(json{{"endereco", "x"}}));
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "resposta_invalida");
    // An upload looks for "uploadUrl"; the "url" that a download reads doesn't stand in for it.
    boards.script_files("POST", Reply::json(json{{"url", "x"}}));
    EXPECT_EQ(err("board_file_put", {{"boardId", "q"}, {"fileId", "g"}, {"dataUrl", data_url("image/png", "y")}}),
              "resposta_invalida");
    // A deletion needs nothing from the body, so a successful status is enough even when the text
    // isn't JSON.
    boards.script_files("DELETE", Reply::text("não é JSON"));
    EXPECT_EQ(ok("board_file_delete", {{"boardId", "q"}, {"fileId", "f"}}), nullptr);
    boards.script_files("DELETE", Reply::empty(500));
    EXPECT_EQ(err("board_file_delete", {{"boardId", "q"}, {"fileId", "f"}}), "http_500");
}

TEST_F(ImageCommands, an_object_store_that_does_not_answer_is_offline_and_its_address_is_not_logged) {
    sign_in();
    // Port 1 on loopback stands for a store that can't be reached. The path and the query each
    // carry a word of their own, so the log can be searched for either part of the address.
    const std::string secret = "http://127.0.0.1:1/store/presigned?X-Amz-Signature=segredo";
    boards.script_files("GET", Reply::json(json{{"url", secret}}));
    boards.script_files("POST", Reply::json(json{{"uploadUrl", secret}}));
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "sync_offline");
    ASSERT_NE(line("a imagem da lousa não desceu"), nullptr);
    EXPECT_EQ(err("board_file_put", {{"boardId", "q"}, {"fileId", "f"}, {"dataUrl", data_url("image/png", "y")}}),
              "sync_offline");
    const auto* r = line("a imagem da lousa não chegou ao armazenamento");
    ASSERT_NE(r, nullptr);
    // No answer is logged as info, one level below the warning for a refusal, since being offline
    // is an ordinary state.
    EXPECT_EQ(r->level, log::Level::info);
    // Searches the captured text of both commands, so an address inside an error's description or
    // a field would be found too.
    EXPECT_EQ(capture.text().find("segredo"), std::string::npos);
    EXPECT_EQ(capture.text().find("presigned"), std::string::npos);

    // Only https leaves this machine (plain http only to loopback under the test setting).
    boards.script_files("GET", Reply::json(json{{"url", "http://example.com/store/x"}}));
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "sync_offline");
}

TEST_F(ImageCommands, the_store_is_never_followed_through_a_redirect) {
    sign_in();
    boards.put("boards/q/f", test::StoredObject{"image/png", "x"});
    // The redirect leads to an object that does exist on the same server. A client that followed
    // it would return the image, so the 302 as code and the untouched store path show that it
    // stopped.
    server.reply("GET", "/redirect",
                 Reply::empty(302).with_header("Location", server.base_url() + "/store/boards/q/f"));
    boards.script_files("GET", Reply::json(json{{"url", server.base_url() + "/redirect"}}));
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "http_302");
    EXPECT_TRUE(server.requests_to("/store/boards/q/f").empty());
}

TEST_F(ImageCommands, ids_that_cannot_be_one_segment_send_nothing) {
    sign_in();
    meeting("m1", "sala1");
    // In a URL path "." and ".." are steps, not names, and an empty id leaves no segment at all;
    // percent-encoding changes none of the three.
    for (const std::string bad : {".", "..", ""}) {
        EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", bad}}), "caminho_invalido") << bad;
        EXPECT_EQ(err("board_file_delete", {{"boardId", bad}, {"fileId", "f"}}), "caminho_invalido") << bad;
        // "lixo" isn't a data URL either, so this code shows that the ids are checked before the
        // image.
        EXPECT_EQ(err("board_file_put", {{"boardId", "q"}, {"fileId", bad}, {"dataUrl", "lixo"}}), "caminho_invalido")
            << bad;
        EXPECT_EQ(err("meeting_lousa_file_get", {{"meetingId", "m1"}, {"fileId", bad}}), "caminho_invalido") << bad;
    }
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(ImageCommands, a_meeting_without_a_room_answers_sem_sala_before_anything_else) {
    sign_in();
    meeting("sem-sala", std::nullopt);
    // The first meeting exists without a room, the second doesn't exist; callers get the same code
    // for both.
    for (const std::string id : {"sem-sala", "nenhuma"}) {
        // The file id and the image are wrong too. Getting "sem_sala" rather than
        // "caminho_invalido" or "arquivo_invalido" fixes the room as the first check.
        EXPECT_EQ(err("meeting_lousa_file_put", {{"meetingId", id}, {"fileId", ".."}, {"dataUrl", "lixo"}}),
                  "sem_sala");
        EXPECT_EQ(err("meeting_lousa_file_get", {{"meetingId", id}, {"fileId", "f"}}), "sem_sala");
        EXPECT_EQ(err("meeting_lousa_file_delete", {{"meetingId", id}, {"fileId", "f"}}), "sem_sala");
    }
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(ImageCommands, uploads_check_the_image_before_asking_the_backend) {
    sign_in();
    meeting("m1", "sala1");
    for (const auto& o : kOwners) {
        json args{{o.id_key, o.id}, {"fileId", "f"}};
        // "AQ" lacks its "==" fill. It would still decode to one byte under a lenient reader, but
        // the upload has to refuse it.
        args["dataUrl"] = "data:image/png;base64,AQ";
        EXPECT_EQ(err(o.put, args), "arquivo_invalido") << o.name;
        args["dataUrl"] = data_url("image/png", std::string(kLimit + 1, 'z'));
        EXPECT_EQ(err(o.put, args), "arquivo_grande") << o.name;
    }
    // Counted before the upload below, which does send requests.
    EXPECT_EQ(file_requests(), 0u);
    // At the limit, the image goes.
    EXPECT_EQ(ok("board_file_put",
                 {{"boardId", "q"}, {"fileId", "big"}, {"dataUrl", data_url("image/png", std::string(kLimit, 'z'))}}),
              nullptr);
    EXPECT_EQ(boards.object("boards/q/big")->bytes.size(), kLimit);
}

TEST_F(ImageCommands, signed_out_the_backend_commands_are_offline) {
    // The room is needed for the deletion below: without one the answer would be "sem_sala" and
    // say nothing about the session.
    meeting("m1", "sala1");
    EXPECT_EQ(err("board_file_get", {{"boardId", "q"}, {"fileId", "f"}}), "sync_offline");
    EXPECT_EQ(err("meeting_lousa_file_delete", {{"meetingId", "m1"}, {"fileId", "f"}}), "sync_offline");
    EXPECT_EQ(err("board_file_put", {{"boardId", "q"}, {"fileId", "f"}, {"dataUrl", data_url("image/png", "a")}}),
              "sync_offline");
    EXPECT_EQ(file_requests(), 0u);
}

}  // namespace
}  // namespace zub
