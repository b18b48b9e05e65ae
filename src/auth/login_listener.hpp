#pragma once
// The sign-in loopback listener: a minimal HTTP server on the loopback (127.0.0.1, and ::1 at the
// same port where there is one) that waits for the browser's redirect after the identity
// platform's sign-in, answers it with the completion page and hands back the authorization code
// and state. (The HTTP itself is lib/http/server.)
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.hpp"

namespace zub::auth {

/// What the redirect carried, percent-decoded.
struct LoginCallback {
    std::string code;
    std::string state;
    bool operator==(const LoginCallback&) const = default;
};

/// A listening port on 127.0.0.1 (and ::1) with an ephemeral port. Closes when destroyed.
class LoopbackServer {
public:
    struct Impl;

    /// Binds 127.0.0.1:0 and the same port on ::1 where the machine has it (see
    /// `http::LoopbackListener::open`). Fails with the system's error text.
    static std::expected<LoopbackServer, std::string> bind();
    /// The port the browser is redirected to.
    std::uint16_t port() const;

    /// Ends a wait from another thread (a newer sign-in, a time-out, shutting down).
    class Stop {
    public:
        /// Makes `serve_login_callback` return Callback soon; harmless after it has returned.
        void operator()() const;

    private:
        friend class LoopbackServer;
        std::weak_ptr<Impl> impl_;
    };
    /// A handle that stops the wait on this server; take it before handing the server over.
    Stop stopper() const;

    LoopbackServer(LoopbackServer&&) noexcept;
    LoopbackServer& operator=(LoopbackServer&&) noexcept;
    ~LoopbackServer();

private:
    explicit LoopbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    friend AuthResult<LoginCallback> serve_login_callback(LoopbackServer server, std::string_view expected_state);
};

/// Waits for the redirect and answers it. Serves any number of connections at once (browsers
/// open idle pre-connections and ask for the site icon): a request without a query, or without
/// both "code" and "state", is answered 204 and the wait goes on. Any redirect whose "state" is
/// not `expected_state` is answered 204 and ignored, so a stray page cannot end or cancel the
/// sign-in; so is a redirect with "error" and no state. A redirect with "code" and the expected
/// "state" gets the page and ends the wait; one with "error" and the expected state gets the page
/// and fails with Denied. Accepting failing ends it with Callback (WARN "loopback do login parou de
/// receber"). Blocks the calling thread (a blocking-pool thread) with no time-out of its own;
/// the port closes when it returns. Never logs the code or the state.
AuthResult<LoginCallback> serve_login_callback(LoopbackServer server, std::string_view expected_state);

/// A plain HTTP answer.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string_view body;
};

/// The completion page: status 200, `content_type`, the built-in document. Fails when
/// `content_type` cannot be a header value.
std::expected<HttpAnswer, std::string> login_callback_page(std::string_view content_type);

inline constexpr std::string_view kCallbackContentType = "text/html; charset=utf-8";

/// The values of "code", "state" and "error" in the query of a request target (form-encoded:
/// "+" is a space, percent-escapes decoded, the last of a repeated name counts); none when the
/// target has no "?".
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};
std::optional<CallbackQuery> read_callback_query(std::string_view target);

}  // namespace zub::auth
