#pragma once
// Puts a signed-in session into a test App, with tokens made by the fake identity provider.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "auth/session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/test_app.hpp"

namespace zub::test {

/// Options of a test App that talks to `backend`: its address as backend_url, plain http to
/// loopback allowed.
inline TestAppOptions backend_options(FakeBackend& backend) {
    TestAppOptions o;
    o.settings.backend_url = backend.base_url();
    o.settings.allow_loopback_http = true;
    return o;
}

/// Saves a session whose id token lives `lifetime` more (negative: already stale) and whose
/// refresh token is the identity provider's current one (none when `with_refresh` is false).
inline auth::StoredSession sign_in_directly(TestApp& app, FakeIdentity& identity, std::chrono::seconds lifetime,
                                            bool with_refresh = true) {
    auth::StoredSession s;
    s.access_token = "at-initial";
    if (with_refresh) s.refresh_token = identity.current_refresh_token();
    s.id_token = identity.id_token(lifetime);
    s.expires_at_ms = 0;
    s.name = "Ana Lima";
    s.email = "ana.lima@orvane.com.br";
    auto saved = auth::save_stored_session(app.app(), s);
    if (!saved) throw std::runtime_error("save_stored_session failed in a test");
    return s;
}

/// Stores `session` again with its access token expiring at `expires_at_ms`.
inline auth::StoredSession with_access_expiry(TestApp& app, auth::StoredSession session, std::int64_t expires_at_ms) {
    session.expires_at_ms = expires_at_ms;
    if (!auth::save_stored_session(app.app(), session))
        throw std::runtime_error("save_stored_session failed in a test");
    return session;
}

}  // namespace zub::test
