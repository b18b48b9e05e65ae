#pragma once
// Puts a signed-in session into a test App, with tokens made by the fake identity provider.
#include <chrono>
#include <string>

#include "auth/session.hpp"
#include "support/fake_identity.hpp"
#include "support/test_app.hpp"

namespace zub::test {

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

}  // namespace zub::test
