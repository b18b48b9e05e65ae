// The lease renewal on a scaled clock: first renewal after the pause, none once stopped, one
// "conflito" when a renewal fails.
#include "ata/iniciar_renovacao.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace zub::ata {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr double kScale = 0.002;  // 50 s run as 100 ms

// Stands in for the server call. The mutex guards the two vectors, which the renewal fills while
// the test reads them; failure has no guard, so it must be set before the renewal starts.
struct Renewals {
    std::mutex mutex;
    std::vector<Steady::time_point> at;
    std::vector<std::string> ids;
    std::atomic<bool> failing{false};
    std::atomic<int> failures_left{0};  // failures before the renewals succeed again
    ErroDaAta failure = ErroDaAta::rede();

    std::size_t count() {
        std::lock_guard lock(mutex);
        return at.size();
    }
    // The returned callable holds a bare pointer to this object. Each call is recorded before its
    // outcome is chosen, so failed attempts count too.
    RenovarEmprestimo renovar() {
        return [this](App&, std::string id) -> boost::asio::awaitable<std::expected<void, ErroDaAta>> {
            {
                std::lock_guard lock(mutex);
                at.push_back(Steady::now());
                ids.push_back(id);
            }
            if (failing) co_return std::unexpected(failure);
            // fetch_sub returns the value before the subtraction: starting from 2, the calls see 2
            // and 1 and fail, then 0 and succeed. Later calls see negative numbers and go on
            // succeeding.
            if (failures_left.fetch_sub(1) > 0) co_return std::unexpected(ErroDaAta::rede());
            co_return std::expected<void, ErroDaAta>();
        };
    }
};

test::TestAppOptions scaled() {
    test::TestAppOptions options;
    options.clock = std::make_shared<test::ScaledClock>(kScale);
    return options;
}

TEST(IniciarRenovacao, renews_after_each_pause_and_stops_with_its_handle) {
    Renewals renewals;  // outlives the App, whose runtime may still be calling it
    test::TestApp t(scaled());
    const auto started = Steady::now();
    auto stop = iniciar_renovacao(t.app(), "t1", renewals.renovar());
    ASSERT_TRUE(test::eventually([&] { return renewals.count() >= 2; }));
    {
        // Renewals may still arrive while the vectors are read. The lock has to end with this
        // block, because count() takes the same mutex, which is not recursive.
        std::lock_guard lock(renewals.mutex);
        const auto pause = std::chrono::duration_cast<Steady::duration>(t.app().clock().scaled(kRenewalPause));
        // Only lower bounds are checked, since a busy machine can make a renewal late but must not
        // make it early.
        EXPECT_GE(renewals.at[0] - started, pause);
        EXPECT_GE(renewals.at[1] - renewals.at[0], pause);
        EXPECT_EQ(renewals.ids[0], "t1");
    }
    { auto dropped = std::move(stop); }
    // The handle was moved into a local that has just been destroyed, which is what stops the
    // renewal. The count is read after that, so a call already under way can still add one.
    const auto after_stop = renewals.count();
    std::this_thread::sleep_for(400ms);           // four pauses
    EXPECT_LE(renewals.count(), after_stop + 1);  // at most the one already on its way
    const auto settled = renewals.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(renewals.count(), settled);
    // Stopping through the handle is silent: no conflict event is emitted.
    EXPECT_TRUE(t.events().named("ata:template").empty());
}

TEST(IniciarRenovacao, a_handle_dropped_before_the_first_pause_sends_nothing) {
    Renewals renewals;  // outlives the App, whose runtime may still be calling it
    test::TestApp t(scaled());
    { auto stop = iniciar_renovacao(t.app(), "t1", renewals.renovar()); }
    // About three scaled pauses, long enough for a first renewal to show up if dropping the handle
    // had not cancelled it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(renewals.count(), 0u);
}

TEST(IniciarRenovacao, a_failed_renewal_emits_one_conflict_and_ends) {
    struct Case {
        const char* name;
        ErroDaAta failure;
        std::size_t attempts;  // the first renewal and its retries
        const char* payload;
    };
    // Only the network failure is worth retrying, so it costs the first call plus every retry; a
    // refusal by the server ends the lease after a single call.
    const Case cases[] = {
        {"the network, after its retries", ErroDaAta::rede(), 1 + kRenewalRetries,
         R"({"templateId":"t1","estado":"conflito","version":null,"codigo":"fetch",)"
         R"("detalhe":"não deu para falar com o servidor"})"},
        {"a refusal, at once", ErroDaAta::outro_editando("Rirod"), 1,
         R"({"templateId":"t1","estado":"conflito","version":null,"codigo":"outro_editando",)"
         R"("detalhe":"Rirod está editando este modelo"})"},
    };
    for (const auto& c : cases) {
        log::Capture logs;
        Renewals renewals;  // outlives the App, whose runtime may still be calling it
        test::TestApp t(scaled());
        // Both are set before the renewal starts, so its first call already fails, and with the
        // chosen error.
        renewals.failing = true;
        renewals.failure = c.failure;
        auto stop = iniciar_renovacao(t.app(), "t1", renewals.renovar());
        ASSERT_TRUE(test::eventually([&] { return !t.events().named("ata:template").empty(); })) << c.name;
        // The event has already been seen; this further wait gives an extra renewal or a second
        // event time to appear before the exact counts are checked.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(renewals.count(), c.attempts) << c.name;
        auto events = t.events().named("ata:template");
        ASSERT_EQ(events.size(), 1u) << c.name;
        // Parsed values are compared, so the order of the keys in the payload does not matter.
        EXPECT_EQ(nlohmann::json::parse(events[0].payload), nlohmann::json::parse(c.payload)) << c.name;
        bool logged = false;
        for (const auto& r : logs.records()) {
            // The capture may hold other records, so only those with this message are checked, and
            // the flag proves that at least one was there.
            if (r.message != "o empréstimo do modelo caiu") continue;
            logged = true;
            EXPECT_EQ(r.level, log::Level::info);
            EXPECT_EQ(r.target, "zub_desktop_lib::ata");
            EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"modelo", "t1"}}));
        }
        EXPECT_TRUE(logged) << c.name;
    }
}

TEST(IniciarRenovacao, a_renewal_that_fails_on_the_network_once_is_retried_and_the_lease_kept) {
    Renewals renewals;  // outlives the App, whose runtime may still be calling it
    test::TestApp t(scaled());
    // The largest number of failures the lease survives: the first call and all retries but the
    // last fail, and the last retry succeeds. One more failure would use up the retries and emit
    // the conflict.
    renewals.failures_left = kRenewalRetries;
    auto stop = iniciar_renovacao(t.app(), "t1", renewals.renovar());
    // The failures, the retry that worked, then the next pause's renewal.
    ASSERT_TRUE(test::eventually([&] { return renewals.count() >= 2 + kRenewalRetries; }));
    {
        std::lock_guard lock(renewals.mutex);
        const auto retry = std::chrono::duration_cast<Steady::duration>(t.app().clock().scaled(kRenewalRetryPause));
        // The second call is a retry, so it is measured against the retry pause, not the pause
        // between ordinary renewals.
        EXPECT_GE(renewals.at[1] - renewals.at[0], retry);
    }
    // Failures that a retry makes good are never reported as a conflict.
    EXPECT_TRUE(t.events().named("ata:template").empty());
}

}  // namespace
}  // namespace zub::ata
