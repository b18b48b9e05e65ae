#include "lib/http/server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
    explicit Impl(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

LoopbackListener::LoopbackListener(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

std::expected<void, std::string> LoopbackListener::open() {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        return std::unexpected(ec.message());
    }
    return {};
}

std::uint16_t LoopbackListener::port() const {
    if (!impl_) return 0;
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<std::expected<ServerConnection, std::string>> LoopbackListener::accept() {
    auto [error, socket] = co_await impl_->acceptor.async_accept(use_tuple);
    if (error) co_return std::unexpected(error.message());
    co_return ServerConnection(std::make_unique<ServerConnection::Impl>(std::move(socket)));
}

void LoopbackListener::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace zub::http
