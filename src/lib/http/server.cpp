#include "lib/http/server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zub::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ServerError server_error_of(const boost::system::error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
        ec == asio::error::not_connected)
        return ServerError::closed;
    if (ec == beast::error::timeout) return ServerError::timed_out;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow)
        return ServerError::too_large;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return ServerError::malformed;
    return ServerError::failed;
}

// What Beast would refuse with an exception or write wrongly: a status that is not three digits,
// a body on an answer that has none, a content type that is no header value (CR or LF would
// split the header), a version the status line cannot hold.
bool sendable(const ServerResponse& r) {
    if (r.status < 100 || r.status > 999) return false;
    if ((r.status / 100 == 1 || r.status == 204 || r.status == 304) && !r.body.empty()) return false;
    for (unsigned char c : r.content_type)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return r.version <= 99;  // the status line has room for one digit either side of the dot
}

}  // namespace

struct ServerConnection::Impl {
    explicit Impl(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;  ///< what came after the last request (a pipelined one)
};

ServerConnection::ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&&) noexcept = default;
ServerConnection::~ServerConnection() = default;

asio::awaitable<std::expected<ServerRequest, ServerError>> ServerConnection::read(RequestLimits limits) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(limits.body_bytes);
    impl_->stream.expires_never();
    auto [error, bytes] = co_await bhttp::async_read(impl_->stream, impl_->buffer, parser, use_tuple);
    if (error) co_return std::unexpected(server_error_of(error));
    const auto& request = parser.get();
    ServerRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    out.version = request.version();
    out.keep_alive = request.keep_alive();
    co_return out;
}

asio::awaitable<std::expected<void, ServerError>> ServerConnection::write(ServerResponse r,
                                                                          std::chrono::steady_clock::duration timeout) {
    if (!sendable(r)) co_return std::unexpected(ServerError::malformed);
    bhttp::response<bhttp::string_body> response;
    response.version(r.version);
    response.result(r.status);
    if (!r.content_type.empty()) response.set(bhttp::field::content_type, r.content_type);
    response.body() = std::string(r.body);
    response.keep_alive(r.keep_alive);
    response.prepare_payload();
    impl_->stream.expires_after(timeout);
    auto [error, written] = co_await bhttp::async_write(impl_->stream, response, use_tuple);
    if (error) co_return std::unexpected(server_error_of(error));
    co_return std::expected<void, ServerError>{};
}

void ServerConnection::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->stream.socket().close(ignored);
}

struct LoopbackListener::Impl {
    explicit Impl(asio::io_context& io) : v4(io), v6(io) {}
    tcp::acceptor v4;
    tcp::acceptor v6;  ///< open only where the machine has an IPv6 loopback

    void close() {
        boost::system::error_code ignored;
        v4.close(ignored);
        v6.close(ignored);
    }
};

namespace {

// How many ports to try when the one the system gives on 127.0.0.1 is taken on ::1.
constexpr int kPortAttempts = 8;

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// The machine has no IPv6 loopback (no ::1, or no IPv6 at all): 127.0.0.1 alone is all there is.
bool no_ipv6_loopback(const boost::system::error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available ||
           ec == boost::system::errc::protocol_not_supported;
}

}  // namespace

LoopbackListener::LoopbackListener(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

// Browsers may look "localhost" up as ::1 first. A port held on 127.0.0.1 alone leaves the same
// port on ::1 to any local process, which would then receive the redirect; so the port is held on
// both, and a port already taken on ::1 is given back for another.
std::expected<void, std::string> LoopbackListener::open() {
    boost::system::error_code ec;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        ec = listen_on(impl_->v4, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (ec) return std::unexpected(ec.message());
        ec = listen_on(impl_->v6, tcp::endpoint(asio::ip::address_v6::loopback(), port()));
        if (!ec || no_ipv6_loopback(ec)) return {};
        impl_->close();
    }
    return std::unexpected(ec.message());
}

std::uint16_t LoopbackListener::port() const {
    if (!impl_) return 0;
    boost::system::error_code ec;
    auto endpoint = impl_->v4.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<std::expected<ServerConnection, std::string>> LoopbackListener::accept() {
    if (!impl_->v6.is_open()) {
        auto [error, socket] = co_await impl_->v4.async_accept(use_tuple);
        if (error) co_return std::unexpected(error.message());
        co_return ServerConnection(std::make_unique<ServerConnection::Impl>(std::move(socket)));
    }
    for (;;) {
        // Wait until either socket has a connection waiting; a wait that loses the race is
        // cancelled without taking anything, so no connection is lost.
        auto [order, v4_error, v6_error] = co_await asio::experimental::make_parallel_group(
                                               impl_->v4.async_wait(tcp::acceptor::wait_read, asio::deferred),
                                               impl_->v6.async_wait(tcp::acceptor::wait_read, asio::deferred))
                                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        tcp::acceptor* ready = order[0] == 1 ? &impl_->v6 : &impl_->v4;
        auto error = order[0] == 1 ? v6_error : v4_error;
        if (error) co_return std::unexpected(error.message());
        boost::system::error_code ec;
        tcp::socket socket = ready->accept(ec);
        // The peer may have gone between the wake-up and the accept: wait again.
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
            continue;
        if (ec) co_return std::unexpected(ec.message());
        co_return ServerConnection(std::make_unique<ServerConnection::Impl>(std::move(socket)));
    }
}

void LoopbackListener::close() {
    if (!impl_) return;
    impl_->close();
}

}  // namespace zub::http
