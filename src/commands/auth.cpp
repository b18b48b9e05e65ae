#include "commands/auth.hpp"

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
    auto user = co_await async::on_pool(app.blocking(), [&app] { return auth::session_user(app); });
    if (!user) co_return fail(auth::auth_error_code("current_session", user.error()));
    if (!*user) co_return nlohmann::ordered_json(nullptr);
    co_return user_json(**user);
}

asio::awaitable<Result<nlohmann::json>> whoami(Args args) {
    App& app = args.app();
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return fail(auth::auth_error_code("id_token", token.error()));
    http::Client client(app);
    auto answer = co_await client.send(http::Request::get(app.settings().backend_url + "/api/v1/me").bearer(*token));
    if (!answer) {
        log::warn(auth::kAuthCommandsTarget, "backend inacessível", {{"error", http::describe_http_error(answer.error())}});
        co_return fail("network");
    }
    if (!answer->head.success()) {
        log::warn(auth::kAuthCommandsTarget, "backend recusou /api/v1/me", {{"status", std::to_string(answer->status())}});
        co_return fail("backend");
    }
    auto value = http::parse_json_body(answer->body);
    if (!value) {
        log::warn(auth::kAuthCommandsTarget, "resposta ilegível de /api/v1/me", {{"error", http::describe_http_error(value.error())}});
        co_return fail("backend");
    }
    co_return std::move(*value);
}

}  // namespace zub::commands
