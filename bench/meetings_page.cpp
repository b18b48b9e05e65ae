// One page of the meeting list over 100,000 meetings, read deep in the list (a cursor near the
// end) with and without a filter. Goal: under 2 ms per page.
//
// The page statement is served by the index meetings_keyset; EXPLAIN QUERY PLAN of the filtered
// page reads (checked by MeetingRows.pages_are_read_through_the_keyset_index):
//   SEARCH meetings USING INDEX meetings_keyset ((started_at_ms,id)<(?,?))
// (no temporary B-tree: the index order is the page order, so the scan stops after limit + 1 rows).
#include <benchmark/benchmark.h>

#include <memory>

#include "storage/meeting_row.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;

constexpr int kMeetings = 100'000;
constexpr int kProjects = 10;

struct Data {
    test::TempDir dir;
    std::shared_ptr<Store> store;
    MeetingCursor deep;

    Data() {
        store = open_store(dir.path()).value();
        auto filled = store->with([&](db::Connection& db) -> StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            auto st = ZUB_TRY(
                db.prepare("INSERT INTO meetings (id, title, started_at_ms, project_id) VALUES (?1, ?2, ?3, ?4)"));
            for (int i = 0; i < kMeetings; ++i) {
                st.reset();
                // Every tenth pair of meetings shares a start time, so the id tie-break is exercised.
                st.bind_all("m" + std::to_string(i), "Reunião semanal " + std::to_string(i),
                            std::int64_t{1'700'000'000'000} + (i / 2) * 60'000, "p" + std::to_string(i % kProjects));
                ZUB_TRY_VOID(st.run());
            }
            ZUB_TRY_VOID(db.run("INSERT INTO projects (id, client_id, title) VALUES ('p3', 'c', 'P3')"));
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("fill failed");
        // A cursor 90% of the way down the list.
        auto meeting = meeting_by_id(*store, "m10000").value().value();
        deep = {meeting.startedAtMs, meeting.id};
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_meetings_page_deep(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        auto page = meetings_page(*d.store, d.deep, {}, 50).value();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_meetings_page_deep)->Unit(benchmark::kMillisecond);

// The same page read through one statement prepared before the loop: the bare cost of the query
// and the row reading, which the page above exceeds by what the storage call adds around it.
void BM_meetings_page_deep_bare_statement(benchmark::State& state) {
    auto& d = data();
    auto query = build_page_query(d.deep, {}, 50);
    auto guard = d.store->lock();
    auto st = guard->prepare(query.sql).value();
    for (auto _ : state) {
        st.reset();
        int index = 0;
        for (const auto& value : query.values) std::visit([&](const auto& v) { st.bind(++index, v); }, value);
        auto rows = read_meetings(st).value();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_meetings_page_deep_bare_statement)->Unit(benchmark::kMillisecond);

void BM_meetings_page_deep_project_filter(benchmark::State& state) {
    auto& d = data();
    MeetingFilter filter;
    filter.projectId = "p3";
    for (auto _ : state) {
        auto page = meetings_page(*d.store, d.deep, filter, 50).value();
        if (page.items.size() != 50) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_meetings_page_deep_project_filter)->Unit(benchmark::kMillisecond);

void BM_meetings_page_deep_title_word(benchmark::State& state) {
    auto& d = data();
    MeetingFilter filter;
    filter.query = "semanal 77";
    for (auto _ : state) {
        auto page = meetings_page(*d.store, d.deep, filter, 50).value();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_meetings_page_deep_title_word)->Unit(benchmark::kMillisecond);

// A title word no meeting has: the filter reads every title (the worst case of the title filter).
void BM_meetings_page_title_word_without_match(benchmark::State& state) {
    auto& d = data();
    MeetingFilter filter;
    filter.query = "orçamento";
    for (auto _ : state) {
        auto page = meetings_page(*d.store, std::nullopt, filter, 50).value();
        if (!page.items.empty()) state.SkipWithError("unexpected match");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_meetings_page_title_word_without_match)->Unit(benchmark::kMillisecond);

void BM_meetings_page_deep_orphan(benchmark::State& state) {
    auto& d = data();
    MeetingFilter filter;
    filter.orphan = true;
    for (auto _ : state) {
        auto page = meetings_page(*d.store, d.deep, filter, 50).value();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_meetings_page_deep_orphan)->Unit(benchmark::kMillisecond);

}  // namespace
