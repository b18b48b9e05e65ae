// Live board rooms against the fake backend's join route and WebSocket rooms: one room per
// board, what goes to the room and what comes back as events, the end of a room (by the
// server, by a leave) and the join's failures.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/states.hpp"
#include "lib/async/chan.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"
#include "quadros/salas_dos_boards.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/failing_event_sink.hpp"
#include "support/fake_backend.hpp"
#include "support/manual_file_watcher.hpp"
#include "support/recording_launcher.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Reply;
using test::WsReply;

// Runs the live room commands against a fake join route and fake WebSocket rooms. A join posts to
// the board's live route, takes a url and a token from the reply and opens a socket, whose server
// end the test gets from next_ws_session(). Commands then show up as frames on that session, and
// messages sent by the session come back as app events, so the tests wait for them before
// checking. Open rooms are kept in the QuadrosAoVivo state, a locked map from board id to room,
// where a number tells one room of a board from a later one.
class BoardRooms : public ::testing::Test {
protected:
    BoardRooms() : t(test::backend_options(server)) {
        test::sign_in_directly(t, server.identity(), 3600s);
        serve_board("b1");
        serve_board("b2");
    }
    // The port is known only once the server runs, so the address is built per call. Its path has
    // to match the one routed in serve_board().
    std::string room_url(const std::string& board) {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + "/board-" + board;
    }
    // Prepares both halves of a join, with the same token in the reply and in the room's route.
    // The extra key shows that unknown fields in the reply do no harm.
    void serve_board(const std::string& board) {
        server.reply("POST", "/api/v1/boards/" + board + "/live",
                     Reply::json(json{{"url", room_url(board)}, {"token", "t-" + board}, {"extra", 1}}));
        server.route_room("/board-" + board, "t-" + board, WsReply::room(std::nullopt));
    }
    Result<json> join(const std::string& board) { return t.invoke("board_live_join", {{"boardId", board}}); }
    // The text returned on failure equals neither true nor false, so a failed command cannot
    // satisfy a comparison with either.
    json send(json args) {
        auto r = t.invoke("board_live_send", std::move(args));
        EXPECT_TRUE(r.has_value()) << r.error().code;
        return r ? *r : json("<failed>");
    }
    std::vector<RecordingEventSink::Event> events(std::string_view name) { return t.events().named(name); }
    // Reads the app's own map under its lock, so the count includes rooms whose socket has ended
    // but whose entry was not removed.
    std::size_t rooms() { return t.app().state<QuadrosAoVivo>()->salas.lock()->size(); }

    log::Capture capture;
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(BoardRooms, two_joins_make_one_request_and_one_socket) {
    ASSERT_TRUE(join("b1").has_value());
    // Taking the first session here means that the later wait can return only a second one.
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->request().param("token"), "t-b1");
    auto again = join("b1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, nullptr);
    EXPECT_EQ(server.requests_to("/api/v1/boards/b1/live", "POST").size(), 1u);
    // That no socket opens can be shown only by waiting, so this costs the full 300 ms when the
    // test passes.
    EXPECT_EQ(server.next_ws_session(300ms), nullptr);
    EXPECT_TRUE(capture.has("na sala ao vivo do board"));
}

TEST_F(BoardRooms, edits_and_presence_go_out_compact_with_sorted_keys) {
    ASSERT_TRUE(join("b1").has_value());
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(send({{"boardId", "b1"}, {"update", "AAE="}, {"snapshot", true}}), true);
    EXPECT_EQ(send({{"boardId", "b1"}, {"update", "AAI="}}), true);
    // A null snapshot is treated like an absent one: both go out as false.
    EXPECT_EQ(send({{"boardId", "b1"}, {"update", "AAM="}, {"snapshot", nullptr}}), true);
    // The state is passed on as text, not parsed, which is why its quotes are escaped inside the
    // frame.
    auto presence = t.invoke("board_live_presence", {{"boardId", "b1"}, {"state", R"({"x":1})"}});
    ASSERT_TRUE(presence.has_value());
    EXPECT_EQ(*presence, true);
    // A true from the command does not mean the frame has already arrived, so the test waits for
    // all four before reading them.
    ASSERT_TRUE(session->wait_frames(4));
    auto frames = session->frames();
    // Frames are compared as text, so key order and the lack of spaces count as well as the
    // values.
    EXPECT_EQ(frames[0].data, R"({"snapshot":true,"type":"note","update":"AAE="})");
    EXPECT_EQ(frames[1].data, R"({"snapshot":false,"type":"note","update":"AAI="})");
    EXPECT_EQ(frames[2].data, R"({"snapshot":false,"type":"note","update":"AAM="})");
    EXPECT_EQ(frames[3].data, R"({"state":"{\"x\":1}","type":"presence"})");
    // A board without a room: false, nothing sent.
    EXPECT_EQ(send({{"boardId", "b2"}, {"update", "x"}}), false);
}

TEST_F(BoardRooms, the_rooms_messages_become_board_events) {
    ASSERT_TRUE(join("b1").has_value());
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->send_json({{"type", "note"}, {"update", "u1"}});
    session->send_json({{"type", "presence"}, {"state", "s1"}});
    session->send_json({{"type", "note_compact"}});
    session->send_json({{"type", "idle"}});
    // The compact message was sent after the note and the presence on the same socket, so once its
    // event is there the other two can be checked without waiting.
    ASSERT_TRUE(eventually([&] { return events("board:compact").size() == 1; }));
    ASSERT_EQ(events("board:update").size(), 1u);
    EXPECT_EQ(events("board:update")[0].payload, R"({"boardId":"b1","update":"u1"})");
    ASSERT_EQ(events("board:presence").size(), 1u);
    // The presence text arrives under state but leaves under update, the same key as for a note.
    EXPECT_EQ(events("board:presence")[0].payload, R"({"boardId":"b1","update":"s1"})");
    EXPECT_EQ(events("board:compact")[0].payload, R"("b1")");
}

TEST_F(BoardRooms, a_room_the_server_closes_is_announced_once_and_takes_no_more_sends) {
    ASSERT_TRUE(join("b1").has_value());
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->close();
    ASSERT_TRUE(eventually([&] { return events("board:closed").size() == 1; }));
    EXPECT_EQ(events("board:closed")[0].payload, R"("b1")");
    EXPECT_TRUE(capture.has("a sala do board caiu"));
    // Checked without a wait after the event, so the room must be out of the map before its
    // closing is announced.
    EXPECT_EQ(rooms(), 0u);
    EXPECT_EQ(send({{"boardId", "b1"}, {"update", "x"}}), false);
    // The next join opens a new room.
    ASSERT_TRUE(join("b1").has_value());
    EXPECT_NE(server.next_ws_session(), nullptr);
    // Leaves time for a wrong second announcement, from the first room or the new one, to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events("board:closed").size(), 1u);
}

TEST_F(BoardRooms, a_room_that_closes_right_after_opening_is_not_left_behind) {
    server.route_ws("/board-b1", [](const test::FakeRequest&) {
        WsReply r = WsReply::room(std::nullopt);
        return r;
    });
    ASSERT_TRUE(join("b1").has_value());
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    // The socket ends right behind the join, so the entry that the join stored must still be found
    // and removed by the room's end.
    session->reset();
    ASSERT_TRUE(eventually([&] { return events("board:closed").size() == 1; }));
    EXPECT_EQ(rooms(), 0u);
}

TEST_F(BoardRooms, after_a_leave_the_old_reader_stays_silent_and_a_new_join_opens_a_new_room) {
    ASSERT_TRUE(join("b1").has_value());
    auto first = server.next_ws_session();
    ASSERT_NE(first, nullptr);
    // Kept to compare with the room that replaces this one under the same board id.
    const auto first_number = t.app().state<QuadrosAoVivo>()->salas.lock()->at("b1").numero;
    ASSERT_TRUE(t.invoke("board_live_leave", {{"boardId", "b1"}}).has_value());
    EXPECT_TRUE(capture.has("saiu da sala do board"));
    ASSERT_TRUE(join("b1").has_value());
    auto second = server.next_ws_session();
    ASSERT_NE(second, nullptr);
    // The higher number is what tells the new entry from the old one when the first room's reader
    // ends late.
    EXPECT_GT(t.app().state<QuadrosAoVivo>()->salas.lock()->at("b1").numero, first_number);
    // The old socket must have ended before silence means anything, and the pause after it gives
    // the old reader time to react. A room left by choice is not announced as closed, and its end
    // must not remove the second room.
    ASSERT_TRUE(first->wait_ended());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events("board:closed").empty());
    EXPECT_EQ(rooms(), 1u);
    EXPECT_EQ(send({{"boardId", "b1"}, {"update", "x"}}), true);
    EXPECT_TRUE(second->wait_frames(1));
    // Leaving a board without a room is nothing.
    EXPECT_EQ(*t.invoke("board_live_leave", {{"boardId", "b9"}}), nullptr);
}

TEST_F(BoardRooms, a_reader_that_fails_removes_its_own_room_so_the_next_join_starts_afresh) {
    // A bare App whose event sink fails on the board's update.
    auto sink = std::make_shared<test::FailingEventSink>("board:update");
    App::Parts parts;
    parts.settings = t.app().settings();
    parts.events = sink;
    parts.file_watcher = std::make_shared<platform::ManualFileWatcher>();
    parts.launcher = std::make_shared<platform::RecordingLauncher>();
    App app(std::move(parts));
    auto boards = std::make_shared<QuadrosAoVivo>();
    app.manage(boards);
    // The entry is put in by hand with number 3, the same number given to the reader below, so the
    // reader sees this room as its own.
    SalaDoBoard own;
    own.numero = 3;
    boards->salas.lock()->emplace("b1", std::move(own));

    auto [sender, receiver] = async::channel<live::EventoDaSala>(4);
    // Queued before the reader starts, so the first thing it handles is the update on which the
    // sink fails.
    ASSERT_TRUE(sender.try_send(live::evento::Note{"u1"}).has_value());
    // The sender stays: only the failure ends the reader.
    EXPECT_NO_THROW(
        test::co_run(app.runtime().get_executor(), quadros::ler_sala_do_board(app, "b1", std::move(receiver), 3)));
    // The failure stays inside the reader, which still removes the room and announces it. The
    // closing event gets through because the sink was set to fail on board:update.
    EXPECT_TRUE(boards->salas.lock()->empty());
    EXPECT_TRUE(capture.has("a leitura da sala do board falhou"));
    EXPECT_EQ(sink->recorded().named("board:closed").size(), 1u);
    // This app was built apart from the fixture's, so the test has to shut it down itself.
    app.shutdown();
}

TEST_F(BoardRooms, an_unreadable_entry_is_resposta_invalida) {
    struct Case {
        std::string name;
        json answer;
        bool readable;
    };
    // The readable case must stay last: it leaves b1 with an open room, and another join would
    // then answer without asking the server. The array form is positional, url first and token
    // second.
    const Case cases[] = {
        {"no token", json{{"url", room_url("b1")}}, false},
        {"url a number", json{{"url", 5}, {"token", "t-b1"}}, false},
        {"a string", json("ws://x"), false},
        {"an array of one", json::array({room_url("b1")}), false},
        {"an array url, token", json::array({room_url("b1"), "t-b1"}), true},
    };
    for (const auto& c : cases) {
        server.reply("POST", "/api/v1/boards/b1/live", Reply::json(c.answer));
        auto r = join("b1");
        if (c.readable) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().code;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().code, "resposta_invalida") << c.name;
        }
    }
    EXPECT_TRUE(capture.has("a entrada da sala do board veio num formato inesperado"));
}

TEST_F(BoardRooms, join_failures_keep_the_requests_codes_and_leave_no_room) {
    server.reply("POST", "/api/v1/boards/b1/live", Reply::json(json{{"error", "sem_acesso"}}, 403));
    EXPECT_EQ(join("b1").error().code, "sem_acesso");
    // The entry itself is readable, but nothing is expected to listen on port 1, so the join fails
    // at the socket and gives sync_offline.
    server.reply("POST", "/api/v1/boards/b1/live", Reply::json(json{{"url", "ws://127.0.0.1:1/x"}, {"token", "t"}}));
    EXPECT_EQ(join("b1").error().code, "sync_offline");
    EXPECT_TRUE(capture.has("não entrou na sala do board"));
    EXPECT_EQ(rooms(), 0u);
    // Ids that cannot be one path segment send nothing; others stay one segment.
    for (const std::string bad : {"", ".", ".."}) EXPECT_EQ(join(bad).error().code, "caminho_invalido") << bad;
    server.clear_requests();
    // The slashes are encoded as %2F, so the dots cannot act as a segment of their own. This board
    // has no scripted route, so the join fails, but the request is still recorded.
    EXPECT_FALSE(join("a/../b").has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/v1/boards/a%2F..%2Fb/live");
}

TEST_F(BoardRooms, signed_out_a_join_is_offline) {
    // A second app on the same backend, because the fixture's own app is already signed in.
    test::TestApp signed_out(test::backend_options(server));
    auto r = signed_out.invoke("board_live_join", {{"boardId", "b1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "sync_offline");
}

}  // namespace
}  // namespace zub
