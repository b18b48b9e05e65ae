// The WebSocket client against real sockets on 127.0.0.1: the fake backend's WebSocket route
// (plain ws, loopback only) and a TLS server whose CA the test makes itself.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/ws/client.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/test_pki.hpp"

namespace zub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeBackend;
using test::WsReply;

class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor ex() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

ws::Options loopback_options() {
    ws::Options o;
    o.allow_loopback_plain = true;
    o.connect_timeout = 5s;
    o.idle_timeout = 5s;
    return o;
}

std::string ws_url(const FakeBackend& backend, const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(backend.port()) + path;
}

TEST(WsClient, exchanges_text_binary_and_the_peers_close_reason) {
    Runtime rt;
    FakeBackend backend;
    backend.route_ws("/echo", [](const test::FakeRequest&) { return WsReply{}; });
    auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), ws_url(backend, "/echo?x=1"), loopback_options()));
    ASSERT_TRUE(conn) << conn.error().detail;
    auto session = backend.next_ws_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->request().query, "x=1");

    std::string bytes = "\x01\x00\xff\x7f";
    ASSERT_TRUE(test::co_run(rt.ex(), conn->writer.send_text("olá")));
    ASSERT_TRUE(test::co_run(rt.ex(), conn->writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())))));
    ASSERT_TRUE(session->wait_frames(2));
    auto frames = session->frames();
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(frames[0].data, "olá");
    EXPECT_TRUE(frames[1].binary);
    EXPECT_EQ(frames[1].data, bytes);

    session->send_text(R"({"type":"x"})");
    session->send_binary("ab");
    session->close("acabou");
    auto f1 = test::co_run(rt.ex(), conn->reader.read());
    auto f2 = test::co_run(rt.ex(), conn->reader.read());
    auto f3 = test::co_run(rt.ex(), conn->reader.read());
    auto f4 = test::co_run(rt.ex(), conn->reader.read());
    ASSERT_TRUE(f1 && f2 && f3);
    EXPECT_EQ(f1->kind, ws::Frame::Kind::text);
    EXPECT_EQ(f1->data, R"({"type":"x"})");
    EXPECT_EQ(f2->kind, ws::Frame::Kind::binary);
    EXPECT_EQ(f3->kind, ws::Frame::Kind::close);
    EXPECT_EQ(f3->data, "acabou");
    ASSERT_FALSE(f4);
    EXPECT_EQ(f4.error(), ws::StreamError::closed);
}

TEST(WsClient, refuses_addresses_it_may_not_open) {
    Runtime rt;
    struct Case {
        const char* name;
        std::string url;
        bool allow_plain;
    };
    const Case cases[] = {
        {"plain ws to loopback without the test setting", "ws://127.0.0.1:1/x", false},
        {"plain ws to another host", "ws://example.com/x", true},
        {"an http address", "http://127.0.0.1:1/x", true},
        {"credentials in the address", "wss://user:pw@example.com/x", true},
        {"not an address", "wss:// bad", true},
    };
    for (const auto& c : cases) {
        auto o = loopback_options();
        o.allow_loopback_plain = c.allow_plain;
        auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), c.url, o));
        ASSERT_FALSE(conn) << c.name;
        EXPECT_EQ(conn.error().error, ws::ConnectError::bad_url) << c.name;
        EXPECT_EQ(conn.error().detail.find("pw"), std::string::npos) << c.name;
    }
}

TEST(WsClient, a_refused_upgrade_is_a_connect_failure) {
    Runtime rt;
    FakeBackend backend;
    backend.route_ws("/room", [](const test::FakeRequest&) { return WsReply::refuse(401); });
    auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), ws_url(backend, "/room"), loopback_options()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error, ws::ConnectError::connect);
}

TEST(WsClient, a_peer_that_stops_answering_times_out_instead_of_hanging) {
    Runtime rt;
    FakeBackend backend;
    backend.route_ws("/silent", [](const test::FakeRequest&) {
        WsReply r;
        r.silent = true;
        return r;
    });
    auto o = loopback_options();
    o.idle_timeout = 300ms;
    auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), ws_url(backend, "/silent"), o));
    ASSERT_TRUE(conn) << conn.error().detail;
    auto start = std::chrono::steady_clock::now();
    auto frame = test::co_run(rt.ex(), conn->reader.read());
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), ws::StreamError::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(WsClient, an_answering_peer_outlives_the_idle_time) {
    Runtime rt;
    FakeBackend backend;
    backend.route_ws("/quiet", [](const test::FakeRequest&) { return WsReply{}; });
    auto o = loopback_options();
    o.idle_timeout = 200ms;
    auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), ws_url(backend, "/quiet"), o));
    ASSERT_TRUE(conn);
    auto session = backend.next_ws_session();
    ASSERT_TRUE(session);
    std::thread later([&] {
        std::this_thread::sleep_for(700ms);  // several idle periods, answered by pongs
        session->send_text("ainda aqui");
    });
    auto frame = test::co_run(rt.ex(), conn->reader.read());
    later.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "ainda aqui");
}

// One TLS WebSocket server on 127.0.0.1 that greets its client and then reads until it goes.
class TlsServer {
public:
    explicit TlsServer(const test::TestCertificate& cert) : ctx_(asio::ssl::context::tls_server) {
        ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
        ctx_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    bool greeted() const { return greeted_; }

private:
    void serve() {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        boost::beast::websocket::stream<boost::beast::ssl_stream<asio::ip::tcp::socket>> ws(std::move(socket), ctx_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        ws.accept(ec);
        if (ec) return;
        ws.text(true);
        ws.write(asio::buffer(std::string("oi")), ec);
        greeted_ = !ec;
        boost::beast::flat_buffer buffer;
        while (!ec) ws.read(buffer, ec);
    }

    asio::io_context io_;
    asio::ssl::context ctx_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<bool> greeted_{false};
    std::thread thread_;
};

TEST(WsClient, wss_is_accepted_with_a_trusted_ca_and_refused_otherwise) {
    Runtime rt;
    test::TestAuthority ca("ZUB Test CA");
    test::TestAuthority stranger("Unknown CA");
    struct Case {
        const char* name;
        test::TestCertificate cert;
        std::string trusted;
        bool accepted;
    };
    const Case cases[] = {
        {"certificate of the trusted CA for 127.0.0.1", ca.issue("room", {"IP:127.0.0.1"}), ca.root_pem(), true},
        {"certificate of an unknown CA", stranger.issue("room", {"IP:127.0.0.1"}), ca.root_pem(), false},
        {"trusted CA, but for another host", ca.issue("room", {"DNS:rooms.example.com"}), ca.root_pem(), false},
        {"no extra root at all", ca.issue("room", {"IP:127.0.0.1"}), "", false},
    };
    for (const auto& c : cases) {
        TlsServer server(c.cert);
        ws::Options o;
        o.connect_timeout = 5s;
        o.extra_roots_pem = c.trusted;
        auto url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/room?token=t";
        auto conn = test::co_run(rt.ex(), ws::connect(rt.ex(), url, o));
        EXPECT_EQ(conn.has_value(), c.accepted) << c.name;
        if (!conn) {
            EXPECT_EQ(conn.error().error, ws::ConnectError::connect) << c.name;
            continue;
        }
        auto frame = test::co_run(rt.ex(), conn->reader.read());
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->data, "oi");
        test::co_run(rt.ex(), conn->writer.close());
    }
}

}  // namespace
}  // namespace zub
