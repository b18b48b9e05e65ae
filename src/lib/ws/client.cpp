#include "lib/ws/client.hpp"

#include <bit>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/http/url.hpp"

namespace zub::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The stream of one connection. Every operation on it runs on `strand`, so the writer's and the
// reader's tasks may live on any executor (Beast allows one read, one write and one close in
// flight, but not from two threads at once). On an event loop run by one thread the loop itself
// serialises them: `strand` is then that loop's executor, with no strand's queue and lock on the
// way of every handler.
class Stream {
public:
    explicit Stream(asio::any_io_executor s) : strand(std::move(s)) {}

    asio::any_io_executor strand;
    std::shared_ptr<ssl::context> tls_context;  // outlives `tls`
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    bool read_ended = false;

    beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }

    // Whether the caller runs on the stream's own executor (its strand, or its one loop thread).
    bool running_in_this_thread() const {
        if (const auto* st = strand.target<Strand>()) return st->running_in_this_thread();
        if (const auto* io = strand.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
        return false;
    }
};

namespace {

StreamError stream_error_of(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == beast::error::timeout)
        return ec == beast::error::timeout ? StreamError::timed_out : StreamError::closed;
    return StreamError::failed;
}

websocket::stream_base::timeout timeouts_of(const Options& options, std::chrono::steady_clock::duration handshake) {
    // Beast's client suggestion bounds the handshake but sets no idle limit, so a peer that
    // vanishes without a FIN (sleep, Wi-Fi change, a NAT dropping the flow) would leave the
    // reader waiting for ever. With pings at half the idle time, a live peer always answers
    // in time and a dead one fails the stream.
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(handshake);
    t.idle_timeout = options.idle_timeout;
    t.keep_alive_pings = true;
    return t;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::string describe(const boost::system::error_code& ec) {
    return ec.message();
}

struct Target {
    bool secure = false;
    std::string host;  // for resolving, SNI and the certificate check (no brackets)
    std::string port;
    std::string host_header;  // host[:port] as written in the address
    std::string path;         // path and query as written, "/" when empty
};

std::optional<Target> target_of(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    Target t;
    std::string scheme(parsed->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.secure = scheme == "wss";
    t.host = std::string(parsed->host_address());
    if (t.host.empty()) return std::nullopt;
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
    t.host_header = std::string(parsed->encoded_host_and_port());
    t.path = std::string(parsed->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (parsed->has_query()) {
        t.path += "?";
        t.path += std::string(parsed->encoded_query());
    }
    return t;
}

// The coroutines below take everything as parameters (no lambda coroutines): a closure that is
// a temporary of the co_await expression does not reliably outlive the suspension with GCC 12.
template <class Ws>
asio::awaitable<boost::system::error_code> ws_handshake(Ws& ws, const Options& options, const Target& target,
                                                        std::chrono::steady_clock::duration limit) {
    ws.set_option(timeouts_of(options, limit));
    ws.read_message_max(16u << 20);
    auto [e] = co_await ws.async_handshake(target.host_header, target.path, use_tuple);
    // The closing handshake later takes the same limit: it gets the whole time-out again.
    if (!e) ws.set_option(timeouts_of(options, options.connect_timeout));
    co_return e;
}

template <class Ws>
asio::awaitable<boost::system::error_code> ws_write(Ws& ws, bool binary, std::string_view bytes) {
    ws.binary(binary);
    auto [e, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return e;
}

template <class Ws>
asio::awaitable<void> ws_close(Ws& ws) {
    auto [e] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    (void)e;  // the connection is over either way
}

template <class Ws>
asio::awaitable<boost::system::error_code> ws_read(Ws& ws, beast::flat_buffer& buffer, Frame& frame) {
    auto [e, n] = co_await ws.async_read(buffer, use_tuple);
    if (!e) frame.kind = ws.got_text() ? Frame::Kind::text : Frame::Kind::binary;
    if (e == websocket::error::closed) frame.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    co_return e;
}

asio::awaitable<std::expected<void, ConnectFailure>> open_stream(std::shared_ptr<Stream> s, Target target,
                                                                 Options options) {
    using Fail = std::unexpected<ConnectFailure>;
    auto timed_out_or = [](const boost::system::error_code& ec) {
        return ConnectFailure{ec == beast::error::timeout ? ConnectError::timed_out : ConnectError::connect,
                              describe(ec)};
    };
    // One deadline for the whole opening: each step gets what the earlier ones left, so a peer
    // slow at every step still fails within the time-out (not once per step).
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    auto left = [deadline] {
        return std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                             std::chrono::milliseconds(1));
    };
    auto& lowest = s->lowest();
    // Name resolution is bounded by the same limit: the stream's expiry does not reach it.
    auto resolver = std::make_shared<tcp::resolver>(s->strand);
    auto resolve_limit = std::make_shared<asio::steady_timer>(s->strand, options.connect_timeout);
    auto resolve_timed_out = std::make_shared<bool>(false);
    resolve_limit->async_wait([resolver, resolve_timed_out](const boost::system::error_code& ec) {
        if (ec) return;
        *resolve_timed_out = true;
        resolver->cancel();
    });
    auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, use_tuple);
    resolve_limit->cancel();
    if (rec) {
        auto error = *resolve_timed_out ? ConnectError::timed_out : ConnectError::connect;
        co_return Fail(ConnectFailure{error, describe(rec)});
    }
    lowest.expires_after(left());
    auto [cec, endpoint] = co_await lowest.async_connect(endpoints, use_tuple);
    if (cec) co_return Fail(timed_out_or(cec));
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::socket::keep_alive(true), ignored);

    if (s->tls) {
        auto& tls = s->tls->next_layer();
        if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
            co_return Fail(ConnectFailure{ConnectError::connect, "SNI recusado"});
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(target.host));
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) co_return Fail(timed_out_or(hec));
    }

    lowest.expires_never();  // from here on the websocket's own time-outs rule
    boost::system::error_code ec;
    if (s->plain) {
        ec = co_await ws_handshake(*s->plain, options, target, left());
    } else {
        ec = co_await ws_handshake(*s->tls, options, target, left());
    }
    if (ec) co_return Fail(timed_out_or(ec));
    co_return std::expected<void, ConnectFailure>{};
}

}  // namespace

Connected Connected::from(std::shared_ptr<Stream> stream) {
    return Connected{Writer(stream), Reader(stream)};
}

asio::awaitable<std::expected<Connected, ConnectFailure>> connect(asio::any_io_executor ex, std::string url,
                                                                  Options options) {
    using Fail = std::unexpected<ConnectFailure>;
    auto rule = options.allow_loopback_plain ? http::UrlRule::https_or_loopback : http::UrlRule::https_only;
    if (auto refused = http::refuse_ws_url(url, rule)) co_return Fail(ConnectFailure{ConnectError::bad_url, *refused});
    auto target = target_of(url);
    if (!target) co_return Fail(ConnectFailure{ConnectError::bad_url, "endereço inválido"});

    // A loop run by one thread needs no strand: its handlers never run at the same time.
    const bool one_thread = options.one_thread && ex.target<asio::io_context::executor_type>() != nullptr;
    auto s = std::make_shared<Stream>(one_thread ? ex : asio::any_io_executor(asio::make_strand(ex)));
    if (target->secure) {
        s->tls_context = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        s->tls_context->set_default_verify_paths(ec);
        if (!options.extra_roots_pem.empty()) {
            s->tls_context->add_certificate_authority(asio::buffer(options.extra_roots_pem), ec);
            if (ec) co_return Fail(ConnectFailure{ConnectError::connect, "raiz extra ilegível"});
        }
        s->tls = std::make_unique<TlsWs>(s->strand, *s->tls_context);
    } else {
        s->plain = std::make_unique<PlainWs>(s->strand);
    }
    auto opened =
        co_await asio::co_spawn(s->strand, open_stream(s, std::move(*target), std::move(options)), asio::use_awaitable);
    if (!opened) co_return Fail(std::move(opened.error()));
    co_return Connected::from(std::move(s));
}

namespace {
asio::awaitable<std::expected<void, StreamError>> write_on(std::shared_ptr<Stream> s, bool binary,
                                                           std::string_view bytes) {
    // `bytes` belongs to the caller, which waits for this coroutine to finish.
    boost::system::error_code ec;
    if (s->plain) {
        ec = co_await ws_write(*s->plain, binary, bytes);
    } else {
        ec = co_await ws_write(*s->tls, binary, bytes);
    }
    if (ec) co_return std::unexpected(stream_error_of(ec));
    co_return std::expected<void, StreamError>{};
}
asio::awaitable<void> close_on(std::shared_ptr<Stream> s) {
    if (s->plain) {
        co_await ws_close(*s->plain);
    } else {
        co_await ws_close(*s->tls);
    }
}

asio::awaitable<std::expected<Frame, StreamError>> read_on(std::shared_ptr<Stream> s) {
    if (s->read_ended) co_return std::unexpected(StreamError::closed);
    beast::flat_buffer buffer;
    Frame frame;
    boost::system::error_code ec;
    if (s->plain) {
        ec = co_await ws_read(*s->plain, buffer, frame);
    } else {
        ec = co_await ws_read(*s->tls, buffer, frame);
    }
    if (!ec) {
        frame.data = beast::buffers_to_string(buffer.data());
        co_return frame;
    }
    s->read_ended = true;
    if (ec == websocket::error::closed) {
        frame.kind = Frame::Kind::close;
        co_return frame;
    }
    co_return std::unexpected(stream_error_of(ec));
}
}  // namespace

asio::awaitable<std::expected<void, StreamError>> Writer::send_text(std::string_view text) {
    if (!stream_) co_return std::unexpected(StreamError::closed);
    if (stream_->running_in_this_thread()) co_return co_await write_on(stream_, false, text);
    co_return co_await asio::co_spawn(stream_->strand, write_on(stream_, false, text), asio::use_awaitable);
}

asio::awaitable<std::expected<void, StreamError>> Writer::send_binary(std::span<const std::byte> bytes) {
    if (!stream_) co_return std::unexpected(StreamError::closed);
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A sender already on the strand (the room writer) writes at once: no task and no hop per frame.
    if (stream_->running_in_this_thread()) co_return co_await write_on(stream_, true, view);
    co_return co_await asio::co_spawn(stream_->strand, write_on(stream_, true, view), asio::use_awaitable);
}

asio::awaitable<void> Writer::close() {
    if (!stream_) co_return;
    if (stream_->running_in_this_thread()) {
        co_await close_on(stream_);
        co_return;
    }
    co_await asio::co_spawn(stream_->strand, close_on(stream_), asio::use_awaitable);
}

asio::any_io_executor Writer::executor() const {
    if (!stream_) return {};
    return stream_->strand;
}

void Writer::abort() {
    if (!stream_) return;
    auto s = stream_;
    asio::post(s->strand, [s] { s->lowest().close(); });
}

asio::awaitable<std::expected<Frame, StreamError>> Reader::read() {
    if (!stream_) co_return std::unexpected(StreamError::closed);
    if (stream_->running_in_this_thread()) co_return co_await read_on(stream_);
    co_return co_await asio::co_spawn(stream_->strand, read_on(stream_), asio::use_awaitable);
}

std::string pcm16_le_bytes(std::span<const std::int16_t> samples) {
    std::string out(samples.size() * 2, '\0');
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto v = static_cast<std::uint16_t>(samples[i]);
            out[2 * i] = static_cast<char>(v & 0xff);
            out[2 * i + 1] = static_cast<char>(v >> 8);
        }
    }
    return out;
}

}  // namespace zub::ws
