// The server's meeting lists and the import: `match_server_meetings` marking a 1,000-entry list
// over 100,000 local meetings (goal: at most 20 ms, one hold of the Store lock), and
// `import_meeting` of a meeting with 5,000 segments through the command against FakeGroups
// (goal: at most 300 ms, one commit).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "grupos/reunioes_do_servidor.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_groups.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;
using nlohmann::json;

// The list built below names ids up to m96904 (999 * 97 + 1), so a smaller count would turn some
// of its known entries into unknown ones.
constexpr int kMeetings = 100'000;

struct Local {
    test::TestApp t;
    json list;

    Local() {
        auto store = t.app().state<Store>();
        auto filled = store->with([&](db::Connection& db) -> StorageResult<void> {
            // One transaction covers all the inserts, so filling costs a single commit instead of
            // one per row.
            auto tx = ZUB_TRY(db.begin());
            auto st = ZUB_TRY(
                db.prepare("INSERT INTO meetings (id, title, started_at_ms, live_meeting_id) VALUES (?1, ?2, ?3, ?4)"));
            for (int i = 0; i < kMeetings; ++i) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset.
                st.reset();
                // Only even meetings get a room; odd ones store NULL there.
                st.bind_all("m" + std::to_string(i), "Reunião " + std::to_string(i), std::int64_t{i},
                            i % 2 == 0 ? std::optional<std::string>("sala" + std::to_string(i)) : std::nullopt);
                ZUB_TRY_VOID(st.run());
            }
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("fill failed");
        json meetings = json::array();
        for (int i = 0; i < 1000; ++i) {
            // A third by room, a third by id, a third unknown.
            const int n = i * 97;
            // Stepping by 97 spreads the entries over the whole table. Entry 1 gives id m98 and no
            // room; entry 2 gives srv2, which no local row has.
            json entry = {{"id", i % 3 == 2 ? "srv" + std::to_string(i) : "m" + std::to_string(n + 1)}, {"title", "x"}};
            // Rounding down to even lands on a meeting that has a room. Entry 3 has n = 291, so it
            // carries sala290, the room of m290, beside its own id m292.
            if (i % 3 == 0) entry["liveMeetingId"] = "sala" + std::to_string(n - n % 2);
            meetings.push_back(entry);
        }
        list = json{{"meetings", meetings}};
    }
};

void BM_match_server_meetings(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count, and the fill should happen once.
    static Local local;
    auto store = local.t.app().state<Store>();
    for (auto _ : state) {
        // Matching marks the list in place, so each iteration needs an unmarked copy, made off the
        // clock.
        state.PauseTiming();
        json answer = local.list;
        state.ResumeTiming();
        grupos::match_server_meetings(*store, answer);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_match_server_meetings)->Unit(benchmark::kMillisecond);

void BM_import_meeting_5000_segments(benchmark::State& state) {
    test::FakeBackend server;
    test::FakeGroups groups(server);
    test::TestApp t(test::backend_options(server));
    test::sign_in_directly(t, server.identity(), std::chrono::seconds(3600));
    json segments = json::array();
    for (int i = 0; i < 5000; ++i) {
        segments.push_back({{"source", i % 2 ? "me" : "them"},
                            {"atMs", i * 1000},
                            {"text", "Trecho da transcrição número " + std::to_string(i) + " com algumas palavras"},
                            {"speakerLabel", "A"}});
    }
    groups.meeting("srv", json{{"meeting", {{"mine", false}, {"title", "Grande"}}}, {"segments", segments}});
    // Server and app outlive the loop, so each iteration imports the same "srv" into the same
    // store.
    for (auto _ : state) {
        auto id = t.invoke("import_meeting", {{"id", "srv"}});
        if (!id) state.SkipWithError("import failed");
    }
}
// Wall time also counts waiting on the fake server, which the calling thread's CPU time would
// miss.
BENCHMARK(BM_import_meeting_5000_segments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
