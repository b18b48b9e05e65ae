/*
 * Serves HTTP on the loopback port until one request carries the awaited state with a code or an
 * error, or until something ends the wait. serve_login_callback runs a private io_context on the
 * calling thread; accept_loop starts a serve_connection coroutine per connection, and each request
 * is classified by decide. The first result handed to Impl::finish is kept and stops the loop.
 * Handlers run on that one thread and Stop posts to it from outside, so the shared Impl needs no
 * lock.
 */
#include "auth/login_listener.hpp"

#include <chrono>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "auth/callback_page.hpp"
#include "lib/async/spawn.hpp"
#include "lib/http/server.hpp"
#include "lib/log.hpp"

namespace zub::auth {

namespace asio = boost::asio;

namespace {

// Browsers keep a few idle connections. Beyond this many, the oldest is closed to make room, so
// idle connections can neither exhaust descriptors nor lock the redirect out.
constexpr std::size_t kMaxConnections = 32;
constexpr http::RequestLimits kLimits{.header_bytes = 16 * 1024, .body_bytes = 64 * 1024};
// The sign-in's result is handed over only after the page is written, so this also bounds how long
// a browser that does not read can delay it.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

// Gives 0 to 15, or -1 for anything that is not a hex digit, which is what form_decode tests for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte; a "%" without two
// hex digits stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // An escape needs both digits inside the text: "%4" at the very end has i + 2 equal to the
    // size and is copied as it stands.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 × 16 + 15 = 47, the slash. The index then skips the two digits and the
            // loop's own step passes the "%".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Refuses control characters other than tab, since a CR or LF would end the header line early.
// Reading the bytes as unsigned lets those from 0x80 up through; as negative chars they would fail
// the 0x20 test.
bool valid_header_value(std::string_view value) {
    if (value.empty()) return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Done and Denied answer with the page and end the wait. Wait and Stray both answer 204 and go on;
// Stray is also logged.
enum class Step { Wait, Done, Denied, Stray };

// Any local process can reach the port: a redirect that does not carry this sign-in's state is
// not ours and must neither end nor cancel the sign-in. The identity platform sends the state
// back with an error as it does with a code, so an "error" without one is a stray too.
Step decide(std::string_view target, std::string_view expected_state, LoginCallback& out) {
    auto query = read_callback_query(target);
    if (!query) return Step::Wait;
    // Tested before the error and the code, so neither counts under a foreign state. With "abc"
    // expected, "?error=x&state=abc" is Denied, "?error=x" and "?code=1&state=z" are Stray, and
    // "?code=1" is Wait.
    if (query->state && *query->state != expected_state) return Step::Stray;
    if (query->error) return query->state ? Step::Denied : Step::Stray;
    if (!query->code || !query->state) return Step::Wait;
    out = LoginCallback{std::move(*query->code), std::move(*query->state)};
    return Step::Done;
}

}  // namespace

struct LoopbackServer::Impl {
    // Declared before the io_context: coroutine frames destroyed with it still reach these.
    std::optional<AuthResult<LoginCallback>> outcome;
    // The pointers are borrowed from serve_connection's frames, whose Release removes them before
    // the connection is destroyed. Ids only grow, so the first entry is the oldest.
    std::map<std::uint64_t, http::ServerConnection*> connections;  ///< open ones, oldest first
    std::uint64_t next_connection = 0;
    std::string expected_state;
    HttpAnswer page;

    asio::io_context io{1};
    // Declared after `io` because it is built on it and has to be destroyed before it.
    http::LoopbackListener acceptor{io};

    // The first result wins and later ones are dropped. Stopping the io_context makes run() return
    // even though other connections are still suspended in a read.
    void finish(AuthResult<LoginCallback> result) {
        if (outcome) return;
        outcome = std::move(result);
        io.stop();
    }
};

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;
LoopbackServer& LoopbackServer::operator=(LoopbackServer&&) noexcept = default;
LoopbackServer::~LoopbackServer() = default;

std::expected<LoopbackServer, std::string> LoopbackServer::bind() {
    auto impl = std::make_shared<Impl>();
    if (auto opened = impl->acceptor.open(); !opened) return std::unexpected(std::move(opened.error()));
    return LoopbackServer(std::move(impl));
}

std::uint16_t LoopbackServer::port() const {
    return impl_->acceptor.port();
}

// The handle holds a weak reference, so keeping one around does not keep the port open.
LoopbackServer::Stop LoopbackServer::stopper() const {
    Stop stop;
    stop.impl_ = impl_;
    return stop;
}

void LoopbackServer::Stop::operator()() const {
    auto impl = impl_.lock();
    if (!impl) return;
    // Posted because `outcome` may be touched only by the thread in run(); if run() has not
    // started yet, the handler waits for it. The lambda captures the weak pointer, as a shared one
    // queued inside the io_context would keep its own owner alive.
    asio::post(impl->io, [weak = impl_] {
        if (auto server = weak.lock()) server->finish(auth_fail(AuthError::Kind::Callback));
    });
}

std::optional<CallbackQuery> read_callback_query(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    CallbackQuery out;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Pairs are split before decoding, so an escaped "&" or "=" stays part of its value.
        // "?code=a%26b&state=x+y" gives the code "a&b" and the state "x y".
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        // A name without "=" counts as present with an empty value, so a bare "state" is compared
        // with the expected one and not treated as missing.
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (name == "code")
            out.code = std::move(value);
        else if (name == "state")
            out.state = std::move(value);
        else if (name == "error")
            out.error = std::move(value);
    }
    return out;
}

std::expected<HttpAnswer, std::string> login_callback_page(std::string_view content_type) {
    if (!valid_header_value(content_type)) return std::unexpected("valor de cabeçalho inválido");
    return HttpAnswer{200, std::string(content_type), callback_page_html()};
}

namespace {

asio::awaitable<void> serve_connection(LoopbackServer::Impl& server, http::ServerConnection connection) {
    const std::uint64_t id = server.next_connection++;
    server.connections.emplace(id, &connection);
    // Removes the entry on every way out, including when the frame is destroyed together with the
    // io_context. Erasing an id that accept_loop has already removed does nothing.
    struct Release {
        LoopbackServer::Impl& s;
        std::uint64_t id;
        ~Release() { s.connections.erase(id); }
    } release{server, id};

    for (;;) {
        auto request = co_await connection.read(kLimits);
        if (!request) co_return;  // this connection is done; the others go on

        LoginCallback callback;
        Step step = decide(request->target, server.expected_state, callback);
        if (step == Step::Stray)
            log::warn(kAuthTarget, "loopback do login ignorou um redirecionamento com state diferente");

        http::ServerResponse response;
        response.version = request->version;
        if (step == Step::Done || step == Step::Denied) {
            response.status = server.page.status;
            response.content_type = server.page.content_type;
            response.body = server.page.body;
            response.keep_alive = false;
        } else {
            response.status = 204;
            response.keep_alive = request->keep_alive;
        }
        // The page must be written before finish() is called, because that stops the loop and
        // would cut the answer off.
        auto written = co_await connection.write(response, kWriteTimeout);
        // A failed answer is ignored: the redirect has arrived either way.
        if (step == Step::Done) {
            server.finish(std::move(callback));
            co_return;
        }
        if (step == Step::Denied) {
            server.finish(auth_fail(AuthError::Kind::Denied));
            co_return;
        }
        if (!written || !request->keep_alive) co_return;
    }
}

asio::awaitable<void> accept_loop(LoopbackServer::Impl& server) {
    for (;;) {
        auto connection = co_await server.acceptor.accept();
        if (!connection) {
            log::warn(kAuthTarget, "loopback do login parou de receber", {{"error", connection.error()}});
            server.finish(auth_fail(AuthError::Kind::Callback));
            co_return;
        }
        if (server.connections.size() >= kMaxConnections) {
            auto oldest = server.connections.begin();
            oldest->second->close();
            // Erased at once, without waiting for the closed connection's coroutine to wake, so
            // that the map never keeps a pointer to a connection already given up.
            server.connections.erase(oldest);
        }
        async::spawn_detached(server.io, serve_connection(server, std::move(*connection)));
    }
}

}  // namespace

AuthResult<LoginCallback> serve_login_callback(LoopbackServer server, std::string_view expected_state) {
    auto page = login_callback_page(kCallbackContentType);
    if (!page) {
        log::error(kAuthTarget, "cabeçalho da página de callback inválido");
        return auth_fail(AuthError::Kind::Callback);
    }
    auto& impl = *server.impl_;
    impl.page = *page;
    impl.expected_state = std::string(expected_state);
    // Spawned before run(), which returns immediately when the io_context has no work.
    async::spawn_detached(impl.io, accept_loop(impl));
    impl.io.run();
    if (!impl.outcome) return auth_fail(AuthError::Kind::Callback);
    auto result = std::move(*impl.outcome);
    impl.acceptor.close();  // the port closes before the caller goes on
    // Releases the state and with it the coroutines still suspended on idle connections. `impl`
    // refers into that state and must not be used afterwards; the result was moved out first.
    server.impl_.reset();
    return result;
}

}  // namespace zub::auth
