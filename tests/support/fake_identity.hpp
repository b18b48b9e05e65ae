#pragma once
// FakeIdentity: the identity platform's authorize and token endpoints on a FakeBackend, with
// the sign-in parameters route of the backend. It checks the authorize parameters (names, order,
// PKCE S256), exchanges codes once, rotates refresh tokens, and refuses on script.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/launcher.hpp"
#include "support/fake_backend.hpp"

namespace zub::test {

/// base64url without padding.
std::string base64url(std::string_view bytes);
/// SHA-256 digest bytes.
std::string sha256(std::string_view text);
/// An unsigned JWT ("header.payload.signature") carrying `claims`.
std::string make_jwt(const nlohmann::json& claims);

class FakeIdentity {
public:
    explicit FakeIdentity(FakeBackend& server);

    // --- configuration (set before the flow runs) ---
    std::string tenant_id = "11111111-2222-3333-4444-555555555555";
    std::string client_id = "c1d2e3f4-0000-1111-2222-333344445555";
    std::vector<std::string> scopes{"openid", "profile", "email", "offline_access", "api://zub/.default"};
    /// Claims put into each id token ("exp", "aud", "tid", "iss" and "sub" are added unless present).
    nlohmann::json claims = {{"name", "Ana Lima"}, {"preferred_username", "ana.lima@orvane.com.br"}};
    std::chrono::seconds id_token_lifetime{3600};
    std::optional<std::int64_t> expires_in = 3600;
    bool issue_id_token = true;
    bool issue_refresh_token = true;
    /// Wall clock (ms) used for "exp"; the system clock by default.
    std::function<std::int64_t()> now_ms;
    /// Delay before each token answer (to make concurrent callers overlap).
    std::chrono::milliseconds token_delay{0};
    /// Token answers wait for the server's `release_held()` (a request known to be in flight).
    bool hold_token_answers = false;

    /// The "authority" handed out: the server's base + "/" + tenant.
    std::string authority() const;
    nlohmann::json auth_config() const;

    // --- scripting ---
    /// The next refresh is refused with this status and OAuth error body.
    void refuse_next_refresh(int status, std::string error, std::string description = "");
    /// The next refresh answers exactly `reply`.
    void next_refresh_reply(Reply reply);
    /// The next code exchange is refused.
    void refuse_next_code_exchange(int status, std::string error, std::string description = "");
    /// The next authorize redirects with "error" instead of a code (and the request's state,
    /// unless `with_state` is false).
    void deny_next_authorize(std::string error = "access_denied", bool with_state = true);

    // --- inspection ---
    int token_requests(std::string_view grant_type) const;
    std::string current_refresh_token() const;
    /// Problems found in authorize requests (empty when every one was well formed).
    std::vector<std::string> authorize_problems() const;
    /// A fresh id token for `claims` expiring `lifetime` from now.
    std::string id_token(std::chrono::seconds lifetime) const;
    std::string id_token_with(nlohmann::json extra_claims, std::chrono::seconds lifetime) const;

private:
    Reply authorize(const FakeRequest& request);
    Reply token(const FakeRequest& request);
    Reply token_answer();
    std::int64_t now() const;

    FakeBackend& server_;
    mutable std::mutex mutex_;
    struct Grant {
        std::string code, challenge, redirect_uri, client_id;
        bool used = false;
    };
    std::vector<Grant> grants_;
    std::string refresh_token_;
    int refresh_serial_ = 0;
    std::optional<Reply> next_refresh_;
    std::optional<Reply> next_exchange_;
    std::optional<std::string> deny_next_;
    bool deny_with_state_ = true;
    std::vector<std::string> problems_;
    std::map<std::string, int, std::less<>> token_counts_;
};

/// A browser for tests: `open` follows the authorize address to its redirect and then visits the
/// loopback listener, as a person's browser would. It runs on its own thread.
class ScriptedBrowser final : public platform::Launcher {
public:
    enum class Mode {
        follow,        ///< visit the redirect as given
        tamper_state,  ///< change one character of "state" before visiting
        stay,          ///< open the page and never come back
        fail,          ///< the browser cannot be opened
    };
    ScriptedBrowser() = default;
    ~ScriptedBrowser() override;

    /// Read by the visiting threads while a test may change it: atomic.
    std::atomic<Mode> mode = Mode::follow;
    /// Ask the listener for "/favicon.ico" before the redirect (answered 204).
    bool ask_icon_first = true;
    std::string accept_language = "pt-BR,pt;q=0.9";
    /// The address the browser takes "localhost" for ("::1" as a browser that prefers IPv6).
    std::string localhost = "127.0.0.1";

    Result<void> open(std::string_view address) override;
    Result<void> open_detached(std::string_view address) override { return open(address); }

    /// Every address handed to the browser.
    std::vector<std::string> opened() const;
    /// Status codes the listener answered, in order (once the visits finished).
    std::vector<int> listener_statuses() const;
    std::string last_page() const;
    /// Waits until every visit has finished.
    void wait_idle();

private:
    void visit(std::string address);
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<int> statuses_;
    std::string last_page_;
    std::vector<std::thread> threads_;
};

/// Whether this machine has an IPv6 loopback address (::1) to bind.
bool has_ipv6_loopback();

/// A plain blocking GET to an http://host:port/... address (tests). Answers status, headers
/// (lower-case names) and body; status 0 when the connection failed.
struct PlainAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};
/// "localhost" is taken for `localhost`.
PlainAnswer plain_get(std::string_view address, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view localhost = "127.0.0.1");

}  // namespace zub::test
