// `list_meetings` and `search_meetings` end to end through the dispatcher (argument text read
// strictly, the body on the blocking pool, the record JSON written, the answer delivered) over
// 100,000 meetings, each next to the storage call alone (BM_storage_*) over the same database, so
// the difference is what the dispatcher, the arguments and the JSON cost. bench_meetings_page
// times more storage-only page reads. The command bodies run on the blocking pool, so the
// dispatched calls are timed by the clock on the wall, not by this thread's processor time.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/dispatcher.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;

// One database is filled once and then timed in pairs: a BM_list_* or BM_search_* function sends
// argument text through call, and the BM_storage_* function after it makes the matching storage
// call directly on its own thread. The shared Data is built the first time data is called, and
// each benchmark calls data before its timed loop, so the fill is never timed. A pair is
// comparable only while both halves use the same cursor, filter, text and limit, so change them
// together.
constexpr int kMeetings = 100'000;
constexpr int kProjects = 10;

struct Data {
    test::TestApp t;
    std::string deep_cursor;
    MeetingCursor deep;

    Data() {
        auto store = t.app().state<Store>();
        auto filled = store->with([&](db::Connection& db) -> StorageResult<void> {
            // One transaction holds the whole fill: without it SQLite would commit each of the
            // 100,000 inserts separately, which is far slower.
            auto tx = ZUB_TRY(db.begin());
            auto st =
                ZUB_TRY(db.prepare("INSERT INTO meetings (id, title, started_at_ms, project_id, notes, attendees) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            for (int i = 0; i < kMeetings; ++i) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset comes before each bind.
                st.reset();
                // The project follows the last digit of the number, so m10003 belongs to p3. The
                // attendees text holds both an object with name and email and a bare name.
                st.bind_all("m" + std::to_string(i), "Reunião semanal " + std::to_string(i),
                            std::int64_t{1'700'000'000'000} + (i / 2) * 60'000, "p" + std::to_string(i % kProjects),
                            "Notas da reunião " + std::to_string(i) + " com orçamento e próximos passos",
                            std::string(R"([{"name":"Ana","email":"ana@x.com"},"Bruno"])"));
                ZUB_TRY_VOID(st.run());
            }
            // Of the ten project ids used above, p3 alone gets a row in projects here. It is the
            // one the filter benchmarks ask for, and 10,000 meetings carry it.
            ZUB_TRY_VOID(db.run("INSERT INTO projects (id, client_id, title) VALUES ('p3', 'c', 'P3')"));
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("fill failed");
        // The segments go to m0, m500, m1000 and so on up to m99500, so "orçamento" occurs in 200
        // transcript lines as well as in the notes.
        for (int i = 0; i < 200; ++i) {
            auto id = "m" + std::to_string(i * 500);
            if (!insert_segment(*store, id, SpeakerSource::them, 1000, "falamos do cronograma e do orçamento",
                                std::nullopt))
                throw std::runtime_error("segment failed");
        }
        auto meeting = meeting_by_id(*store, "m10000").value().value();
        // m10000 starts at 1,700,000,000,000 + 5,000 * 60,000 = 1,700,300,000,000, and m10001 has
        // the same start, so the time alone would not mark one place in the list; the id completes
        // it.
        deep = {meeting.startedAtMs, meeting.id};
        // The same position as deep in the form the command reads:
        // {"startedAtMs":1700300000000,"id":"m10000"}. The id is pasted in without JSON escaping,
        // which works for ids made of a letter and digits.
        deep_cursor = R"({"startedAtMs":)" + std::to_string(meeting.startedAtMs) + R"(,"id":")" + meeting.id + R"("})";
    }
};

Data& data() {
    // If the constructor throws, the object does not count as built and the next call starts the
    // fill again.
    static Data d;
    return d;
}

// Dispatches one call from its argument text and waits for the answer.
void call(App& app, const std::string& name, const std::string& args, benchmark::State& state) {
    // The callback refers to these locals, so this function must not return before the answer
    // arrives; an answer that never came would block it forever.
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool failed = false;
    dispatch_command_text(app, name, args, "main", [&](Result<nlohmann::json> r) {
        std::lock_guard lock(mutex);
        failed = !r.has_value();
        answered = true;
        // Notifying under the lock keeps the condition variable alive for this call: the waiter
        // cannot see answered and return until the lock is released.
        done.notify_one();
    });
    // Taken only after the dispatch, so a callback run inline on this thread would not find the
    // mutex already held by it.
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    done.wait(lock, [&] { return answered; });
    if (failed) state.SkipWithError("the command failed");
}

void BM_list_meetings_first_page(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) call(d.t.app(), "list_meetings", "{}", state);
}
BENCHMARK(BM_list_meetings_first_page)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_storage_meetings_page_first_page(benchmark::State& state) {
    auto& d = data();
    auto store = d.t.app().state<Store>();
    for (auto _ : state) {
        // The dispatched half sends no limit, so this 10 has to equal the command's default for
        // the two to read the same page.
        auto page = meetings_page(*store, std::nullopt, {}, 10);
        if (!page) state.SkipWithError("the page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_storage_meetings_page_first_page)->Unit(benchmark::kMillisecond);

void BM_list_meetings_deep_page_50(benchmark::State& state) {
    auto& d = data();
    // The cursor goes in as a nested object, not as a quoted string.
    const std::string args = R"({"limit":50,"cursor":)" + d.deep_cursor + "}";
    for (auto _ : state) call(d.t.app(), "list_meetings", args, state);
}
BENCHMARK(BM_list_meetings_deep_page_50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_storage_meetings_page_deep_50(benchmark::State& state) {
    auto& d = data();
    auto store = d.t.app().state<Store>();
    for (auto _ : state) {
        auto page = meetings_page(*store, d.deep, {}, 50);
        if (!page) state.SkipWithError("the page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_storage_meetings_page_deep_50)->Unit(benchmark::kMillisecond);

void BM_list_meetings_deep_page_50_project_filter(benchmark::State& state) {
    auto& d = data();
    const std::string args = R"({"limit":50,"filter":{"projectId":"p3"},"cursor":)" + d.deep_cursor + "}";
    for (auto _ : state) call(d.t.app(), "list_meetings", args, state);
}
BENCHMARK(BM_list_meetings_deep_page_50_project_filter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_storage_meetings_page_deep_50_project_filter(benchmark::State& state) {
    auto& d = data();
    auto store = d.t.app().state<Store>();
    MeetingFilter filter;
    filter.projectId = "p3";
    for (auto _ : state) {
        auto page = meetings_page(*store, d.deep, filter, 50);
        if (!page) state.SkipWithError("the page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_storage_meetings_page_deep_50_project_filter)->Unit(benchmark::kMillisecond);

void BM_search_meetings_title_word(benchmark::State& state) {
    auto& d = data();
    // The text occurs in the title of m7777 and in those of m77770 to m77779. No limit is sent, so
    // the 12 in the storage half has to equal the command's default.
    for (auto _ : state) call(d.t.app(), "search_meetings", R"({"query":"semanal 7777"})", state);
}
BENCHMARK(BM_search_meetings_title_word)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_storage_search_meeting_texts_title_word(benchmark::State& state) {
    auto& d = data();
    auto store = d.t.app().state<Store>();
    for (auto _ : state) {
        auto hits = search_meeting_texts(*store, "semanal 7777", 12);
        if (!hits) state.SkipWithError("the search failed");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_storage_search_meeting_texts_title_word)->Unit(benchmark::kMillisecond);

void BM_search_meetings_accent_folded_everywhere(benchmark::State& state) {
    auto& d = data();
    // The query has no cedilla while the notes of all the meetings have one, so a match depends on
    // accent folding, and every meeting is a candidate for the 50 places.
    for (auto _ : state) call(d.t.app(), "search_meetings", R"({"query":"orcamento","limit":50})", state);
}
BENCHMARK(BM_search_meetings_accent_folded_everywhere)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_storage_search_meeting_texts_accent_folded_everywhere(benchmark::State& state) {
    auto& d = data();
    auto store = d.t.app().state<Store>();
    for (auto _ : state) {
        auto hits = search_meeting_texts(*store, "orcamento", 50);
        if (!hits) state.SkipWithError("the search failed");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_storage_search_meeting_texts_accent_folded_everywhere)->Unit(benchmark::kMillisecond);

}  // namespace
