/*
 * Runs a sign-in as one straight line of steps, each answering an AuthResult, so the first failure
 * ends it and nothing reaches the store. The path goes from the backend's parameters to a bound
 * loopback port, the browser, the redirect, the code exchange, the checks on the id token and the
 * save. The port is bound before the authorize address is built, because the redirect address
 * contains it. Sign-ins share a slot kept in the App, through which a newer one cancels the older
 * one's wait. Saving and signing out both hold the token refresh lock.
 */
#include "auth/login.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>

#include "auth/claims.hpp"
#include "auth/login_listener.hpp"
#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "platform/launcher.hpp"

namespace zub::auth {
namespace {

namespace asio = boost::asio;

// The sign-in that is waiting for the browser, so a newer one can cancel it.
struct SignInSlot {
    // Guards the two fields below, which overlapping sign-ins read and write.
    std::mutex mutex;
    // Number of the latest sign-in to take the slot; it tells leave_slot whether the slot still
    // belongs to its caller.
    std::uint64_t serial = 0;
    std::optional<async::Cancel> current;
};

// Installs a fresh cancel handle and ends the wait of whoever held the slot. If sign-in 1 is
// waiting when sign-in 2 arrives, the serial becomes 2 and 1 is cancelled; when 1 then leaves, 1
// differs from 2 and the handle of 2 stays in place.
std::pair<std::uint64_t, async::Cancel> take_slot(App& app) {
    auto& slot = app.ensure<SignInSlot>();
    async::Cancel mine;
    std::optional<async::Cancel> previous;
    std::uint64_t serial;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::move(slot.current);
        slot.current = mine;
        serial = ++slot.serial;
    }
    // Called after the lock is released, so nothing that the cancel sets off runs while the mutex
    // is held.
    if (previous) previous->cancel();
    return {serial, mine};
}

// Clears the handle only for the newest sign-in. Without the serial test, a cancelled sign-in on
// its way out would remove its successor's handle, and a third one could no longer cancel the
// second.
void leave_slot(App& app, std::uint64_t serial) {
    auto& slot = app.ensure<SignInSlot>();
    std::lock_guard lock(slot.mutex);
    if (slot.serial == serial) slot.current.reset();
}

std::string lower(std::string_view text) {
    // When the Unicode conversion gives no result, the text is lowered byte by byte instead, so
    // the caller gets a string to compare either way.
    if (auto unicode = to_lower_unicode(text)) return *unicode;
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be in a plain char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The sign-in parameters; a backend that left the tenant or the client empty has not set up sign-in.
asio::awaitable<AuthResult<AuthConfig>> sign_in_config(App& app) {
    auto config = co_await fetch_auth_config(app, app.settings().backend_url);
    if (!config) co_return std::unexpected(config.error());
    if (config->tenant_id.empty() || config->client_id.empty())
        co_return std::unexpected(AuthError::of(AuthError::Kind::NotConfigured));
    co_return std::move(*config);
}

// What one sign-in sends to the identity platform and must find again in the answers.
struct Authorization {
    std::string redirect;  ///< "http://localhost:" and the listener's port
    // The challenge and the state go out in the address; the verifier stays here until
    // exchange_code sends it.
    PkceValues pkce;
    std::string scope;
    std::string address;  ///< the authorize address the browser opens
};

AuthResult<Authorization> prepare_authorization(const AuthConfig& config, std::uint16_t port) {
    Authorization out;
    out.redirect = "http://localhost:" + std::to_string(port);
    auto pkce = pkce_values();
    if (!pkce) {
        log::warn(kAuthTarget, "não deu para abrir o loopback do login", {{"error", pkce.error()}});
        return auth_fail(AuthError::Kind::Callback);
    }
    out.pkce = std::move(*pkce);
    out.scope = join_scopes(config.scopes);
    // response_mode "query" puts the code and state in the request target, where the listener
    // reads them; a URL fragment would never leave the browser.
    out.address = authorize_address(config) + "?" +
                  http::form_urlencoded({
                      {"client_id", config.client_id},
                      {"response_type", "code"},
                      {"redirect_uri", out.redirect},
                      {"response_mode", "query"},
                      {"scope", out.scope},
                      {"state", out.pkce.state},
                      {"code_challenge", out.pkce.challenge},
                      {"code_challenge_method", "S256"},
                  });
    return out;
}

// Hands the listener to a pool thread and waits for the browser's redirect, within the sign-in's
// bound and until a newer sign-in cancels this one.
asio::awaitable<AuthResult<LoginCallback>> wait_for_redirect(App& app, LoopbackServer& server, const std::string& state,
                                                             const async::Cancel& cancel) {
    // The listener blocks a pool thread; its answer comes back through a one-shot.
    auto channel = async::OneShot<AuthResult<LoginCallback>>::make();
    auto sender = std::make_shared<async::OneShot<AuthResult<LoginCallback>>::Sender>(std::move(channel.first));
    auto rx = std::move(channel.second);
    // Taken before the move below, which leaves `server` without its state; a handle made
    // afterwards would have nothing to stop.
    auto stop = server.stopper();
    auto listener = std::make_shared<LoopbackServer>(std::move(server));
    // The lambda owns the sender, the listener and its own copy of the state, because this
    // coroutine can time out and end while the pool thread is still serving.
    asio::post(app.blocking(), [sender, listener, state]() mutable {
        sender->send(serve_login_callback(std::move(*listener), state));
    });
    auto got = co_await rx.recv(async::WaitLimits::after(app.clock(), app.settings().login_wait, &cancel));
    // Two layers of result: the outer one says whether an answer came, the inner one whether the
    // redirect was good. An inner failure such as Denied passes through here unchanged.
    if (got) co_return std::move(*got);
    // The caller gets Callback for each of these endings; only the log line tells them apart.
    switch (got.error()) {
        case async::RecvError::timed_out:
            log::warn(kAuthTarget, "o login esperou o navegador tempo demais");
            break;
        case async::RecvError::cancelled:
            log::warn(kAuthTarget, "login substituído por um login novo");
            break;
        default:
            log::warn(kAuthTarget, "espera do callback do login abortou",
                      {{"error", "a espera terminou sem resposta"}});
            co_return std::unexpected(AuthError::of(AuthError::Kind::Callback));
    }
    // Nobody waits for the browser any more: end the listener so its pool thread and port go.
    stop();
    co_return std::unexpected(AuthError::of(AuthError::Kind::Callback));
}

// Trades the redirect's code for tokens; the answer must hold an id token.
asio::awaitable<AuthResult<TokenResponse>> exchange_code(App& app, const AuthConfig& config,
                                                         const Authorization& authorization, const std::string& code) {
    http::Client client(app, token_client_options(app));
    // Built outside the co_await (see `async::on_pool`).
    std::vector<std::pair<std::string, std::string>> form{
        {"client_id", config.client_id},
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", authorization.redirect},
        {"code_verifier", authorization.pkce.verifier},
        {"scope", authorization.scope},
    };
    // The verifier leaves the process here for the first time. The platform hashes it and compares
    // the result with the challenge from the authorize address, so an intercepted code is not
    // enough to obtain tokens.
    auto answer = co_await client.send(http::Request::form(token_address(config), form));
    if (!answer) {
        log::warn(kAuthTarget, "troca do código: Entra inacessível",
                  {{"error", http::describe_http_error(answer.error())}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Network));
    }
    // A refusal is an HTTP answer and gives TokenExchange, unlike the Network error above, where
    // no answer came. Only the summary's fields are logged, not the body.
    if (!answer->head.success()) {
        auto summary = oauth_error_summary(answer->body);
        log::warn(kAuthTarget, "Entra recusou a troca do código",
                  {{"status", std::to_string(answer->status())}, {"error", summary.error}, {"aadsts", summary.aadsts}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::TokenExchange));
    }
    auto tokens = json::read_text<TokenResponse>(answer->body);
    if (!tokens) {
        log::warn(kAuthTarget, "troca do código: resposta ilegível",
                  {{"error", "corpo inválido: " + json_error_text(tokens.error())}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::TokenExchange));
    }
    // session_from dereferences the id token without a test of its own and relies on this check.
    if (!tokens->id_token) {
        log::warn(kAuthTarget, "troca do código: Entra não devolveu id_token");
        co_return std::unexpected(AuthError::of(AuthError::Kind::IdToken));
    }
    co_return std::move(*tokens);
}

// The session the tokens make, once the id token is one issued for this application and the
// account is one of the organisation's.
AuthResult<StoredSession> session_from(App& app, const AuthConfig& config, const TokenResponse& tokens) {
    auto claims = decode_id_token_claims(*tokens.id_token);
    if (!claims) return std::unexpected(claims.error());
    // Read once, so the validity test and the stored expiry are measured from the same instant.
    std::int64_t now = app.clock().system_now_ms();
    if (auto problem = id_token_problem(*tokens.id_token, config, now)) {
        log::warn(kAuthTarget, "id_token do login recusado", {{"reason", *problem}});
        return auth_fail(AuthError::Kind::IdToken);
    }
    // preferred_username wins over email and is the only address tested below. A token whose
    // preferred_username lies outside the domain is refused even if its email would pass.
    std::optional<std::string> email = claims->preferred_username ? claims->preferred_username : claims->email;
    if (!email) return auth_fail(AuthError::Kind::IdToken);
    if (!is_allowed_email_domain(app, *email)) return auth_fail(AuthError::Kind::DomainNotAllowed);

    StoredSession session;
    session.access_token = tokens.access_token;
    session.refresh_token = tokens.refresh_token;
    session.id_token = tokens.id_token;
    // Turns the lifetime the platform gives, relative to now, into an absolute time that still
    // makes sense when the session is read back later.
    session.expires_at_ms = expiry_after(now, tokens.expires_in);
    session.name = claims->name ? *claims->name : *email;
    session.email = *email;
    return session;
}

// Reading the configuration first means that a backend without sign-in set up opens neither a port
// nor a browser window.
asio::awaitable<AuthResult<SessionUser>> sign_in(App& app, const async::Cancel& cancel) {
    auto config = co_await sign_in_config(app);
    if (!config) co_return std::unexpected(config.error());

    auto server = LoopbackServer::bind();
    if (!server) {
        log::warn(kAuthTarget, "não deu para abrir o loopback do login", {{"error", server.error()}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Callback));
    }
    auto authorization = prepare_authorization(*config, server->port());
    if (!authorization) co_return std::unexpected(authorization.error());

    const std::string& address = authorization->address;
    // Opening the browser goes to the blocking pool so it does not hold up the runtime. The lambda
    // can borrow `address` because this frame stays suspended until the call is done.
    auto opened = co_await async::on_pool(app.blocking(), [&app, &address] { return app.launcher().open(address); });
    if (!opened) {
        log::warn(kAuthTarget, "não deu para abrir o navegador", {{"kind", opened.error().code}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Browser));
    }

    // Moves the listener out of `server`, which must not be used after this call.
    auto callback = co_await wait_for_redirect(app, *server, authorization->pkce.state, cancel);
    if (!callback) co_return std::unexpected(callback.error());
    // The listener already ignores redirects with another state; comparing again keeps the
    // exchange from depending on that.
    if (callback->state != authorization->pkce.state)
        co_return std::unexpected(AuthError::of(AuthError::Kind::StateMismatch));

    auto tokens = co_await exchange_code(app, *config, *authorization, callback->code);
    if (!tokens) co_return std::unexpected(tokens.error());
    auto session = session_from(app, *config, *tokens);
    if (!session) co_return std::unexpected(session.error());

    // Under the refresh lock, so a refresh of the previous session cannot overwrite this one.
    auto guard = co_await token_refresh_lock(app).lock();
    // `guard` lives to the end of the coroutine, so the lock is held until the save has finished.
    // If saving fails the sign-in fails too, although the tokens were good.
    auto saved =
        co_await async::on_pool(app.blocking(), [&app, &session] { return save_stored_session(app, *session); });
    if (!saved) co_return std::unexpected(saved.error());
    co_return SessionUser{session->name, session->email};
}

}  // namespace

bool is_allowed_email_domain(std::string_view email, std::string_view allowed_domain) {
    std::string suffix = "@" + std::string(allowed_domain);
    return lower(email).ends_with(suffix);
}

bool is_allowed_email_domain(App& app, std::string_view email) {
    return is_allowed_email_domain(email, app.settings().mail_domain);
}

// The slot is held for the whole sign-in, but the cancel handle is consulted only while waiting
// for the redirect; a sign-in past that point runs to its end.
asio::awaitable<AuthResult<SessionUser>> login_microsoft(App& app) {
    auto slot = take_slot(app);
    auto result = co_await sign_in(app, slot.second);
    leave_slot(app, slot.first);
    co_return result;
}

// Waiting for the lock lets a refresh already under way finish first, so it cannot write the
// session back after the deletion.
asio::awaitable<AuthResult<void>> logout(App& app) {
    auto guard = co_await token_refresh_lock(app).lock();
    co_return co_await async::on_pool(app.blocking(), [&app] { return delete_stored_session(app); });
}

}  // namespace zub::auth
