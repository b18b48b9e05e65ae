#pragma once
// The server side of plain HTTP/1.x on a loopback port, for the rare place where the app itself
// answers a browser. A LoopbackListener accepts connections on 127.0.0.1 (and on ::1 at the same
// port where the machine has an IPv6 loopback); a ServerConnection
// reads one request at a time (header and body within limits) and writes one answer at a time.
// Everything runs on the io_context the listener was made with, one thread. The HTTP parsing and
// writing are compiled here once, so callers include neither Beast nor Asio's sockets.
//
//   http::LoopbackListener listener(io);
//   if (auto opened = listener.open(); !opened) ...;            // the system's text
//   auto conn = co_await listener.accept();
//   auto request = co_await conn->read({.header_bytes = 16 * 1024, .body_bytes = 64 * 1024});
//   co_await conn->write({.status = 200, .content_type = "text/plain", .body = "ok", .keep_alive = request->keep_alive,
//                         .version = request->version}, 10s);
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zub::http {

/// Why a read or a write on a ServerConnection ended without its result.
enum class ServerError {
    closed,     ///< the peer closed the connection, or `close` was called
    too_large,  ///< the request's header or body passed its limit
    malformed,  ///< the bytes are not an HTTP request, or the answer cannot be sent as given
    timed_out,  ///< the answer had not gone out when its time-out ran out
    failed,     ///< any other transport failure
};

/// Bounds on one request: the request line and headers together, and the body.
struct RequestLimits {
    std::uint32_t header_bytes = 16 * 1024;
    std::uint64_t body_bytes = 64 * 1024;
};

/// One request as read. The body is read (within its limit) and dropped: no caller needs it.
struct ServerRequest {
    std::string method;
    std::string target;
    unsigned version = 11;    ///< 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keep_alive = false;  ///< whether the client may send another request on the connection
};

/// One answer, sent with its Content-Length. A 1xx, 204 or 304 answer has no body (else malformed).
struct ServerResponse {
    unsigned status = 200;
    std::string_view content_type;  ///< no Content-Type header when empty
    std::string_view body;
    bool keep_alive = false;  ///< false sends "Connection: close" (HTTP/1.1)
    unsigned version = 11;    ///< the request's
};

/// One accepted connection. Use it from the listener's io_context thread only.
class ServerConnection {
public:
    ServerConnection(ServerConnection&&) noexcept;
    ServerConnection& operator=(ServerConnection&&) noexcept;
    ~ServerConnection();

    /// Reads the next request, waiting as long as it takes (no time-out). A request over a limit,
    /// or bytes that are no request, leave the connection unusable: close it.
    boost::asio::awaitable<std::expected<ServerRequest, ServerError>> read(RequestLimits limits);
    /// Writes one answer; fails with timed_out when it has not all gone out within `timeout`.
    boost::asio::awaitable<std::expected<void, ServerError>> write(ServerResponse response,
                                                                   std::chrono::steady_clock::duration timeout);
    /// Closes the socket; a read or write under way ends with `closed`. Harmless when closed.
    void close();

private:
    friend class LoopbackListener;
    struct Impl;
    explicit ServerConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// A listening port on the loopback: 127.0.0.1 with an ephemeral port, and the same port on ::1
/// where the machine has an IPv6 loopback, so that "localhost" reaches it whichever address a
/// client picks. Closes when destroyed.
class LoopbackListener {
public:
    /// Not yet listening; `open` binds it. Its operations run on `io`.
    explicit LoopbackListener(boost::asio::io_context& io);
    LoopbackListener(LoopbackListener&&) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) noexcept;
    ~LoopbackListener();

    /// Binds 127.0.0.1:0, then [::1] at the same port, and listens on both; a port that is taken
    /// on ::1 is given back and another one tried (a few times). A machine without an IPv6
    /// loopback gets 127.0.0.1 alone. Fails with the system's error text.
    std::expected<void, std::string> open();
    /// The port it listens on; 0 when not listening.
    std::uint16_t port() const;
    /// The next connection on either address, or the system's error text when accepting failed
    /// (for one, the listener was closed).
    boost::asio::awaitable<std::expected<ServerConnection, std::string>> accept();
    /// Stops listening: the port closes, an `accept` under way fails. Harmless when closed.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zub::http
