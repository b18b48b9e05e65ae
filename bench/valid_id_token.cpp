// The token getter's fast path: a fresh id token in the App's session cache is answered without
// I/O and without the refresh lock (goal: under 1 µs).
#include <chrono>

#include <benchmark/benchmark.h>

#include "auth/session.hpp"
#include "auth/token.hpp"
#include "support/fake_identity.hpp"
#include "support/test_app.hpp"

namespace {

void BM_valid_id_token_fast_path(benchmark::State& state) {
    zub::test::TestApp app(zub::test::TestAppOptions{.register_states = false});
    auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    zub::auth::StoredSession session;
    session.access_token = std::string(1500, 'a');
    session.refresh_token = std::string(1200, 'r');
    // A realistic id token: about 1.5 kB of claims.
    session.id_token = zub::test::make_jwt({{"exp", now_s + 3600},
                                            {"aud", "c1d2e3f4-0000-1111-2222-333344445555"},
                                            {"name", "Ana Lima"},
                                            {"preferred_username", "ana.lima@orvane.com.br"},
                                            {"padding", std::string(1000, 'p')}});
    session.name = "Ana Lima";
    session.email = "ana.lima@orvane.com.br";
    if (!zub::auth::save_stored_session(app.app(), session)) {
        state.SkipWithError("could not save the session");
        return;
    }
    for (auto _ : state) {
        auto token = zub::auth::fresh_cached_id_token(app.app());
        benchmark::DoNotOptimize(token);
        if (!token) state.SkipWithError("the fast path missed");
    }
}
BENCHMARK(BM_valid_id_token_fast_path);

}  // namespace
