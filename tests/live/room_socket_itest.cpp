// The room socket against the fake room on 127.0.0.1: the wait for "ready", the token in the
// address, the writer's frames and fairness, every message type, back-pressure, and how the
// connection ends (asked, closed by the room, reset, half-open).
#include <memory>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/runtime_hold.hpp"
#include "support/test_app.hpp"

namespace zub::live {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::WsReply;

// The ready wait (400 ms) is far shorter than the connect limit (5 s), so a room that stays quiet
// fails on the ready wait, and quickly. The short idle time likewise lets the half-open test
// notice a dead room well inside its 3 s bound.
test::TestAppOptions room_app_options() {
    test::TestAppOptions o;
    o.register_states = false;
    o.settings.room_connect_timeout = 5s;
    o.settings.room_ready_timeout = 400ms;
    o.settings.room_idle_timeout = 400ms;
    return o;
}

// Gives each test its own app and its own fake room. The helpers run the coroutines on the app's
// runtime and hand back plain results, so test bodies read as straight-line code while the
// connection's reader and writer work behind them.
class RoomSocket : public ::testing::Test {
protected:
    test::TestApp app{room_app_options()};
    FakeBackend room;

    std::string address(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(room.port()) + path; }

    // With rate_required set, a "ready" without a usable rate fails as Handshake; without it the
    // connection opens and reports a rate of 0.
    std::expected<ConexaoDaSala, SttError> connect(const std::string& url, const std::string& token,
                                                   bool rate_required = true) {
        return test::co_run(app.app().runtime().get_executor(),
                            connect_room_socket(app.app(), url, token, rate_required));
    }

    // Returns the next event, or an error that tells two endings apart: timed_out when nothing
    // came within the limit, closed when the connection has ended and no event is left.
    std::expected<EventoDaSala, async::RecvError> next_event(ConexaoDaSala& conn,
                                                             std::chrono::milliseconds limit = 3s) {
        // The coroutine reads conn and limit through the lambda object, which is a temporary. It
        // stays alive because co_run hands back the result within this same full expression;
        // storing the awaitable and running it later would leave it dangling.
        return test::co_run(app.app().runtime().get_executor(),
                            [&]() -> boost::asio::awaitable<std::expected<EventoDaSala, async::RecvError>> {
                                co_return co_await conn.events.recv(async::WaitLimits{limit});
                            }());
    }

    // The room connection open on "/sala" with token "t" at 16 kHz, and its server side.
    std::pair<ConexaoDaSala, std::shared_ptr<test::FakeWsSession>> open_room(WsReply reply = WsReply::room(16000)) {
        // The route must exist before connecting, and the server's side of the connection can be
        // taken only after that.
        room.route_room("/sala", "t", std::move(reply));
        auto conn = connect(address("/sala"), "t");
        // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile
        // in a function that returns a pair.
        EXPECT_TRUE(conn);
        auto session = room.next_ws_session();
        EXPECT_TRUE(session);
        return {std::move(*conn), session};
    }
};

// A lost connection arrives as an ordinary Paused event whose reason is kSalaCaiu, not as a
// receive error. A timeout or a closed queue therefore counts as false here and cannot pass for a
// loss.
bool is_sala_caiu(const std::expected<EventoDaSala, async::RecvError>& event) {
    if (!event) return false;
    auto* paused = std::get_if<evento::Paused>(&*event);
    return paused != nullptr && paused->reason == kSalaCaiu;
}

// Rates from 8000 to 48000 are taken, both ends included; 7999 and 96000 are refused. When no rate
// is required, a missing, negative or huge one reads as 0 and the connection still opens.
TEST_F(RoomSocket, ready_decides_the_rate_or_fails_the_handshake) {
    struct Case {
        const char* name;
        WsReply reply;
        bool rate_required;
        std::optional<std::uint32_t> rate;  // none: stt_handshake
    };
    auto with_junk = WsReply::room(16000);
    // None of these may end the wait or set the rate: a valid message of another type, text that
    // is not JSON, the right word in the wrong case, and JSON that is not an object.
    with_junk.before_ready = {R"({"type":"segment","text":"cedo"})", "não é json", R"({"type":"READY"})", "[1]"};
    auto late = WsReply::room(16000);
    // Past the 400 ms ready wait but well within the 5 s connect limit, so it is the ready wait
    // that runs out.
    late.ready_delay = 900ms;
    // A default reply never says "ready". Its row asks for no rate and must fail all the same: the
    // leniency covers the rate, not the message.
    auto never = WsReply{};
    const Case cases[] = {
        {"16 kHz", WsReply::room(16000), true, 16000},
        {"48 kHz", WsReply::room(48000), true, 48000},
        {"8 kHz", WsReply::room(8000), true, 8000},
        {"other frames before ready are skipped", with_junk, true, 16000},
        {"no rate, required", WsReply::room(std::nullopt), true, std::nullopt},
        {"no rate, not required", WsReply::room(std::nullopt), false, 0},
        {"rate 0, required", WsReply::room(0), true, std::nullopt},
        {"negative rate, not required", WsReply::room(-5), false, 0},
        {"below 8 kHz, required", WsReply::room(7999), true, std::nullopt},
        {"above 48 kHz, required", WsReply::room(96000), true, std::nullopt},
        {"huge rate, required", WsReply::room(4'000'000'000), true, std::nullopt},
        {"huge rate, not required, reads as 0", WsReply::room(4'000'000'000), false, 0},
        {"ready after the wait", late, true, std::nullopt},
        {"no ready at all", never, false, std::nullopt},
    };
    for (const auto& c : cases) {
        room.route_room("/sala", "t", c.reply);
        auto conn = connect(address("/sala"), "t", c.rate_required);
        if (!c.rate) {
            ASSERT_FALSE(conn) << c.name;
            EXPECT_EQ(conn.error(), SttError::Handshake) << c.name;
        } else {
            ASSERT_TRUE(conn) << c.name;
            EXPECT_EQ(conn->sampleRate, *c.rate) << c.name;
        }
        // Takes the server sessions this case left behind, with no waiting, so that they do not
        // pile up in front of the next case's.
        while (room.next_ws_session(0ms)) {
        }
    }
}

TEST_F(RoomSocket, a_close_before_ready_fails_the_handshake) {
    room.route_room("/sala", "t", WsReply{});
    // connect blocks until "ready" or failure, so the close has to come from a second thread,
    // which waits for the session to appear.
    std::thread closer([&] {
        if (auto s = room.next_ws_session()) s->close("fim");
    });
    auto conn = connect(address("/sala"), "t");
    // Joined before the first ASSERT: returning early with the thread still joinable would
    // terminate the whole test program.
    closer.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), SttError::Handshake);
}

TEST_F(RoomSocket, the_token_travels_escaped_in_the_query_and_never_in_the_log) {
    log::Capture capture;
    // Each odd character would change the query if sent raw. Escaped, the space becomes +, &
    // becomes %26, = becomes %3D, / becomes %2F, and é becomes its two UTF-8 bytes, %C3%A9.
    const std::string token = "tok en&audio=1/é";
    room.route_room("/sala", token, WsReply::room(16000));
    auto conn = connect(address("/sala?audio=0"), token, false);
    ASSERT_TRUE(conn);
    auto session = room.next_ws_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->request().query, "audio=0&token=tok+en%26audio%3D1%2F%C3%A9");
    // Had the token's & gone out raw, its "audio=1" would have become a parameter of its own
    // beside the address's audio=0.
    EXPECT_EQ(session->request().param("audio"), "0");

    // A wrong token is turned away before any wait for "ready", hence Connect and not Handshake.
    auto refused = connect(address("/sala"), "errado");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SttError::Connect);
    EXPECT_TRUE(capture.has("sala: conexão recusada"));
    auto text = capture.text();
    EXPECT_EQ(text.find("errado"), std::string::npos);
    // "tok" also matches the word "token", so a log line quoting the address with its query would
    // fail here even if the value were masked.
    EXPECT_EQ(text.find("tok"), std::string::npos);
}

TEST_F(RoomSocket, addresses_that_are_not_room_sockets_are_bad_urls) {
    // In turn: the wrong scheme, unencrypted ws to a host that is not loopback, no scheme at all,
    // and no host.
    for (const char* url : {"http://127.0.0.1:1/sala", "ws://rooms.example.com/sala", "sala", "wss://"}) {
        auto conn = connect(url, "t");
        ASSERT_FALSE(conn) << url;
        EXPECT_EQ(conn.error(), SttError::BadUrl) << url;
    }
}

TEST_F(RoomSocket, audio_leaves_as_little_endian_binary_frames_and_texts_as_text_frames) {
    auto [conn, session] = open_room();
    ASSERT_TRUE(conn.audio.try_send(AudioBlock{1, -2, 0x1234, -32768, 32767}));
    // Audio and text wait in separate queues with no promised order between them. Waiting for the
    // first frame before queuing the text is what makes frames[0] the audio.
    ASSERT_TRUE(session->wait_frames(1));
    ASSERT_TRUE(conn.text.try_send(R"({"type":"presence","state":"x"})"));
    ASSERT_TRUE(session->wait_frames(2));
    auto frames = session->frames();
    EXPECT_TRUE(frames[0].binary);
    // Five 16-bit samples, low byte first: 1 is 01 00, -2 is fe ff, 0x1234 is 34 12, -32768 is 00
    // 80 and 32767 is ff 7f. The length is given because the data contains zero bytes, at which a
    // plain literal would be cut.
    EXPECT_EQ(frames[0].data, std::string("\x01\x00\xfe\xff\x34\x12\x00\x80\xff\x7f", 10));
    EXPECT_FALSE(frames[1].binary);
    EXPECT_EQ(frames[1].data, R"({"type":"presence","state":"x"})");
}

TEST_F(RoomSocket, the_writer_serves_both_queues_fairly_under_load) {
    auto [conn, session] = open_room();
    // Both queues are filled while the runtime is held, so the writer finds them both full
    // whatever the machine's speed; a writer that always preferred one queue would then send
    // all of it before the other.
    const AudioBlock block(160, 7);
    {
        test::RuntimeHold hold(app.app().runtime());
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(conn.audio.try_send(block));
            ASSERT_TRUE(conn.text.try_send(R"({"type":"presence","state":")" + std::to_string(i) + "\"}"));
        }
    }
    ASSERT_TRUE(session->wait_frames(128));
    auto frames = session->frames();
    int audio = 0;
    // Counts audio in the first half of the 128 frames. Strict preference would give 64 or 0, an
    // even split 32; the bounds of 12 and 52 leave room for uneven picks without letting either
    // queue wait for the other to empty.
    for (int i = 0; i < 64; ++i) audio += frames[i].binary ? 1 : 0;
    EXPECT_GE(audio, 12) << "audio starved";
    EXPECT_LE(audio, 52) << "text starved";
    // Each queue keeps its own order.
    int expected_text = 0;
    // Each text carries its index, so a lost, repeated or swapped one breaks the count.
    for (const auto& f : frames) {
        if (f.binary) continue;
        EXPECT_EQ(f.data, R"({"type":"presence","state":")" + std::to_string(expected_text++) + "\"}");
    }
}

// The hints are queued before the audio is wired to the connection, but a writer that wakes late
// finds both queues full: the text still opens the room, on every connection.
TEST_F(RoomSocket, a_text_queued_with_the_first_audio_goes_first) {
    // A writer that picked its first queue by chance could pass one round by luck; at even odds,
    // ten rounds in a row would pass about once in 1024 runs.
    for (int round = 0; round < 10; ++round) {
        auto [conn, session] = open_room();
        {
            test::RuntimeHold hold(app.app().runtime());
            ASSERT_TRUE(conn.text.try_send(R"({"type":"hints"})"));
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn.audio.try_send(AudioBlock(160, 7)));
        }
        ASSERT_TRUE(session->wait_frames(4));
        auto frames = session->frames();
        EXPECT_FALSE(frames[0].binary) << "round " << round;
        EXPECT_EQ(frames[0].data, R"({"type":"hints"})");
    }
}

TEST_F(RoomSocket, every_room_message_arrives_as_its_event_in_order) {
    auto [conn, session] = open_room();
    // 17 messages, 13 events: cost, source, the text that is not JSON and the late ready give
    // none, and the others keep their order around the gaps.
    const char* messages[] = {
        R"({"type":"segment","text":"oi","seq":3,"speaker":"A"})",
        R"({"type":"cost","usd":0.1})",
        R"({"type":"source","email":"a@b.c"})",
        "lixo",
        R"({"type":"confirm","hours":2,"deadlineS":30})",
        R"({"type":"confirmed"})",
        R"({"type":"resumed"})",
        R"({"type":"idle","asleep":true})",
        R"({"type":"paused","reason":"limite"})",
        R"({"type":"note","update":"u"})",
        R"({"type":"note_compact"})",
        R"({"type":"recap","data":"{}"})",
        R"({"type":"recap_check","text":"t","done":false})",
        R"({"type":"presence","state":"s"})",
        R"({"type":"meeting","title":"T"})",
        R"({"type":"speaker","personId":"p","name":"N"})",
        R"({"type":"ready","sampleRate":8000})",
    };
    // Binary frames from the room carry no event. Sent first, it would shift every later
    // comparison if it produced one.
    session->send_binary("ignored");
    for (const char* m : messages) session->send_text(m);
    const EventoDaSala expected[] = {
        evento::Segment{"oi", 3, "A", {}, {}, false},
        evento::Confirm{2, 30},
        evento::Confirmed{},
        evento::Resumed{},
        evento::Idle{true},
        evento::Paused{"limite"},
        evento::Note{"u"},
        evento::NoteCompact{},
        evento::Recap{"{}"},
        evento::RecapCheck{"t", false},
        evento::Presence{"s"},
        evento::Meeting{"T", false},
        evento::Speaker{"p", {}, "N"},
    };
    for (const auto& e : expected) {
        auto got = next_event(conn);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, e) << "index " << e.index();
    }
    // Shows that the trailing ready gave no event. timed_out, as opposed to closed, also shows
    // that the connection is still up.
    auto none = next_event(conn, 150ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), async::RecvError::timed_out);
}

TEST_F(RoomSocket, a_slow_consumer_holds_the_reader_back_without_losing_events) {
    auto [conn, session] = open_room();
    // 300 is well over what the queue holds, so the reader must stop and resume. Numbering starts
    // at 1 because a segment without a readable seq decodes as 0, which could then be taken for
    // the first one.
    for (int i = 1; i <= 300; ++i)
        session->send_text(R"({"type":"segment","text":"s","seq":)" + std::to_string(i) + "}");
    std::this_thread::sleep_for(200ms);  // the reader meets a full queue of 128 and waits
    for (int i = 1; i <= 300; ++i) {
        auto got = next_event(conn);
        ASSERT_TRUE(got) << i;
        // std::get throws for any other kind of event, so a connection dropped under pressure
        // fails the test here instead of being skipped.
        EXPECT_EQ(std::get<evento::Segment>(*got).seq, i);
    }
}

TEST_F(RoomSocket, the_room_closing_the_socket_gives_sala_caiu) {
    log::Capture capture;
    auto [conn, session] = open_room();
    // An orderly close still counts as a loss: what matters is that this side did not ask for it.
    session->close();
    EXPECT_TRUE(is_sala_caiu(next_event(conn)));
    EXPECT_TRUE(capture.has("sala: conexão caiu sem ninguém pedir"));
}

TEST_F(RoomSocket, a_tcp_reset_gives_sala_caiu) {
    auto [conn, session] = open_room();
    // A reset brings no close frame, yet the consumer must see the same event as after an orderly
    // close.
    session->reset();
    EXPECT_TRUE(is_sala_caiu(next_event(conn)));
}

TEST_F(RoomSocket, a_room_gone_half_open_gives_sala_caiu_after_the_idle_time) {
    auto reply = WsReply::room(16000);
    reply.silent = true;  // the room never reads again: pings go unanswered, no FIN, no RST
    auto [conn, session] = open_room(reply);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_sala_caiu(next_event(conn, 5s)));
    // The 5 s limit above only lets the event arrive; this is the real bound. With an idle time of
    // 400 ms the loss shows well before 3 s, whereas TCP alone could leave a quiet dead peer
    // unnoticed indefinitely.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RoomSocket, a_stop_asked_by_the_client_closes_cleanly_without_sala_caiu) {
    log::Capture capture;
    auto [conn, session] = open_room();
    ASSERT_TRUE(conn.audio.try_send(AudioBlock(320, 1)));
    // Dropping this sender is the stop signal. conn.text is still held, so the end of the audio
    // alone closes the connection, and the block queued just before must be written first.
    conn.audio = {};  // the owner drops its audio sender
    // After a requested stop the queue simply ends: closed, with no Paused event before it.
    auto end = next_event(conn);
    ASSERT_FALSE(end) << "an event after the stop";
    EXPECT_EQ(end.error(), async::RecvError::closed);
    EXPECT_TRUE(session->wait_ended());
    EXPECT_TRUE(session->client_closed());
    EXPECT_EQ(session->frames().size(), 1u);  // what was queued still went out
    EXPECT_TRUE(capture.has("sala: conexão encerrada ao parar a gravação"));
    EXPECT_FALSE(capture.has("sala: conexão caiu sem ninguém pedir"));
}

}  // namespace
}  // namespace zub::live
