#pragma once
// The sign-in: authorization code with PKCE (S256) through the system browser and a listener on
// the loopback, the code exchange, the checks on the id token (audience, tenant, validity times,
// mail domain) and the save of the new session under the refresh lock. One sign-in at a time per
// App: a new one cancels the one still waiting for the browser, and the wait is bounded.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_error.hpp"
#include "auth/session.hpp"

namespace zub {
class App;
}

namespace zub::auth {

/// True when `email`, lower-cased, ends with "@" + `allowed_domain` (a plain suffix test).
bool is_allowed_email_domain(std::string_view email, std::string_view allowed_domain);
/// The same with the build's mail domain.
bool is_allowed_email_domain(App& app, std::string_view email);

/// Runs one sign-in and answers the new session's user. Nothing is stored unless every step
/// succeeds. Runs on the runtime; the listener waits on the blocking pool.
boost::asio::awaitable<AuthResult<SessionUser>> login_microsoft(App& app);

/// Deletes the stored session under the refresh lock (nothing stored is no failure).
boost::asio::awaitable<AuthResult<void>> logout(App& app);

}  // namespace zub::auth
