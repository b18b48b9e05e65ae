// The shared note's state on the backend: what the save and the load send, and how every
// answer (or no answer) ends.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Drives the commands save_shared_note and load_shared_note against a fake backend and pins both
// the requests they send and the answers they return. A test scripts the reply for the route,
// calls save() or load() through the app, then reads the requests the backend recorded and, in
// places, the captured log. A failed save comes back as plain null, while a load adds the flag
// respondeu, which separates an empty note from a backend that gave no usable answer. Tests that
// expect traffic must call sign_in() first.
constexpr std::string_view kRoute = "/api/v1/meetings/shared-note";

// The small routes' total time-out made short: a note's load and save use none, so an answer
// that comes later than it still counts.
test::TestAppOptions options(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    o.settings.backend_timeout = 100ms;
    return o;
}

// A note as large as a long meeting's: past the small routes' 1 MiB answer cap.
const std::string kLargeNote(1'100'000, 'n');

// The delay is four times the 100 ms backend_timeout set in options(), so a note call that started
// to obey that limit would fail the slow cases.
Reply slow(Reply reply) {
    reply.delay = 400ms;
    return reply;
}

class SharedNoteOnServer : public ::testing::Test {
protected:
    SharedNoteOnServer() : t(options(server)) {}
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    json save(std::string room, std::string update) {
        auto r = t.invoke("save_shared_note", {{"liveMeetingId", room}, {"update", update}});
        EXPECT_TRUE(r.has_value()) << r.error().code;
        // The marker is a string rather than null because null is the expected answer of many
        // cases, and a failed command must not pass for one of them.
        return r ? *r : json("<failed>");
    }
    // Returns the serialized text from the ordered call, so the expectations also fix the key
    // order: respondeu before update.
    std::string load(std::string room) {
        auto r = t.invoke_ordered("load_shared_note", {{"liveMeetingId", room}});
        EXPECT_TRUE(r.has_value()) << r.error().code;
        return r ? r->dump() : "<failed>";
    }
    const log::Record* line(std::string_view message) {
        // The snapshot is kept in a member so that the returned pointer outlives the call; the
        // next line() call replaces it and invalidates earlier pointers. The first matching record
        // wins.
        records = capture.records();
        for (const auto& r : records)
            if (r.message == message) return &r;
        return nullptr;
    }

    log::Capture capture;
    std::vector<log::Record> records;
    // Must stay declared before t: the constructor passes server to options() while building t,
    // and the reverse destruction order ends the app before its backend.
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(SharedNoteOnServer, the_save_sends_the_room_and_the_state_and_answers_the_stored_update) {
    sign_in();
    struct Case {
        std::string name;
        Reply reply;
        json answer;
    };
    const Case cases[] = {
        {"a text", Reply::json(json{{"update", "estado-novo"}, {"outro", 1}}), "estado-novo"},
        {"no update", Reply::json(json::object()), nullptr},
        {"update null", Reply::json(json{{"update", nullptr}}), nullptr},
        {"not JSON", Reply::text("ok"), nullptr},
        {"update of another type", Reply::json(json{{"update", 5}}), nullptr},
        {"update twice", Reply::text(R"({"update":"a","update":"b"})", 200, "application/json"), nullptr},
        {"refused", Reply::json(json{{"error", "x"}}, 500), nullptr},
        {"refused 404", Reply::empty(404), nullptr},
        {"a large note", Reply::json(json{{"update", kLargeNote}}), kLargeNote},
        {"a slow answer", slow(Reply::json(json{{"update", "devagar"}})), "devagar"},
    };
    for (const auto& c : cases) {
        server.reply("POST", std::string(kRoute), c.reply);
        server.clear_requests();
        EXPECT_EQ(save("sala/1 ?&", "AAEC"), c.answer) << c.name;
        auto sent = server.requests_to(kRoute, "POST");
        ASSERT_EQ(sent.size(), 1u) << c.name;
        // Comparing the raw body fixes the key order, rules out extra keys and shows that the
        // room's slash, space and ?& travel unescaped in JSON.
        EXPECT_EQ(sent[0].body, R"({"liveMeetingId":"sala/1 ?&","update":"AAEC"})");
        EXPECT_TRUE(sent[0].header("authorization").has_value());
    }
    // line() returns the first match, and the 500 case runs before the 404 one, hence the status
    // 500 expected below.
    const auto* refused = line("a nota não foi guardada no servidor");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->level, log::Level::warn);
    EXPECT_EQ(refused->target, "zub_desktop_lib::nota");
    EXPECT_EQ(refused->fields, (std::vector<std::pair<std::string, std::string>>{{"status", "500"}}));
}

TEST_F(SharedNoteOnServer, the_load_tells_an_empty_note_from_an_unheard_backend) {
    sign_in();
    struct Case {
        std::string name;
        Reply reply;
        std::string answer;
    };
    const Case cases[] = {
        {"a state", Reply::json(json{{"update", "abc"}}), R"({"respondeu":true,"update":"abc"})"},
        {"200 {}", Reply::json(json::object()), R"({"respondeu":true,"update":null})"},
        {"200 not JSON", Reply::text("<html>"), R"({"respondeu":false,"update":null})"},
        {"500", Reply::empty(500), R"({"respondeu":false,"update":null})"},
        {"a large note", Reply::json(json{{"update", kLargeNote}}),
         R"({"respondeu":true,"update":")" + kLargeNote + "\"}"},
        {"a slow answer", slow(Reply::json(json{{"update", "devagar"}})), R"({"respondeu":true,"update":"devagar"})"},
    };
    for (const auto& c : cases) {
        server.reply("GET", std::string(kRoute), c.reply);
        server.clear_requests();
        EXPECT_EQ(load("sala 1&x=2"), c.answer) << c.name;
        auto sent = server.requests_to(kRoute, "GET");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].param("liveMeetingId"), "sala 1&x=2");
        // A count of one proves the room was escaped: sent raw, "sala 1&x=2" would split at the &
        // and add a second parameter x.
        EXPECT_EQ(sent[0].query_params().size(), 1u);
    }
    const auto* refused = line("o servidor recusou a nota");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->level, log::Level::debug);
}

TEST_F(SharedNoteOnServer, unanswered_requests_end_in_the_failure_answers) {
    sign_in();
    Reply dropped;
    dropped.fault = Reply::Fault::drop_before_answer;
    server.reply("GET", std::string(kRoute), dropped);
    server.reply("POST", std::string(kRoute), dropped);
    EXPECT_EQ(load("s"), R"({"respondeu":false,"update":null})");
    EXPECT_NE(line("não deu para perguntar a nota ao servidor"), nullptr);
    EXPECT_EQ(save("s", "u"), nullptr);
    // That warning belongs to a refusal with a status; a save whose connection drops returns null
    // without logging it.
    EXPECT_EQ(line("a nota não foi guardada no servidor"), nullptr);
}

TEST_F(SharedNoteOnServer, signed_out_nothing_is_sent) {
    EXPECT_EQ(save("s", "u"), nullptr);
    EXPECT_EQ(load("s"), R"({"respondeu":false,"update":null})");
    EXPECT_TRUE(server.requests_to(kRoute).empty());
}

}  // namespace
}  // namespace zub
