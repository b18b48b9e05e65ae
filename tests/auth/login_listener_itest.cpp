/*
 * Talks to the loopback listener over real sockets and checks which requests end its wait for the
 * sign-in redirect. The fixture's start binds a server, keeps its port and stopper and moves it
 * into a thread that serves it; Client sends requests, and outcome collects what the thread
 * returned. A request ends the wait when it carries the expected state together with a code or an
 * error. One start pairs with one outcome, since the future can be read once. The page and the
 * query reader are tested directly, without a socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "auth/login_listener.hpp"
#include "lib/log.hpp"
#include "support/fake_identity.hpp"

namespace zub::auth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kState = "st4te-SECRET";

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// A browser-like client over a real socket.
class Client {
public:
    explicit Client(std::uint16_t port, asio::ip::address address = asio::ip::address_v4::loopback()) : socket_(io_) {
        socket_.connect({address, port});
    }

    // Sends one request and reads one answer (the body by Content-Length).
    Answer ask(std::string_view target, bool keep_alive = false) {
        std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
        asio::write(socket_, asio::buffer(request));
        // read_until may take in bytes beyond the blank line. They stay in buffer_ and are the
        // beginning of the body, so the code below uses them before it reads more.
        asio::read_until(socket_, buffer_, "\r\n\r\n");
        std::string all(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
        auto end = all.find("\r\n\r\n") + 4;
        Answer answer;
        answer.head = all.substr(0, end);
        buffer_.consume(end);
        // The status follows the nine characters of the protocol version and its space: from
        // HTTP/1.1 204 the cut at 9 gives 204.
        answer.status = std::stoi(answer.head.substr(9, 3));
        std::size_t length = 0;
        // find is case-sensitive while header names are not, so both spellings are tried; each is
        // 16 characters with its colon and space. With neither present, as may be for a 204, which
        // has no body, length stays 0.
        if (auto at = answer.head.find("content-length: "); at != std::string::npos)
            length = std::stoul(answer.head.substr(at + 16));
        if (auto at = answer.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(answer.head.substr(at + 16));
        // Reads just the missing part: with a length of 500 and 120 bytes already buffered, 380
        // more. Asking for more would block on a connection that is kept alive.
        if (buffer_.size() < length) asio::read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()));
        answer.body.assign(asio::buffers_begin(buffer_.data()),
                           asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
        // Leaves the buffer at the start of the next answer, which a second ask on the same
        // connection depends on.
        buffer_.consume(length);
        return answer;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    asio::streambuf buffer_;
};

class Listener : public ::testing::Test {
protected:
    void start() {
        auto server = LoopbackServer::bind();
        ASSERT_TRUE(server) << server.error();
        port = server->port();
        // Taken while the server is still here; the thread below gets it by move.
        stop = server->stopper();
        ASSERT_NE(port, 0);
        // launch::async gives a real thread at once; a deferred task would not serve until someone
        // waited for the result. The lambda is mutable because it moves the server out of its
        // capture.
        result = std::async(std::launch::async,
                            [s = std::move(*server)]() mutable { return serve_login_callback(std::move(s), kState); });
    }
    // A test that fails half-way must not leave the listener (and the future's destructor) waiting.
    void TearDown() override { stop(); }
    // With the default it is a plain poll. A test that expects the wait to go on passes 50ms, to
    // give a wrong end time to show itself.
    bool finished(std::chrono::milliseconds wait = 0ms) { return result.wait_for(wait) == std::future_status::ready; }
    AuthResult<LoginCallback> outcome() {
        if (!finished(10s)) {
            ADD_FAILURE() << "the listener did not finish";
            std::abort();  // the listener thread would block the test for ever
        }
        return result.get();
    }

    std::uint16_t port = 0;
    LoopbackServer::Stop stop;
    std::future<AuthResult<LoginCallback>> result;
};

TEST_F(Listener, a_redirect_with_code_and_state_gets_the_page_and_ends_the_wait) {
    struct Case {
        std::string query;
        std::string code;
    };
    // The order of the parameters does not matter, a plus and %20 both decode to a space, the last
    // of two codes wins, and %zz, which is no valid escape, is kept as it stands.
    const Case cases[] = {
        {"code=abc&state=" + std::string(kState), "abc"},
        {"state=" + std::string(kState) + "&code=a%20b", "a b"},
        {"code=a+b&state=" + std::string(kState), "a b"},
        {"code=1&code=2&state=" + std::string(kState) + "&session_state=x", "2"},
        {"code=%zz&state=" + std::string(kState), "%zz"},
    };
    for (const auto& c : cases) {
        start();
        auto answer = Client(port).ask("/?" + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << answer.head;
        EXPECT_NE(answer.body.find("Login concluído"), std::string::npos);
        auto callback = outcome();
        ASSERT_TRUE(callback) << c.query;
        EXPECT_EQ(*callback, (LoginCallback{c.code, std::string(kState)}));
    }
}

// Any local process can reach the port: a redirect with another state neither ends nor
// cancels the sign-in.
TEST_F(Listener, a_redirect_with_another_state_gets_204_and_the_wait_goes_on) {
    start();
    // The state with an x appended shows that the whole value is compared and not a prefix, and an
    // error needs the state just as a code does.
    for (const std::string& target :
         std::vector<std::string>{"/callback?code=c&state=other", "/?code=c&state=" + std::string(kState) + "x",
                                  "/?error=access_denied&state=forged", "/?code=c&state=", "/?error=access_denied",
                                  "/?error=access_denied&error_description=cancelled"}) {
        EXPECT_EQ(Client(port).ask(target).status, 204) << target;
        EXPECT_FALSE(finished(50ms)) << target;
    }
    Client(port).ask("/?code=c&state=" + std::string(kState));
    auto callback = outcome();
    ASSERT_TRUE(callback);
    EXPECT_EQ(*callback, (LoginCallback{"c", std::string(kState)}));
}

TEST_F(Listener, requests_without_the_redirect_get_204_and_the_wait_goes_on) {
    start();
    for (std::string_view target : {"/favicon.ico", "/?foo=bar", "/?", "/?code=only", "/?state=only"}) {
        EXPECT_EQ(Client(port).ask(target).status, 204) << target;
        EXPECT_FALSE(finished(50ms)) << target;
    }
    Client(port).ask("/?code=c&state=" + std::string(kState));
    EXPECT_TRUE(outcome());
}

TEST_F(Listener, keeps_a_connection_alive_across_204_answers) {
    start();
    Client client(port);
    EXPECT_EQ(client.ask("/favicon.ico", true).status, 204);
    EXPECT_EQ(client.ask("/?code=c&state=" + std::string(kState), true).status, 200);
    EXPECT_TRUE(outcome());
}

TEST_F(Listener, an_idle_pre_connection_does_not_hold_up_the_redirect) {
    start();
    Client idle(port);  // connected, sends nothing (as browsers do)
    Client idle_too(port);
    // Lets the listener accept the idle connections first; otherwise the redirect might be served
    // before they could get in its way.
    std::this_thread::sleep_for(50ms);
    auto answer = Client(port).ask("/?code=c&state=" + std::string(kState));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(outcome());
}

TEST_F(Listener, a_crowd_of_idle_connections_cannot_lock_the_redirect_out) {
    start();
    // The clients stay open until the vector goes out of scope, after the redirect has been
    // served. They sit behind pointers because an io_context cannot be moved.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<Client>(port));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Client(port).ask("/?code=c&state=" + std::string(kState)).status, 200);
    EXPECT_TRUE(outcome());
}

TEST_F(Listener, an_error_redirect_with_our_state_gets_the_page_and_is_denied) {
    // In the second query error is present but empty and a code comes along too: the presence of
    // error decides, not its text. The browser gets the success page even so; the refusal shows in
    // the callback result.
    for (const std::string& query : std::vector<std::string>{
             "error=access_denied&error_description=The+user+cancelled&state=" + std::string(kState),
             "error=&code=c&state=" + std::string(kState)}) {
        start();
        auto answer = Client(port).ask("/?" + query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("Login concluído"), std::string::npos);
        auto callback = outcome();
        ASSERT_FALSE(callback);
        EXPECT_EQ(callback.error().kind, AuthError::Kind::Denied);
    }
}

TEST_F(Listener, an_error_redirect_with_another_state_is_ignored) {
    start();
    EXPECT_EQ(Client(port).ask("/?error=access_denied&state=forged").status, 204);
    EXPECT_FALSE(finished(50ms));
    Client(port).ask("/?code=c&state=" + std::string(kState));
    auto callback = outcome();
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->code, "c");
}

// The redirect names localhost, which a browser may take for ::1: the port is held there too, so
// no other local process can bind it and receive the redirect.
TEST_F(Listener, holds_its_port_on_the_ipv6_loopback_too) {
    if (!test::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    start();
    asio::io_context io;
    tcp::acceptor squatter(io);
    boost::system::error_code ec;
    squatter.open(tcp::v6(), ec);
    ASSERT_FALSE(ec);
    // Limits the squatter to IPv6, so that address_in_use comes from the listener's hold on ::1
    // and not from its IPv4 socket.
    squatter.set_option(asio::ip::v6_only(true));
    squatter.bind({asio::ip::address_v6::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);

    EXPECT_EQ(Client(port, asio::ip::address_v6::loopback()).ask("/favicon.ico").status, 204);
    auto answer = Client(port, asio::ip::address_v6::loopback()).ask("/?code=c&state=" + std::string(kState));
    EXPECT_EQ(answer.status, 200);
    auto callback = outcome();
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->code, "c");
    // And both close with the wait.
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v6::loopback(), port}, ec);
    EXPECT_TRUE(ec);
}

TEST_F(Listener, the_port_closes_when_the_wait_ends) {
    start();
    Client(port).ask("/?code=c&state=" + std::string(kState));
    ASSERT_TRUE(outcome());
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec);
}

TEST_F(Listener, a_stopper_ends_the_wait_from_another_thread) {
    start();
    Client idle(port);
    EXPECT_FALSE(finished(50ms));
    stop();
    auto callback = outcome();
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().kind, AuthError::Kind::Callback);
    stop();  // after the end: nothing happens
}

TEST_F(Listener, never_logs_the_code_or_the_state) {
    log::Capture capture;
    start();
    // The forged state carries the marker as well, so the search also covers what is logged about
    // a request that is turned away.
    Client(port).ask("/?error=x&state=forged-SECRET");
    Client(port).ask("/?code=code-SECRET&state=" + std::string(kState));
    ASSERT_TRUE(outcome());
    EXPECT_EQ(capture.text().find("SECRET"), std::string::npos) << capture.text();
}

TEST(CallbackPage, is_a_self_contained_utf8_page_in_portuguese_with_an_english_switch) {
    auto page = login_callback_page(kCallbackContentType);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    for (std::string_view piece : {"<html lang=\"pt-BR\">", "<title>ZUB</title>", "Login concluído",
                                   "Pode fechar esta janela e voltar ao ZUB Desktop.", "You're signed in",
                                   "You can close this window and go back to ZUB Desktop.", "alt=\"Orvane\"",
                                   "data:image/png;base64,", "prefers-reduced-motion"})
        EXPECT_NE(page->body.find(piece), std::string_view::npos) << piece;
    // Nothing loads from elsewhere: the listener is gone once the page is shown.
    for (std::string_view load : {"src=\"http", "href=", "url(", "@import"})
        EXPECT_EQ(page->body.find(load), std::string_view::npos) << load;
    // A line break in the content type would begin a header of its own in the response, so no page
    // is made for it.
    EXPECT_FALSE(login_callback_page("text/html\r\nX-Injected: 1"));
}

TEST(CallbackQuery, reads_code_state_and_error_from_the_query) {
    EXPECT_FALSE(read_callback_query("/favicon.ico"));
    // A key without a value reads as present and empty, and a later key replaces an earlier one:
    // code is first a%2Bb, then the bare code at the end, so the result is empty text. The escaped
    // bytes C3 A9 join into one accented letter.
    auto q = read_callback_query("/p?x=1&error&code=a%2Bb&state=s%C3%A9&code");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->error, "");
    EXPECT_EQ(q->code, "");
    EXPECT_EQ(q->state, "sé");
}

}  // namespace
}  // namespace zub::auth
