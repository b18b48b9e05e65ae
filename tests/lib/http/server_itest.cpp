// The loopback HTTP server primitive against a plain client socket on 127.0.0.1.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/server.hpp"
#include "support/co_run.hpp"

namespace zub::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::co_run;

// The listener's io_context on a thread of its own; the test drives it with co_run.
class Server {
public:
    // The guard counts as work, so run() does not return while nothing is queued. EXPECT is used
    // because gtest's ASSERT macros return from the function, which a constructor does not allow.
    Server() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        auto opened = listener.open();
        EXPECT_TRUE(opened) << opened.error();
    }
    // The thread has to be joined before the members go: it still runs io_, and destroying a
    // joinable std::thread ends the program. stop() makes run() return even when an operation is
    // still pending.
    ~Server() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    auto ex() { return io_.get_executor(); }
    ServerConnection accept() {
        // co_run needs a result with a default value, which a connection has not.
        auto connection = co_run(ex(), [](LoopbackListener& l) -> asio::awaitable<std::optional<ServerConnection>> {
            auto accepted = co_await l.accept();
            // The optional has no room for an error text, so a failed accept leaves the coroutine
            // as an exception.
            if (!accepted) throw std::runtime_error(accepted.error());
            co_return std::move(*accepted);
        }(listener));
        return std::move(*connection);
    }

    // Declared first because the listener, the guard and the thread are all built from it. Members
    // are destroyed in reverse order, so it also outlives them.
    asio::io_context io_;
    LoopbackListener listener{io_};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    // Declared last, so the guard already holds the context open when run() starts.
    std::thread thread_;
};

// A blocking client socket connected to the server's port.
struct Client {
    // The kernel completes the connection from the listen queue, so a test can connect here and
    // call accept() afterwards on the same thread.
    explicit Client(std::uint16_t port) : socket(io) { socket.connect({asio::ip::address_v4::loopback(), port}); }
    void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
    // Everything until the server closes the connection.
    std::string read_all() {
        std::string out;
        boost::system::error_code ec;
        // The error code takes the end of stream, which is how this read normally finishes.
        // Without it the call would throw and the bytes already read would be lost.
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }
    // Has to stand before the socket, which is constructed from it.
    asio::io_context io;
    tcp::socket socket;
};

// Runs one read on the server's executor and hands back its result. Calling it again with the same
// connection reads the next request.
std::expected<ServerRequest, ServerError> read_one(Server& server, ServerConnection& connection,
                                                   RequestLimits limits = {}) {
    return co_run(server.ex(), connection.read(limits));
}

TEST(HttpServer, reads_requests_in_turn_with_their_version_and_keep_alive) {
    struct Case {
        std::string request;
        std::string method;
        std::string target;
        // Ten times the major version plus the minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
        unsigned version;
        bool keep_alive;
    };
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to
    // keep it. The cases cover the default and the override for both versions, then a body with a
    // declared length and a chunked one.
    const Case cases[] = {
        {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b=c", 11, true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", 11, false},
        {"GET /old HTTP/1.0\r\n\r\n", "GET", "/old", 10, false},
        {"HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HEAD", "/x", 10, true},
        {"POST /form HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/form", 11, true},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST", "/c", 11, true},
    };
    Server server;
    Client client(server.listener.port());
    // All of them in one write: what comes after a request waits for the next read.
    std::string all;
    for (const auto& c : cases) all += c.request;
    // A few hundred bytes fit into the socket buffers, so this blocking write returns although no
    // one reads yet.
    client.send(all);
    auto connection = server.accept();
    for (const auto& c : cases) {
        // The bodies are not compared, but they must be consumed: if "hello" stayed behind, the
        // next request would begin with it and its method would not match.
        auto request = read_one(server, connection);
        ASSERT_TRUE(request) << c.request;
        EXPECT_EQ(request->method, c.method) << c.request;
        EXPECT_EQ(request->target, c.target) << c.request;
        EXPECT_EQ(request->version, c.version) << c.request;
        EXPECT_EQ(request->keep_alive, c.keep_alive) << c.request;
    }
    // The stream now ends between two requests, which reads as closed. An end inside a header is
    // malformed, as the next test shows.
    client.socket.shutdown(tcp::socket::shutdown_send);
    auto end = read_one(server, connection);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), ServerError::closed);
}

TEST(HttpServer, a_request_over_a_limit_or_not_http_ends_the_read_with_its_reason) {
    const RequestLimits limits{.header_bytes = 1024, .body_bytes = 100};
    struct Case {
        std::string name;
        std::string bytes;
        ServerError error;
    };
    // The limits are 1024 header bytes and 100 body bytes. The declared length of 101 is one too
    // many and is refused although no body byte is sent. The chunked request declares no total,
    // and its single chunk of hex 80, or 128 bytes, goes over.
    const Case cases[] = {
        {"header over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
         ServerError::too_large},
        {"request line over the limit", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", ServerError::too_large},
        {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", ServerError::too_large},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'b') + "\r\n0\r\n\r\n",
         ServerError::too_large},
        {"not http", "\x16\x03\x01\x02\xfc\x03\x03\r\n\r\n", ServerError::malformed},
        {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", ServerError::malformed},
        {"closed in the middle of the header", "GET / HTTP/1.1\r\nHost:", ServerError::malformed},
        {"closed before a request", "", ServerError::closed},
    };
    Server server;
    for (const auto& c : cases) {
        // Each case has its own connection, so bytes left over from a refused request cannot reach
        // the next one.
        Client client(server.listener.port());
        if (!c.bytes.empty()) client.send(c.bytes);
        // Ends the client's sending side, so the cut-off cases meet the end of the stream rather
        // than a connection that might still deliver more.
        client.socket.shutdown(tcp::socket::shutdown_send);
        auto connection = server.accept();
        auto request = read_one(server, connection, limits);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error(), c.error) << c.name;
    }
}

TEST(HttpServer, writes_answers_with_the_requests_version_and_connection_header) {
    struct Case {
        ServerResponse response;
        std::string status_line;
        // Whole header lines with their line ends, so a longer value does not match. The absent
        // list holds bare names, so a header with any value fails.
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::string body;
    };
    // The Connection header appears only where the answer departs from its version's default:
    // close under 1.1, keep-alive under 1.0. An empty content type leaves that header out. The
    // length counts bytes, not characters: "<p>é</p>" is 3 + 2 + 4 = 9 in UTF-8.
    const Case cases[] = {
        {{.status = 200, .content_type = "text/plain", .body = "ok", .keep_alive = false, .version = 11},
         "HTTP/1.1 200 OK\r\n",
         {"Content-Type: text/plain\r\n", "Content-Length: 2\r\n", "Connection: close\r\n"},
         {},
         "ok"},
        {{.status = 204, .content_type = "", .body = "", .keep_alive = true, .version = 11},
         "HTTP/1.1 204 No Content\r\n",
         {},
         {"Content-Type", "Connection"},
         ""},
        {{.status = 200,
          .content_type = "text/html; charset=utf-8",
          .body = "<p>é</p>",
          .keep_alive = true,
          .version = 10},
         "HTTP/1.0 200 OK\r\n",
         {"Content-Type: text/html; charset=utf-8\r\n", "Content-Length: 9\r\n", "Connection: keep-alive\r\n"},
         {},
         "<p>é</p>"},
    };
    Server server;
    for (const auto& c : cases) {
        Client client(server.listener.port());
        auto connection = server.accept();
        auto written = co_run(server.ex(), connection.write(c.response, 5s));
        EXPECT_TRUE(written) << c.status_line;
        // read_all() returns only when the connection ends, so the keep-alive answers need this
        // close too. The coroutine makes it happen on the server's executor.
        co_run(server.ex(), [](ServerConnection& conn) -> asio::awaitable<void> {
            conn.close();
            co_return;
        }(connection));
        std::string answer = client.read_all();
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        for (const auto& p : c.present) EXPECT_NE(answer.find(p), std::string::npos) << p << "\n" << answer;
        for (const auto& a : c.absent) EXPECT_EQ(answer.find(a), std::string::npos) << a << "\n" << answer;
        auto head_end = answer.find("\r\n\r\n");
        // Needed before the substr below: npos + 4 wraps round to 3 and would compare the wrong
        // piece of the answer.
        ASSERT_NE(head_end, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(head_end + 4), c.body);
    }
}

// Beast throws on some of these and would split the header on another: none may leave a byte.
TEST(HttpServer, an_answer_that_cannot_be_sent_as_given_is_refused_and_nothing_goes_out) {
    // A 204 or 304 answer carries no body, the line break in the content type would start a second
    // header, and a status has three digits, which 1000 and 42 do not.
    const ServerResponse cases[] = {
        {.status = 204, .content_type = "", .body = "x", .keep_alive = false, .version = 11},
        {.status = 304, .content_type = "text/plain", .body = "x", .keep_alive = false, .version = 11},
        {.status = 200,
         .content_type = "text/plain\r\nSet-Cookie: a=b",
         .body = "x",
         .keep_alive = false,
         .version = 11},
        {.status = 1000, .content_type = "", .body = "", .keep_alive = false, .version = 11},
        {.status = 42, .content_type = "", .body = "", .keep_alive = false, .version = 11},
    };
    Server server;
    for (const auto& response : cases) {
        Client client(server.listener.port());
        std::optional<ServerConnection> connection(server.accept());
        auto written = co_run(server.ex(), connection->write(response, 5s));
        ASSERT_FALSE(written) << response.status << " " << response.content_type;
        EXPECT_EQ(written.error(), ServerError::malformed);
        co_run(server.ex(), [](ServerConnection& conn) -> asio::awaitable<void> {
            conn.close();
            co_return;
        }(*connection));
        // The close has ended the stream, so an empty result means that not even part of a status
        // line was sent.
        EXPECT_EQ(client.read_all(), "") << response.status;
    }
}

// The peer never reads: the answer cannot all go out, whatever the machine's speed, and the
// write ends when its time-out runs out instead of waiting for ever.
TEST(HttpServer, an_answer_the_peer_does_not_take_ends_with_the_write_time_out) {
    Server server;
    // Stays open and unread until the test ends. If it hung up, the write could fail for that
    // reason instead of running into its 200 ms.
    Client client(server.listener.port());
    auto connection = server.accept();
    const std::string body(64 * 1024 * 1024, 'z');  // far beyond both sockets' buffers
    ServerResponse response{
        .status = 200, .content_type = "text/plain", .body = body, .keep_alive = false, .version = 11};
    auto written = co_run(server.ex(), connection.write(response, 200ms));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ServerError::timed_out);
}

TEST(HttpServer, closing_ends_a_read_or_an_accept_under_way) {
    Server server;
    Client client(server.listener.port());  // connected, sends nothing
    auto connection = server.accept();
    auto read = co_run(
        server.ex(),
        [](asio::io_context& io, ServerConnection& conn) -> asio::awaitable<std::expected<ServerRequest, ServerError>> {
            // post() never runs its handler inline, and a single thread runs this context. The
            // close therefore waits in the queue until the coroutine suspends in the read below.
            asio::post(io, [&conn] { conn.close(); });  // runs once the read waits
            co_return co_await conn.read({});
        }(server.io_, connection));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ServerError::closed);

    // Kept before the close, because port() answers 0 afterwards and the last check needs the old
    // number.
    const auto port = server.listener.port();
    ASSERT_NE(port, 0);
    auto accept_failed =
        co_run(server.ex(), [](asio::io_context& io, LoopbackListener& listener) -> asio::awaitable<bool> {
            asio::post(io, [&listener] { listener.close(); });
            // Only a bool leaves the coroutine, since a connection has no default value for
            // co_run.
            co_return !(co_await listener.accept());
        }(server.io_, server.listener));
    EXPECT_TRUE(accept_failed);
    EXPECT_EQ(server.listener.port(), 0);
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // A refused connection is the wanted outcome, so this uses the overload with an error code.
    // Client's constructor would throw here.
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec) << "the port still accepts";
}

}  // namespace
}  // namespace zub::http
