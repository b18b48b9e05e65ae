/*
 * Runs the session commands as coroutines that await the auth and backend layers and turn each
 * outcome into an interface answer or a short error code. Auth failures go through
 * `auth_error_code` together with a command name, while `whoami` maps backend failures itself.
 * `args` is taken by value, so it lives in the coroutine frame across every suspension.
 */
#include "commands/auth.hpp"

#include "auth/backend_request.hpp"
#include "auth/login.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/log.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;

// The signed-in user as the interface receives it: "name", then "email".
nlohmann::ordered_json user_json(const auth::SessionUser& user) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = user.name;
    o["email"] = user.email;
    return o;
}

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> login_microsoft(Args args) {
    auto user = co_await auth::login_microsoft(args.app());
    if (!user) co_return fail(auth::auth_error_code("login", user.error()));
    co_return user_json(*user);
}

asio::awaitable<Result<nlohmann::json>> logout(Args args) {
    auto done = co_await auth::logout(args.app());
    if (!done) co_return fail(auth::auth_error_code("logout", done.error()));
    co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::ordered_json>> current_session(Args args) {
    App& app = args.app();
    // The session is read on the blocking pool. Capturing `app` by reference holds because this
    // coroutine stays suspended until the pool work is done.
    auto user = co_await async::on_pool(app.blocking(), [&app] { return auth::session_user(app); });
    if (!user) co_return fail(auth::auth_error_code("current_session", user.error()));
    // Two levels: the outer check is a failed read, the inner one a successful read that found no
    // session, which answers null and not an error.
    if (!*user) co_return nlohmann::ordered_json(nullptr);
    co_return user_json(**user);
}

asio::awaitable<Result<nlohmann::json>> whoami(Args args) {
    App& app = args.app();
    auto value = co_await backend::call_json(app, http::Method::get, backend::route_url(app, "/me"));
    if (value) co_return std::move(*value);
    const auto& e = value.error();
    // A refusal and an unreadable answer both reach the interface as "backend"; only the log tells
    // them apart. A missing token is not logged here.
    switch (e.failure) {
        case backend::Failure::no_token:
            co_return fail(auth::auth_error_code("id_token", e.token.value_or(auth::AuthError{})));
        case backend::Failure::network:
            log::warn(auth::kAuthCommandsTarget, "backend inacessível", {{"error", e.detail}});
            co_return fail("network");
        case backend::Failure::unreadable:
            log::warn(auth::kAuthCommandsTarget, "resposta ilegível de /api/v1/me", {{"error", e.detail}});
            co_return fail("backend");
        default:
            log::warn(auth::kAuthCommandsTarget, "backend recusou /api/v1/me", {{"status", std::to_string(e.status)}});
            co_return fail("backend");
    }
}

}  // namespace zub::commands
