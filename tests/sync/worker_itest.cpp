// The synchronisation worker, its upload pass and the room sweep against real SQLite files and
// the fake backend's sync routes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "context/states.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_rooms.hpp"
#include "support/fake_sync.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "sync/local_copies.hpp"
#include "sync/sweep.hpp"
#include "sync/worker.hpp"

namespace zub {
namespace {

std::vector<NewSegment> segments_of(const std::vector<std::string>& texts) {
    std::vector<NewSegment> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i].text = texts[i];
    return out;
}

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

constexpr const char* kRecord = "/api/v1/meetings/sync";
constexpr const char* kPages = "/api/v1/meetings/sync/segments";
constexpr const char* kSweep = "/api/v1/meetings/deleted";

test::TestAppOptions manual(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    o.manual_clock = true;
    return o;
}

class Worker : public ::testing::Test {
protected:
    Worker() : t(manual(server)), rooms(server), sync(server) { test::sign_in_directly(t, server.identity(), 3600s); }

    App& app() { return t.app(); }
    Store& store() { return *app().state<Store>(); }
    void add(const std::string& id, std::int64_t started = 1000, std::optional<std::string> room = std::nullopt) {
        Meeting m;
        m.id = id;
        m.title = "Reunião " + id;
        m.startedAtMs = started;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
        // Queued meetings keep their creation order: each gets its own queue time.
        t.manual_clock()->advance(1ms);
    }
    void add_segments(const std::string& id, int count, const std::string& prefix = "fala ") {
        std::vector<NewSegment> segments(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) segments[static_cast<std::size_t>(i)].text = prefix + std::to_string(i);
        ASSERT_TRUE(insert_segments(store(), id, segments).has_value());
    }
    bool queued(const std::string& id) { return is_queued(store(), id).value(); }
    std::expected<void, std::string> pass() {
        return test::co_run(app().runtime().get_executor(), sync::rodada_de_envio(app()));
    }
    std::expected<void, std::string> sweep() {
        return test::co_run(app().runtime().get_executor(), sync::sincronizar_salas(app()));
    }
    std::vector<std::string> recorded_ids() {
        std::vector<std::string> ids;
        for (const auto& r : sync.records()) ids.push_back(r["id"]);
        return ids;
    }
    void wait_for_requests(const char* path, std::size_t n) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (server.requests_to(path).size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(server.requests_to(path).size(), n);
    }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
    test::FakeSync sync;
};

// --- one upload pass ------------------------------------------------------------------------

TEST_F(Worker, a_pass_uploads_at_most_five_meetings_oldest_first_and_dequeues_them) {
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) add(id);
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(recorded_ids(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    for (const char* id : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(queued(id)) << id;
    EXPECT_TRUE(queued("f"));
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("f"));
}

TEST_F(Worker, with_nothing_queued_a_pass_sends_nothing) {
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(server.requests().empty());
}

// Mended: the queue row read before the upload is the one that goes, so an edit written while
// the upload was in flight stays queued and goes up on the next pass.
TEST_F(Worker, an_edit_made_while_the_meeting_uploads_stays_queued) {
    add("m");
    Reply held = Reply::json(json{{"lastSeq", 0}});
    held.hold = true;
    sync.record_reply("m", held);
    std::thread edit([&] {
        wait_for_requests(kRecord, 1);
        ASSERT_TRUE(
            update_meeting_texts(store(), "m", std::nullopt, std::string("nota nova"), std::nullopt).has_value());
        server.release_held();
    });
    ASSERT_TRUE(pass().has_value());
    edit.join();
    EXPECT_TRUE(queued("m"));
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("m"));
    ASSERT_EQ(sync.records().size(), 2u);
    EXPECT_EQ(sync.records()[1]["notes"], "nota nova");
}

TEST_F(Worker, the_pass_ends_at_the_first_transient_failure_but_not_at_a_refusal) {
    for (const char* id : {"a", "b", "c", "d", "e"}) add(id);
    sync.record_reply("b", test::FakeRooms::dropped());
    log::Capture capture;
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(recorded_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(queued("a"));
    for (const char* id : {"b", "c", "d", "e"}) EXPECT_TRUE(queued(id)) << id;

    server.clear_requests();
    sync.record_reply("b", Reply::empty(422));
    ASSERT_TRUE(pass().has_value());
    // b is refused: marked and left behind; the pass goes on with the others.
    EXPECT_TRUE(capture.has("o servidor recusou esta reunião; ela sai da frente da fila"));
    EXPECT_EQ(refused_count(store()).value(), 1);
    for (const char* id : {"c", "d", "e"}) EXPECT_FALSE(queued(id)) << id;
    EXPECT_TRUE(queued("b"));

    // Refused meetings rest six hours before they are offered again.
    sync.record_reply_always(std::nullopt);
    server.clear_requests();
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(server.requests_to(kRecord).empty());
    t.manual_clock()->advance(std::chrono::milliseconds(kRefusalRestMs));
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("b"));
}

TEST_F(Worker, a_duplicate_adopts_the_server_id_or_merges_into_the_local_copy_that_has_it) {
    add("local");
    add_segments("local", 2);
    sync.record_reply("local", Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409));
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "local").value().has_value());
    ASSERT_TRUE(meeting_by_id(store(), "servidor").value().has_value());
    EXPECT_EQ(transcript(store(), "servidor").value().size(), 2u);

    // Now a second local copy meets the id of one that exists here: the two become one.
    add("outra");
    add_segments("outra", 3);
    sync.record_reply("outra", Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409));
    sync.record_reply_always(std::nullopt);
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "outra").value().has_value());
    // "fala 0" and "fala 1" were there already; "fala 2" is added.
    EXPECT_EQ(transcript(store(), "servidor").value().size(), 3u);
}

TEST_F(Worker, a_duplicate_naming_the_meeting_itself_or_no_id_loses_nothing) {
    add("m");
    add_segments("m", 2);
    for (const char* existing : {"m", ""}) {
        log::Capture capture;
        sync.record_reply("m", Reply::json(json{{"error", "copia_duplicada"}, {"existingId", existing}}, 409));
        ASSERT_TRUE(pass().has_value());
        ASSERT_TRUE(meeting_by_id(store(), "m").value().has_value()) << existing;
        EXPECT_EQ(transcript(store(), "m").value().size(), 2u) << existing;
        EXPECT_FALSE(meeting_by_id(store(), "").value().has_value()) << existing;
        EXPECT_TRUE(queued("m")) << existing;  // kept for a later try
        EXPECT_TRUE(capture.has("não deu para adotar a cópia do servidor")) << existing;
    }
    // A direct merge of a meeting into itself is refused too.
    sync::fundir_copias_duplicadas(app(), "m", "m");
    EXPECT_EQ(transcript(store(), "m").value().size(), 2u);
}

// Mended: the meeting being recorded (or whose recording is starting) is never renamed, merged
// away or removed by an upload's answer: the recording keeps writing under its id. Its queue row
// stays and the answer is handled by the first upload after the recording ends.
TEST_F(Worker, an_upload_answer_never_renames_or_removes_the_meeting_being_recorded) {
    struct Case {
        const char* name;
        Reply reply;
        const char* after;  ///< the id the segments are under once the recording ended (none: gone)
    };
    const std::vector<Case> cases = {
        {"adoption of the server's id",
         Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409), "servidor"},
        {"merge into the local copy with the server's id",
         Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "outra"}}, 409), "outra"},
        {"deleted on the server", Reply::empty(410), nullptr},
    };
    for (const auto& c : cases) {
        test::TestApp other(manual(server));
        test::sign_in_directly(other, server.identity(), 3600s);
        Store& s = *other.app().state<Store>();
        for (const char* id : {"gravando", "outra"}) {
            Meeting m;
            m.id = id;
            m.startedAtMs = 1000;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
        }
        ASSERT_TRUE(insert_segments(s, "gravando", segments_of({"antes"})).has_value());
        ASSERT_TRUE(dequeue_meeting(s, queued_meeting(s, "outra").value().value()).has_value());
        {
            auto live = other.app().state<Live>()->current.lock();
            *live = LiveSession{};
            (*live)->snapshot.meeting_id = "gravando";
        }
        sync.record_reply_always(c.reply);
        auto run_pass = [&] {
            return test::co_run(other.app().runtime().get_executor(), sync::rodada_de_envio(other.app()));
        };
        ASSERT_TRUE(run_pass().has_value()) << c.name;
        // The recording goes on under its id and what it stores stays queued.
        ASSERT_TRUE(other.app().state<Live>()->current.lock()->has_value()) << c.name;
        ASSERT_TRUE(meeting_by_id(s, "gravando").value().has_value()) << c.name;
        ASSERT_TRUE(insert_segments(s, "gravando", segments_of({"depois"})).has_value());
        EXPECT_EQ(transcript(s, "gravando").value().size(), 2u) << c.name;
        EXPECT_TRUE(is_queued(s, "gravando").value()) << c.name;
        EXPECT_FALSE(meeting_by_id(s, "servidor").value().has_value()) << c.name;

        // The recording ends: the next pass handles the answer.
        other.app().state<Live>()->current.lock()->reset();
        ASSERT_TRUE(run_pass().has_value()) << c.name;
        EXPECT_FALSE(meeting_by_id(s, "gravando").value().has_value()) << c.name;
        if (c.after) {
            EXPECT_EQ(transcript(s, c.after).value().size(), 2u) << c.name;
        }
        sync.record_reply_always(std::nullopt);
    }
}

TEST_F(Worker, a_meeting_gone_from_the_server_is_removed_here) {
    add("m");
    sync.record_reply("m", Reply::empty(410));
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "m").value().has_value());
    EXPECT_FALSE(queued("m"));
    ASSERT_EQ(t.events().named("meetings:deleted").size(), 1u);
    EXPECT_EQ(t.events().named("meetings:deleted")[0].payload, R"({"meetingId":"m"})");
}

// Mended: a failure the server's answer causes moves the pass on to the next meeting, and after
// a few in a row (each in a pass in which another meeting went up) the meeting rests as a
// refused one does, with one WARN line.
TEST_F(Worker, a_meeting_the_server_keeps_answering_badly_does_not_hold_up_the_others) {
    struct Case {
        const char* name;
        Reply record;
        std::optional<Reply> page;
    };
    const std::vector<Case> cases = {
        {"409 without the duplicate body", Reply::json(json{{"error", "copia_duplicada"}}, 409), std::nullopt},
        {"a 2xx that is not a mark", Reply::json(json{{"ok", true}}), std::nullopt},
        {"5xx every time", Reply::empty(500), std::nullopt},
        {"a mark that does not move", Reply::json(json{{"lastSeq", 0}}), Reply::json(json{{"lastSeq", 0}})},
    };
    for (const auto& c : cases) {
        test::TestApp other(manual(server));
        Store& s = *other.app().state<Store>();
        test::sign_in_directly(other, server.identity(), 3600s);
        auto add_meeting = [&](const std::string& id, std::int64_t started) {
            Meeting m;
            m.id = id;
            m.startedAtMs = started;  // the queue order: "ruim" heads it
            ASSERT_TRUE(insert_meeting(s, m).has_value());
        };
        add_meeting("ruim", 1);
        ASSERT_TRUE(insert_segments(s, "ruim", segments_of({"fala"})).has_value());
        auto run_pass = [&] {
            return test::co_run(other.app().runtime().get_executor(), sync::rodada_de_envio(other.app()));
        };
        server.clear_requests();
        log::Capture capture;
        for (int pass = 0; pass < sync::kAnswerFailuresBeforeRest; ++pass) {
            // Each pass has meetings behind it that the server takes.
            const std::string boa1 = "boa1-" + std::to_string(pass);
            const std::string boa2 = "boa2-" + std::to_string(pass);
            add_meeting(boa1, 10 + 2 * pass);
            add_meeting(boa2, 11 + 2 * pass);
            sync.record_reply("ruim", c.record);
            if (c.page) sync.page_reply_at(pass, *c.page);
            ASSERT_TRUE(run_pass().has_value()) << c.name;
            // The meetings behind it went up in the same pass.
            EXPECT_FALSE(is_queued(s, boa1).value()) << c.name;
            EXPECT_FALSE(is_queued(s, boa2).value()) << c.name;
        }
        EXPECT_EQ(refused_count(s).value(), 1) << c.name;
        EXPECT_TRUE(is_queued(s, "ruim").value()) << c.name;
        std::size_t warnings = 0;
        for (const auto& r : capture.records())
            warnings += r.level == log::Level::warn &&
                        r.message == "o servidor recusou esta reunião; ela sai da frente da fila";
        EXPECT_EQ(warnings, 1u) << c.name;
        // It rests: the next pass does not post it.
        const auto posted = server.requests_to(kRecord).size();
        ASSERT_TRUE(run_pass().has_value()) << c.name;
        EXPECT_EQ(server.requests_to(kRecord).size(), posted) << c.name;

        // Mended: back from its rest and alone in the queue, it is tried again and, answered as
        // badly, rests again after as many passes rather than being sent every pass for good.
        other.manual_clock()->advance(std::chrono::milliseconds(kRefusalRestMs));
        for (int pass = 0; pass < sync::kAnswerFailuresBeforeRest; ++pass) {
            sync.record_reply("ruim", c.record);
            if (c.page) sync.page_reply_at(sync::kAnswerFailuresBeforeRest + pass, *c.page);
            ASSERT_TRUE(run_pass().has_value()) << c.name;
        }
        const auto retried = posted + static_cast<std::size_t>(sync::kAnswerFailuresBeforeRest);
        EXPECT_EQ(server.requests_to(kRecord).size(), retried) << c.name;
        ASSERT_TRUE(run_pass().has_value()) << c.name;
        EXPECT_EQ(server.requests_to(kRecord).size(), retried) << c.name;
        EXPECT_EQ(queued_meeting(s, "ruim").value().value().refusals, 2) << c.name;
        sync.page_reply_always(std::nullopt);
    }
}

// Mended: more meetings the server keeps answering badly at the head of the queue than a pass
// picks at a time no longer starve the ones behind them: the pass goes on to the next queued
// ones, the bad ones rest after their third failure, and the good ones go up within a few passes,
// at most five a pass.
TEST_F(Worker, bad_meetings_at_the_head_of_the_queue_do_not_starve_the_ones_behind_them) {
    struct Case {
        const char* name;
        int bad;
        Reply reply;
        int rested;  // the bad ones tried in a pass where another went up
    };
    const std::vector<Case> cases = {
        {"five answered 500", 5, Reply::empty(500), 5},
        {"six answered 500", 6, Reply::empty(500), 6},
        {"six answered a page that is not a mark", 6,
         Reply::text("<html><body>Entre para navegar</body></html>", 200, "text/html"), 6},
        // More than a pass tries: the first pass meets only bad ones, which then go last.
        {"twenty-five answered 500", 25, Reply::empty(500), 5},
    };
    constexpr int kGood = 15;
    constexpr int kMostPasses = 10;
    for (const auto& c : cases) {
        test::FakeBackend backend;
        test::TestApp other(manual(backend));
        test::FakeSync server_sync(backend);
        test::sign_in_directly(other, backend.identity(), 3600s);
        Store& s = *other.app().state<Store>();
        std::vector<std::string> good;
        for (int i = 0; i < c.bad + kGood; ++i) {
            Meeting m;
            m.id = (i < c.bad ? "ruim-" : "boa-") + std::to_string(i);
            m.startedAtMs = 1 + i;  // the queue order: the bad ones head it
            ASSERT_TRUE(insert_meeting(s, m).has_value());
            if (i >= c.bad) good.push_back(m.id);
            for (int pass = 0; i < c.bad && pass < kMostPasses; ++pass) server_sync.record_reply(m.id, c.reply);
        }
        auto good_queued = [&] {
            return std::count_if(good.begin(), good.end(), [&](const auto& id) { return is_queued(s, id).value(); });
        };
        int passes = 0;
        while (good_queued() > 0 && passes < kMostPasses) {
            const auto before = good_queued();
            ASSERT_TRUE(test::co_run(other.app().runtime().get_executor(), sync::rodada_de_envio(other.app())));
            ++passes;
            EXPECT_LE(before - good_queued(), sync::kMeetingsPerPass) << c.name;
        }
        EXPECT_EQ(good_queued(), 0) << c.name;
        EXPECT_LE(passes, sync::kAnswerFailuresBeforeRest + 1) << c.name;
        EXPECT_EQ(refused_count(s).value(), c.rested) << c.name;
        std::printf("[ figures  ] %s ahead of %d good: every good one up after %d passes\n", c.name, kGood, passes);
    }
}

// Mended: a server that answers every meeting badly (down, or a captive portal's page in place
// of every answer) says nothing about any one meeting: however long it lasts, no meeting rests,
// and the first pass after it recovers uploads again.
TEST_F(Worker, a_server_that_answers_every_meeting_badly_rests_none_of_them) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {"500 to everything", Reply::empty(500)},
        {"a captive portal's page to everything",
         Reply::text("<html><body>Entre para navegar</body></html>", 200, "text/html")},
    };
    constexpr int kMeetings = 20;
    for (const auto& c : cases) {
        test::TestApp other(manual(server));
        Store& s = *other.app().state<Store>();
        test::sign_in_directly(other, server.identity(), 3600s);
        for (int i = 0; i < kMeetings; ++i) {
            Meeting m;
            m.id = "m" + std::to_string(100 + i);
            m.startedAtMs = 1 + i;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
        }
        auto run_pass = [&] {
            return test::co_run(other.app().runtime().get_executor(), sync::rodada_de_envio(other.app()));
        };
        auto queued_count = [&] {
            int n = 0;
            for (int i = 0; i < kMeetings; ++i) n += is_queued(s, "m" + std::to_string(100 + i)).value() ? 1 : 0;
            return n;
        };
        sync.record_reply_always(c.reply);
        log::Capture capture;
        // Long enough to have rested every meeting twice over, had each bad answer counted.
        const int passes = 2 * sync::kAnswerFailuresBeforeRest * kMeetings / static_cast<int>(sync::kMeetingsPerPass);
        for (int pass = 0; pass < passes; ++pass) {
            const auto posted = server.requests_to(kRecord).size();
            ASSERT_TRUE(run_pass().has_value()) << c.name;
            // Each pass goes past the meetings it picked first, but only so far.
            EXPECT_EQ(server.requests_to(kRecord).size() - posted,
                      std::min<std::size_t>(kMeetings, sync::kMeetingsTriedPerPass))
                << c.name;
        }
        EXPECT_EQ(refused_count(s).value(), 0) << c.name;
        EXPECT_FALSE(capture.has("o servidor recusou esta reunião; ela sai da frente da fila")) << c.name;
        EXPECT_EQ(queued_count(), kMeetings) << c.name;

        sync.record_reply_always(std::nullopt);
        ASSERT_TRUE(run_pass().has_value()) << c.name;
        EXPECT_EQ(queued_count(), kMeetings - static_cast<int>(sync::kMeetingsPerPass)) << c.name;
        for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(run_pass().has_value()) << c.name;
        EXPECT_EQ(queued_count(), 0) << c.name;
    }
}

TEST_F(Worker, the_meeting_being_recorded_goes_up_at_most_once_in_600_seconds) {
    add("live");
    {
        auto live = app().state<Live>()->current.lock();
        *live = LiveSession{};
        (*live)->snapshot.meeting_id = "live";
    }
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("live"));
    add_segments("live", 1);
    add("other");
    t.manual_clock()->advance(599s);
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(queued("live"));
    EXPECT_FALSE(queued("other"));
    EXPECT_TRUE(sync::envio_ao_vivo_liberado(app(), "another"));
    t.manual_clock()->advance(1s);
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("live"));
}

// Reliability: 4,500 segments go in pages of 2000, 2000 and 500; an upload broken off after a
// page resumes from the server's mark, and the server ends with every segment once.
TEST_F(Worker, an_interrupted_upload_resumes_from_the_servers_mark) {
    add("m");
    add_segments("m", 4500);
    sync.page_reply_at(1, Reply::empty(503));
    ASSERT_TRUE(pass().has_value());
    EXPECT_TRUE(queued("m"));
    EXPECT_EQ(sync.seqs("m").size(), 2000u);

    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("m"));
    auto pages = server.requests_to(kPages);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].json()["items"].size(), 2000u);
    EXPECT_EQ(pages[3].json()["items"].size(), 500u);
    // The second attempt started after the mark the record's answer reported.
    EXPECT_EQ(pages[2].json()["items"][0]["seq"], sync.seqs("m")[1999] + 1);
    auto seqs = sync.seqs("m");
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
    EXPECT_EQ(seqs.size(), 4500u);
}

// --- the worker loop ----------------------------------------------------------------------

// A pause that lets `passes` passes run, then holds the worker until it is stopped; the test
// waits until the last pass ended (the pause after it was entered).
struct CountedPause {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int passes = 0;

    sync::LoopPause pause() {
        return [this](App& app, const async::Cancel& stop) -> boost::asio::awaitable<bool> {
            int call = 0;
            {
                std::lock_guard lock(mutex);
                call = ++calls;
                changed.notify_all();
            }
            if (call <= passes) co_return true;
            co_return co_await async::sleep_for(app.clock(), 24h, stop);
        };
    }
    bool wait_for_calls(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return calls >= n; });
    }
};

TEST_F(Worker, the_worker_sweeps_every_tenth_pass_and_carries_on_after_failures) {
    add("m", 1000, "sala");
    sync.sweep_reply(Reply::empty(500));
    sync.record_reply_always(test::FakeRooms::dropped());
    CountedPause counted;
    counted.passes = 11;
    sync::SyncWorkerOptions options;
    options.pause = counted.pause();
    async::Cancel stop = options.stop;
    log::Capture capture;
    boost::asio::co_spawn(app().runtime(), sync::laco_de_sincronizacao(app(), std::move(options)),
                          boost::asio::detached);
    ASSERT_TRUE(counted.wait_for_calls(12));
    // Passes 0 and 10 swept; every pass tried the upload and failed, and the worker went on.
    EXPECT_EQ(server.requests_to(kSweep).size(), 2u);
    EXPECT_EQ(server.requests_to(kRecord).size(), 11u);
    EXPECT_TRUE(queued("m"));
    stop.cancel();

    // Later passes, now with a backend that answers, finish the work.
    sync.sweep_reply(std::nullopt);
    sync.record_reply_always(std::nullopt);
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(queued("m"));
}

TEST_F(Worker, the_worker_keeps_going_when_storage_or_the_session_fail) {
    struct Case {
        const char* name;
        std::function<void(test::TestApp&)> spoil;
    };
    const std::vector<Case> cases = {
        {"the queue table is gone",
         [](test::TestApp& a) {
             ASSERT_TRUE(
                 a.app().state<Store>()->with([](db::Connection& db) { return db.run("DROP TABLE sync_queue"); }));
         }},
        {"nobody is signed in", [](test::TestApp&) {}},
    };
    for (const auto& c : cases) {
        test::TestApp other(manual(server));
        Meeting m;
        m.id = "x";
        ASSERT_TRUE(insert_meeting(*other.app().state<Store>(), m).has_value());
        ASSERT_TRUE(set_live_meeting_id(*other.app().state<Store>(), "x", "sala").has_value());
        c.spoil(other);
        server.clear_requests();
        CountedPause counted;
        counted.passes = 3;
        sync::SyncWorkerOptions options;
        options.pause = counted.pause();
        async::Cancel stop = options.stop;
        log::Capture capture;
        boost::asio::co_spawn(other.app().runtime(), sync::laco_de_sincronizacao(other.app(), std::move(options)),
                              boost::asio::detached);
        EXPECT_TRUE(counted.wait_for_calls(4)) << c.name;
        stop.cancel();
        EXPECT_TRUE(server.requests_to(kRecord).empty()) << c.name;
        EXPECT_TRUE(server.requests_to(kSweep).empty()) << c.name;
    }
}

TEST_F(Worker, without_background_work_the_hook_starts_nothing) {
    add("m");
    sync::start_sync_worker(app());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(queued("m"));
}

// --- the room sweep -------------------------------------------------------------------------

TEST_F(Worker, without_rooms_the_sweep_sends_nothing) {
    add("m");
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Worker, thousands_of_rooms_go_in_sorted_requests_of_at_most_1000_with_one_token) {
    std::vector<std::string> ids;
    ASSERT_TRUE(store()
                    .with([](db::Connection& db) -> StorageResult<void> {
                        auto tx = ZUB_TRY(db.begin());
                        for (int i = 0; i < 2500; ++i) {
                            auto id = "m" + std::to_string(i);
                            ZUB_TRY(db.run("INSERT INTO meetings (id, title, started_at_ms) VALUES (?1, 't', 0)", id));
                            ZUB_TRY(db.run("UPDATE meetings SET live_meeting_id = ?2 WHERE id = ?1", id,
                                           "r" + std::to_string(2499 - i)));
                        }
                        return tx.commit();
                    })
                    .has_value());
    const int refreshes = server.identity().token_requests("refresh_token");
    ASSERT_TRUE(sweep().has_value());
    auto sweeps = sync.sweeps();
    ASSERT_EQ(sweeps.size(), 3u);
    EXPECT_EQ(sweeps[0].size(), 1000u);
    EXPECT_EQ(sweeps[1].size(), 1000u);
    EXPECT_EQ(sweeps[2].size(), 500u);
    std::vector<std::string> all;
    for (const auto& s : sweeps) all.insert(all.end(), s.begin(), s.end());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    auto requests = server.requests_to(kSweep);
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), requests[0].header("authorization"));
    EXPECT_EQ(server.identity().token_requests("refresh_token"), refreshes);
}

TEST_F(Worker, the_sweep_follows_the_rooms_then_removes_the_deleted_ones) {
    add("a", 1000, "sala-a");
    add("b", 1000, "sala-b");
    add("c", 1000, "sala-comum");
    add("d", 1000, "sala-comum");
    sync.room("sala-a", json{{"title", "Novo título"}});
    sync.room("sala-b", json{{"title", "Apagada"}});
    sync.deleted_room("sala-b");
    sync.room("sala-comum", json{{"title", "Comum"}});
    ASSERT_TRUE(sweep().has_value());
    EXPECT_EQ(meeting_by_id(store(), "a").value()->title, "Novo título");
    EXPECT_FALSE(meeting_by_id(store(), "b").value().has_value());
    // The two copies of one room became one (equal counts: the first by start, then order).
    const bool c_left = meeting_by_id(store(), "c").value().has_value();
    const bool d_left = meeting_by_id(store(), "d").value().has_value();
    EXPECT_NE(c_left, d_left);
    EXPECT_EQ(meeting_by_id(store(), c_left ? "c" : "d").value()->title, "Comum");
    ASSERT_EQ(sync.sweeps().size(), 1u);
    EXPECT_EQ(sync.sweeps()[0], (std::vector<std::string>{"sala-a", "sala-b", "sala-comum"}));
}

TEST_F(Worker, a_failed_request_of_the_sweep_applies_nothing) {
    add("a", 1000, "sala-a");
    sync.room("sala-a", json{{"title", "Novo"}});
    sync.deleted_room("sala-a");
    for (const auto& reply : {Reply::empty(500), Reply::json(json{{"rooms", json::array()}}),
                              test::FakeRooms::dropped(), Reply::empty(401)}) {
        sync.sweep_reply(reply);
        EXPECT_FALSE(sweep().has_value()) << reply.status;
        ASSERT_TRUE(meeting_by_id(store(), "a").value().has_value());
        EXPECT_EQ(meeting_by_id(store(), "a").value()->title, "Reunião a");
    }
    // An answer without "rooms" follows nothing but removes the deleted.
    sync.sweep_reply(Reply::json(json{{"deleted", json::array({"sala-a"})}}));
    EXPECT_TRUE(sweep().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "a").value().has_value());
}

TEST_F(Worker, the_copy_with_more_segments_stays_and_the_other_is_deleted_on_the_server_then_merged) {
    add("poucos", 500, "sala");
    add_segments("poucos", 10, "x ");
    add("muitos", 2000, "sala");
    add_segments("muitos", 25);
    ASSERT_TRUE(
        update_meeting_texts(store(), "poucos", std::nullopt, std::string(" decisão "), std::nullopt).has_value());
    ASSERT_TRUE(sweep().has_value());
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"poucos"}));
    EXPECT_FALSE(meeting_by_id(store(), "poucos").value().has_value());
    EXPECT_EQ(transcript(store(), "muitos").value().size(), 35u);
    EXPECT_EQ(meeting_by_id(store(), "muitos").value()->notes, " decisão ");
}

// Mended: the copy being recorded is always the one kept, whatever the counts; the other is
// merged into it and the recording goes on. A room deleted on the server leaves the copy being
// recorded alone until the recording ends.
TEST_F(Worker, the_sweep_keeps_the_copy_being_recorded) {
    add("gravando", 5000, "sala");
    add_segments("gravando", 2, "g ");
    add("antiga", 500, "sala");
    add_segments("antiga", 10, "a ");
    {
        auto live = app().state<Live>()->current.lock();
        *live = LiveSession{};
        (*live)->snapshot.meeting_id = "gravando";
    }
    ASSERT_TRUE(sweep().has_value());
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"antiga"}));
    EXPECT_FALSE(meeting_by_id(store(), "antiga").value().has_value());
    EXPECT_EQ(transcript(store(), "gravando").value().size(), 12u);
    EXPECT_TRUE(app().state<Live>()->current.lock()->has_value());

    ASSERT_TRUE(set_live_meeting_id(store(), "gravando", "sala-gravando").has_value());
    sync.deleted_room("sala-gravando");
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(meeting_by_id(store(), "gravando").value().has_value());
    EXPECT_TRUE(app().state<Live>()->current.lock()->has_value());
    app().state<Live>()->current.lock()->reset();
    ASSERT_TRUE(sweep().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "gravando").value().has_value());
}

boost::asio::awaitable<void> sweep_and_count(App& app, std::atomic<int>& done) {
    (void)co_await sync::sincronizar_salas(app);
    ++done;
}

// Mended: two sweeps at once (the worker's and `sync_rooms_now`) merge a copy once: each segment
// and tip of the copy that goes ends up exactly once in the copy that stays.
TEST_F(Worker, two_sweeps_at_once_leave_each_segment_once) {
    for (int trial = 0; trial < 30; ++trial) {
        test::TestApp other(manual(server));
        Store& s = *other.app().state<Store>();
        for (const auto& [id, count] : {std::pair{"fica", 20}, std::pair{"sai", 10}}) {
            Meeting m;
            m.id = id;
            m.startedAtMs = 1000;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
            ASSERT_TRUE(set_live_meeting_id(s, id, "sala").has_value());
            std::vector<NewSegment> segments(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                segments[static_cast<std::size_t>(i)].text = std::string(id) + std::to_string(i);
            ASSERT_TRUE(insert_segments(s, id, segments).has_value());
        }
        ASSERT_TRUE(insert_tip(s, "sai", "k", "s", "dica", std::nullopt, 5).has_value());
        test::sign_in_directly(other, server.identity(), 3600s);
        std::atomic<int> done{0};
        for (int i = 0; i < 2; ++i)
            boost::asio::co_spawn(other.app().runtime(), sweep_and_count(other.app(), done), boost::asio::detached);
        auto until = std::chrono::steady_clock::now() + 20s;
        while (done < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(done, 2);
        EXPECT_EQ(transcript(s, "fica").value().size(), 30u) << trial;
        EXPECT_EQ(tips_of_meeting(s, "fica").value().size(), 1u) << trial;
        EXPECT_FALSE(meeting_by_id(s, "sai").value().has_value()) << trial;
    }
}

// Mended: the worker's handling of a duplicate answer and a room sweep (`sync_rooms_now`) never
// change the same copies at once, and an answer the server gave before a sweep is not acted on
// after it (the meeting asks again): however the two overlap, one whole copy stays here and on
// the server. The server holds "b"; "a", a second copy of its room here with more segments, is
// answered that the server holds it as "b" for as long as the server copy "b" lives.
TEST_F(Worker, a_room_sweep_overlapping_a_duplicate_answer_leaves_one_whole_copy_here_and_on_the_server) {
    enum class Overlap { answer_held_across_a_sweep, answer_held_until_the_sweep_deletes, worker_first, at_once };
    struct Case {
        const char* name;
        Overlap overlap;
        int trials;
    };
    const std::vector<Case> cases = {
        {"the answer is held while a whole sweep runs", Overlap::answer_held_across_a_sweep, 1},
        {"the answer arrives while the sweep deletes the server copy", Overlap::answer_held_until_the_sweep_deletes, 1},
        {"the worker handles the answer before the sweep", Overlap::worker_first, 1},
        {"both start at once", Overlap::at_once, 50},
    };
    const std::vector<std::string> a_texts = {"fala 0", "fala 1", "fala 2", "fala 3", "fala 4", "fala 5",
                                              "fala 6", "fala 7", "fala 8", "fala 9", "a 0",    "a 1"};
    const std::vector<std::string> b_texts = {"fala 8", "fala 9", "b 0", "b 1", "b 2"};
    std::vector<std::string> whole = a_texts;
    whole.insert(whole.end(), {"b 0", "b 1", "b 2"});
    std::sort(whole.begin(), whole.end());
    for (const auto& c : cases) {
        for (int trial = 0; trial < c.trials; ++trial) {
            // A server of its own: its held answers are let go once for good.
            test::FakeBackend backend;
            test::TestApp other(manual(backend));
            test::FakeRooms copies(backend);
            test::FakeSync server_sync(backend);
            test::sign_in_directly(other, backend.identity(), 3600s);
            Store& s = *other.app().state<Store>();
            auto run_pass = [&] {
                return test::co_run(other.app().runtime().get_executor(), sync::rodada_de_envio(other.app()));
            };
            for (const auto& [id, texts] : {std::pair{"b", b_texts}, std::pair{"a", a_texts}}) {
                Meeting m;
                m.id = id;
                m.startedAtMs = 1000;
                ASSERT_TRUE(insert_meeting(s, m).has_value());
                ASSERT_TRUE(set_live_meeting_id(s, id, "sala").has_value());
                ASSERT_TRUE(insert_segments(s, id, segments_of(texts)).has_value());
                if (std::string(id) == "b") {
                    ASSERT_TRUE(run_pass().has_value());  // the server holds "b"
                }
            }
            ASSERT_FALSE(is_queued(s, "b").value());
            server_sync.held_as("a", "b",
                                c.overlap == Overlap::answer_held_across_a_sweep ||
                                    c.overlap == Overlap::answer_held_until_the_sweep_deletes);
            const auto records = backend.requests_to(kRecord).size();
            auto wait_for = [&](const char* path, const char* method, std::size_t n) {
                return test::eventually([&] { return backend.requests_to(path, method).size() >= n; });
            };
            Result<json> swept = json(nullptr);
            switch (c.overlap) {
                case Overlap::answer_held_across_a_sweep: {
                    std::thread worker([&] { EXPECT_TRUE(run_pass().has_value()); });
                    EXPECT_TRUE(wait_for(kRecord, "POST", records + 1));
                    swept = other.invoke("sync_rooms_now");
                    backend.release_held();
                    worker.join();
                    break;
                }
                case Overlap::answer_held_until_the_sweep_deletes: {
                    copies.copy_delete("b", [] {
                        Reply held = Reply::empty(204);
                        held.hold = true;
                        return held;
                    }());
                    std::thread worker([&] { EXPECT_TRUE(run_pass().has_value()); });
                    EXPECT_TRUE(wait_for(kRecord, "POST", records + 1));
                    std::thread sweeper([&] { swept = other.invoke("sync_rooms_now"); });
                    EXPECT_TRUE(wait_for(kRecord, "DELETE", 1));
                    backend.release_held();
                    worker.join();
                    sweeper.join();
                    break;
                }
                case Overlap::worker_first:
                    ASSERT_TRUE(run_pass().has_value());
                    swept = other.invoke("sync_rooms_now");
                    break;
                case Overlap::at_once: {
                    std::thread sweeper([&] { swept = other.invoke("sync_rooms_now"); });
                    EXPECT_TRUE(run_pass().has_value());
                    sweeper.join();
                    break;
                }
            }
            ASSERT_TRUE(swept.has_value()) << c.name;
            // Later passes and a sweep finish the work.
            for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(run_pass().has_value());
            ASSERT_TRUE(other.invoke("sync_rooms_now").has_value());
            ASSERT_TRUE(run_pass().has_value());

            const bool a_left = meeting_by_id(s, "a").value().has_value();
            const bool b_left = meeting_by_id(s, "b").value().has_value();
            ASSERT_NE(a_left, b_left) << c.name << " #" << trial << ": one copy stays here";
            const std::string kept = a_left ? "a" : "b";
            std::vector<std::string> texts;
            std::set<std::int64_t> ids;
            const auto rows = transcript(s, kept).value();
            for (const auto& row : rows) {
                texts.push_back(row.text);
                ids.insert(row.id);
            }
            std::sort(texts.begin(), texts.end());
            EXPECT_EQ(texts, whole) << c.name << " #" << trial;
            const auto deleted = copies.deleted_copies();
            EXPECT_EQ(std::find(deleted.begin(), deleted.end(), kept), deleted.end())
                << c.name << " #" << trial << ": the server copy of " << kept << " was deleted";
            const auto held = server_sync.seqs(kept);
            EXPECT_EQ(std::set<std::int64_t>(held.begin(), held.end()), ids)
                << c.name << " #" << trial << ": the server holds every segment of " << kept;
            EXPECT_FALSE(is_queued(s, kept).value()) << c.name << " #" << trial;
        }
    }
}

// Mended: a duplicate answer met while a sweep runs is put off at once (the sweep moves the mark
// by its end anyway): the pass does not wait for the sweep, and the meeting asks again later.
TEST_F(Worker, a_duplicate_answer_met_while_a_sweep_runs_is_put_off_without_waiting_for_it) {
    add("na-sala", 1000, "sala");
    add("m");
    Reply held = Reply::json(json{{"deleted", json::array()}});
    held.hold = true;
    sync.sweep_reply(held);
    const Reply duplicate = Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409);
    sync.record_reply("m", duplicate);
    std::thread sweeper([&] { EXPECT_TRUE(sweep().has_value()); });
    wait_for_requests(kSweep, 1);
    std::atomic<bool> passed{false};
    std::thread worker([&] {
        EXPECT_TRUE(pass().has_value());
        passed = true;
    });
    EXPECT_TRUE(test::eventually([&] { return passed.load(); }));
    server.release_held();
    worker.join();
    sweeper.join();
    EXPECT_TRUE(queued("m"));
    EXPECT_TRUE(meeting_by_id(store(), "m").value().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "servidor").value().has_value());
    // With no sweep under way the next answer is acted on.
    sync.sweep_reply(std::nullopt);
    sync.record_reply("m", duplicate);
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "m").value().has_value());
    EXPECT_TRUE(meeting_by_id(store(), "servidor").value().has_value());
}

TEST_F(Worker, when_the_server_copy_cannot_be_deleted_both_copies_stay) {
    add("a", 500, "sala");
    add_segments("a", 3, "a ");
    add("b", 2000, "sala");
    add_segments("b", 2, "b ");
    rooms.copy_delete("b", Reply::empty(500));
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(meeting_by_id(store(), "b").value().has_value());
    // A later sweep that can delete it merges without adding the segments twice.
    rooms.copy_delete("b", Reply::empty(204));
    ASSERT_TRUE(sweep().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "b").value().has_value());
    EXPECT_EQ(transcript(store(), "a").value().size(), 5u);
}

// Mended: the server copy of the copy that goes is deleted only after the merge into the copy
// that stays is written; a failed merge deletes nothing, here or on the server.
TEST_F(Worker, a_merge_that_cannot_be_written_deletes_nothing) {
    add("fica", 500, "sala");
    add_segments("fica", 3, "a ");
    add("sai", 2000, "sala");
    add_segments("sai", 2, "b ");
    ASSERT_TRUE(store()
                    .with([](db::Connection& db) {
                        return db.run(
                            "CREATE TRIGGER recusa BEFORE INSERT ON transcript_segments WHEN NEW.meeting_id = 'fica' "
                            "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
                    })
                    .has_value());
    ASSERT_TRUE(sweep().has_value());
    EXPECT_TRUE(rooms.deleted_copies().empty());
    EXPECT_TRUE(meeting_by_id(store(), "sai").value().has_value());
    EXPECT_EQ(transcript(store(), "sai").value().size(), 2u);
}

TEST_F(Worker, newer_room_enhanced_notes_are_read_for_at_most_30_meetings_a_sweep) {
    for (int i = 0; i < 40; ++i) {
        auto id = "m" + std::to_string(10 + i);
        add(id, 1000, "r" + std::to_string(10 + i));
        sync.room("r" + std::to_string(10 + i), json{{"enhancedNotes", "melhorada"}, {"enhancedAtMs", 50}});
    }
    ASSERT_TRUE(sweep().has_value());
    std::size_t reads = 0;
    for (const auto& r : server.requests()) reads += r.method == "GET" && r.path.starts_with("/api/v1/live/meetings/");
    EXPECT_EQ(reads, 30u);
    EXPECT_EQ(meeting_by_id(store(), "m10").value()->enhancedNotes, "melhorada");
}

}  // namespace
}  // namespace zub
