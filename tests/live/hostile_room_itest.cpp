// A hostile room on 127.0.0.1, one case per way a room (or whatever answers in its place) can try
// to take the app down: values nested past the JSON depth limit in every message type, texts of
// a megabyte repeated at speed, a server that accepts TCP and never upgrades, and a room that
// keeps "ready" back until the attempt's time is up. Each case asserts the app's bound: the
// connection survives with its next good message, the log stays small, the opening ends within
// its time-out. The flood of "meeting" notices is in tests/sync/meeting_sync_itest.cpp (it needs
// the synchronisation's fake) and the room that drops every connection at once in
// tests/transcription/run_loop_itest.cpp (it needs the run loop).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/test_app.hpp"

namespace zub::live {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::WsReply;

constexpr auto kConnectTimeout = 300ms;

test::TestAppOptions hostile_options() {
    test::TestAppOptions o;
    o.register_states = false;
    o.settings.room_connect_timeout = kConnectTimeout;
    o.settings.room_ready_timeout = 5s;
    o.settings.room_idle_timeout = 5s;
    return o;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the TCP handshake and
// nothing ever answers the upgrade.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class HostileRoom : public ::testing::Test {
protected:
    test::TestApp app{hostile_options()};
    FakeBackend room;

    std::string address(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(room.port()) + path; }

    std::expected<ConexaoDaSala, SttError> connect(const std::string& url) {
        return test::co_run(app.app().runtime().get_executor(), connect_room_socket(app.app(), url, "t", true), 20s);
    }

    std::expected<EventoDaSala, async::RecvError> next_event(ConexaoDaSala& conn) {
        return test::co_run(app.app().runtime().get_executor(),
                            [&]() -> boost::asio::awaitable<std::expected<EventoDaSala, async::RecvError>> {
                                co_return co_await conn.events.recv(async::WaitLimits{10s});
                            }());
    }
};

bool is_segment(const std::expected<EventoDaSala, async::RecvError>& event, const std::string& text) {
    if (!event) return false;
    auto* segment = std::get_if<evento::Segment>(&*event);
    return segment != nullptr && segment->text == text;
}

TEST_F(HostileRoom, every_hostile_room_is_held_to_its_bound) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string megabyte(1 << 20, 'x');
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"deep nesting in every message type: each is dropped, the connection stays",
         [&] {
             room.route_room("/sala", "t", WsReply::room(16000));
             auto conn = connect(address("/sala"));
             ASSERT_TRUE(conn);
             auto session = room.next_ws_session();
             ASSERT_TRUE(session);
             for (const char* type : {"segment", "confirm", "idle", "paused", "note", "recap", "recap_check",
                                      "presence", "meeting", "speaker", "source", "ready", "cost"}) {
                 for (const char* key : {"text", "email", "detail", "sampleRate", "update", "data"}) {
                     session->send_text(std::string(R"({"type":")") + type + R"(","personId":"p",")" + key +
                                        "\":" + deep + "}");
                 }
             }
             session->send_text(R"({"type":"segment","text":"ainda aqui"})");
             EXPECT_TRUE(is_segment(next_event(*conn), "ainda aqui"));
         }},
        {"a megabyte of detail in paused and source, repeated: a few excerpts reach the log",
         [&] {
             room.route_room("/sala", "t", WsReply::room(16000));
             auto conn = connect(address("/sala"));
             ASSERT_TRUE(conn);
             auto session = room.next_ws_session();
             ASSERT_TRUE(session);
             log::Capture capture;
             constexpr int kRepeats = 30;
             for (int i = 0; i < kRepeats; ++i) {
                 session->send_text(R"({"type":"paused","reason":"r","detail":")" + megabyte + R"("})");
                 session->send_text(R"({"type":"source","email":")" + megabyte + R"("})");
             }
             session->send_text(R"({"type":"segment","text":"fim"})");
             int paused = 0;
             for (;;) {
                 auto event = next_event(*conn);
                 ASSERT_TRUE(event);
                 if (is_segment(event, "fim")) break;
                 paused += std::holds_alternative<evento::Paused>(*event) ? 1 : 0;
             }
             EXPECT_EQ(paused, kRepeats) << "every pause still reaches the transcription";
             EXPECT_LT(capture.text().size(), 2 * kRoomLogBurst * 1000) << "60 MB sent, a few KB logged";
         }},
        {"a server that accepts TCP and never upgrades: the opening ends within its time-out",
         [&] {
             SilentListener silent;
             auto started = std::chrono::steady_clock::now();
             auto conn = connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/sala");
             ASSERT_FALSE(conn);
             EXPECT_EQ(conn.error(), SttError::Connect);
             EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * kConnectTimeout + 5s);
         }},
        {"a room that keeps ready back past the attempt's time-out: the attempt fails",
         [&] {
             auto late = WsReply::room(16000);
             late.ready_delay = 4 * kConnectTimeout;  // within the ready wait's own 5 s, past the attempt's
             room.route_room("/tarde", "t", late);
             auto conn = connect(address("/tarde"));
             ASSERT_FALSE(conn);
             EXPECT_EQ(conn.error(), SttError::Handshake);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
}  // namespace zub::live
