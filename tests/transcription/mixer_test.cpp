// The mixer's arithmetic and tick rule, without a runtime.
#include <chrono>
#include <deque>
#include <numeric>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "transcription/mix/mixer.hpp"

namespace zub::transcription {
namespace {

Block ramp(std::size_t n, std::int16_t from = 0) {
    Block b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

TEST(MixPcm16, sums_saturate_and_a_missing_sample_counts_as_zero) {
    struct Case {
        const char* name;
        Block side1;
        Block side2;
        std::size_t n;
        Block expected;
    };
    const Case cases[] = {
        {"above the top", {30000}, {10000}, 1, {32767}},
        {"below the bottom", {-30000}, {-10000}, 1, {-32768}},
        {"plain sum", {100}, {-300}, 1, {-200}},
        {"extremes", {32767, -32768}, {32767, -32768}, 2, {32767, -32768}},
        {"side 2 shorter", {1, 2, 3}, {10}, 3, {11, 2, 3}},
        {"side 1 shorter", {5}, {1, 2, 3}, 3, {6, 2, 3}},
        {"neither has enough", {1}, {}, 3, {1, 0, 0}},
        {"both empty", {}, {}, 2, {0, 0}},
    };
    for (const auto& c : cases) {
        SampleRing a(16), b(16);
        a.push(c.side1);
        b.push(c.side2);
        EXPECT_EQ(mix_pcm16(a, b, c.n), c.expected) << c.name;
    }
}

TEST(MixPcm16, a_short_side_is_used_up_and_the_rest_is_the_other_side_alone) {
    Mixer mixer(16000);
    auto side1 = ramp(320, 1000);
    auto side2 = Block(100, 7);
    mixer.push(0, side1);
    mixer.push(1, side2);
    auto chunk = mixer.tick();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->size(), 320u);
    for (std::size_t i = 0; i < 320; ++i) EXPECT_EQ((*chunk)[i], side1[i] + (i < 100 ? 7 : 0)) << i;
    EXPECT_EQ(mixer.buffered(0), 0u);
    EXPECT_EQ(mixer.buffered(1), 0u);
}

// Empty spans and vectors may hold a null pointer, which memcpy must not see even for no bytes
// (undefined behaviour, reported by `make asan`).
TEST(SampleRing, empty_ranges_copy_nothing) {
    SampleRing ring(8);
    ring.push(std::span<const std::int16_t>());
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.pop_into(nullptr, 0), 0u);
    ring.push(Block{1, 2});
    EXPECT_EQ(ring.pop_into(nullptr, 0), 0u);
    SampleRing other(8);
    EXPECT_EQ(mix_pcm16(ring, other, 0), Block());
    EXPECT_EQ(mix_pcm16(ring, other, 2), (Block{1, 2}));
}

TEST(SampleRing, keeps_the_newest_samples_up_to_its_capacity) {
    Mixer mixer(16000);
    EXPECT_EQ(mixer.cap(), 3840u);
    mixer.push(0, ramp(5000));
    EXPECT_EQ(mixer.buffered(0), 3840u);
    EXPECT_EQ(mixer.dropped(0), 1160u);
    auto chunk = mixer.tick();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->front(), 1160);  // the oldest kept sample
    EXPECT_EQ(chunk->back(), 1160 + 319);
}

TEST(SampleRing, wraps_and_drops_like_a_bounded_queue) {
    // Blocks of uneven sizes against a deque that drops from the front past the capacity.
    SampleRing ring(50);
    std::deque<std::int16_t> model;
    std::int16_t next = 0;
    const std::size_t pushes[] = {7, 13, 49, 1, 50, 51, 3, 0, 29, 33, 120, 2};
    const std::size_t pops[] = {5, 0, 20, 1, 60, 10, 2, 0, 7, 40, 25, 50};
    for (std::size_t step = 0; step < std::size(pushes); ++step) {
        auto block = ramp(pushes[step], next);
        next = static_cast<std::int16_t>(next + pushes[step]);
        ring.push(block);
        for (auto s : block) model.push_back(s);
        while (model.size() > 50) model.pop_front();
        ASSERT_EQ(ring.size(), model.size()) << step;
        Block out(pops[step]);
        auto n = ring.pop_into(out.data(), out.size());
        ASSERT_EQ(n, std::min(pops[step], model.size() + 0)) << step;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i], model.front()) << step << "/" << i;
            model.pop_front();
        }
    }
}

TEST(Mixer, chunk_and_cap_follow_the_rate) {
    struct Case {
        std::uint32_t rate;
        std::size_t chunk;
        std::size_t cap;
    };
    const Case cases[] = {
        {16000, 320, 3840}, {48000, 960, 11520}, {44100, 882, 10584},
        {8000, 160, 1920},  {49, 1, 11},  // below 50 Hz: one sample a tick rather than none
        {0, 1, 1},
    };
    for (const auto& c : cases) {
        Mixer mixer(c.rate);
        EXPECT_EQ(mixer.chunk(), c.chunk) << c.rate;
        EXPECT_EQ(mixer.cap(), c.cap) << c.rate;
    }
}

TEST(Mixer, one_chunk_per_tick_and_nothing_without_a_full_one) {
    Mixer mixer(16000);
    EXPECT_FALSE(mixer.tick());
    mixer.push(0, ramp(700));
    auto first = mixer.tick();
    auto second = mixer.tick();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, ramp(320));
    EXPECT_EQ(*second, ramp(320, 320));
    EXPECT_FALSE(mixer.tick());  // 60 left, less than a chunk
    EXPECT_EQ(mixer.buffered(0), 60u);
}

TEST(Mixer, only_the_microphone_passes_unchanged) {
    Mixer mixer(48000);
    auto mic = ramp(960, -480);
    mixer.push(0, mic);
    auto chunk = mixer.tick();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, mic);
}

using namespace std::chrono_literals;
using TimePoint = Cadence::TimePoint;

TEST(Cadence, keeps_its_grid_and_owes_every_tick_a_late_wake_up_missed) {
    const TimePoint t0{1s};
    Cadence cadence(t0, 20ms);
    EXPECT_EQ(cadence.due(t0), 1u);
    EXPECT_EQ(cadence.due(t0 + 5ms), 0u);
    EXPECT_EQ(cadence.next(), t0 + 20ms);
    EXPECT_EQ(cadence.due(t0 + 23ms), 1u);  // a little late: the grid stays where it was
    EXPECT_EQ(cadence.next(), t0 + 40ms);
    EXPECT_EQ(cadence.due(t0 + 245ms), 11u);  // 40, 60, ... 240
    EXPECT_EQ(cadence.next(), t0 + 260ms);
}

// The mixer loop in virtual time: the microphone delivers 20 ms every 20 ms into its queue, the
// loop wakes on its ticks and drains it as the App's does, except for the stalls, where it wakes
// `stall` late. Answers the microphone's backlog after each wake-up.
struct Run {
    std::uint64_t dropped = 0;
    std::size_t worst_backlog_after_catch_up = 0;
    std::size_t final_backlog = 0;
    std::size_t chunks = 0;
};
Run run_with_stalls(const std::vector<std::chrono::milliseconds>& stalls_at, std::chrono::milliseconds stall) {
    Mixer mixer(16000);
    auto queues = MixerQueues::make(16000);
    queues.system = {};  // the microphone alone
    MixerInputs inputs(std::move(queues.mic_rx), std::move(queues.system_rx));
    std::deque<Block> made;
    const TimePoint t0{10s};
    Cadence cadence(t0, 20ms);
    Run run;
    auto captured_until = t0;  // blocks delivered up to here
    auto wake = t0;
    std::size_t stall_index = 0;
    while (wake < t0 + 3s) {
        while (captured_until + 20ms <= wake) {
            if (!queues.mic.try_send(Block(320, 1))) run.dropped += 320;
            captured_until += 20ms;
        }
        (void)wake_mixer(mixer, inputs, cadence, wake, made);
        run.chunks += made.size();
        made.clear();
        if (stall_index > 0)
            run.worst_backlog_after_catch_up = std::max(run.worst_backlog_after_catch_up, mixer.buffered(0));
        wake = cadence.next();
        if (stall_index < stalls_at.size() && wake >= t0 + stalls_at[stall_index]) {
            wake += stall;
            ++stall_index;
        }
    }
    run.dropped += mixer.dropped(0);
    run.final_backlog = mixer.buffered(0);
    return run;
}

TEST(Cadence, a_stalled_tick_loses_nothing_and_the_delay_returns_to_one_period) {
    // Two stalls a second apart. Of 200 ms: with one chunk a tick from a schedule restarted after
    // each stall, the first leaves 200 ms behind for good and the second overflows the 240 ms cap.
    // Of 400 ms, longer than the cap: the one wake-up at its end sends all of it, none dropped.
    for (const auto stall : {200ms, 400ms}) {
        auto run = run_with_stalls({500ms, 1500ms}, stall);
        EXPECT_EQ(run.dropped, 0u) << stall.count();
        EXPECT_LT(run.worst_backlog_after_catch_up, 320u) << stall.count();  // less than a chunk waits
        EXPECT_LT(run.final_backlog, 320u) << stall.count();
        EXPECT_GE(run.chunks, 3000u / 20u - 1u) << stall.count();  // every chunk captured went out
    }
}

// Twelve seconds of both captures at 16 kHz, in virtual time (1 ms steps): each delivers a
// fragment (40 ms unless said) every fragment into its queue, the system output `phase` after the
// microphone, and the mixer's thread wakes every 20 ms and drains both queues as it does in the
// App. At each multiple of `stall_every` from then on, the system's capture thread is held for
// `late` (a loaded machine) and the microphone's for `mic_late`: the fragments that fell due
// meanwhile arrive together when it runs again. The mixer's thread may be stalled for `stall` at
// the same moments: it wakes once at the stall's end, owing the ticks it missed (all three held:
// the whole process stalled). The system may instead be silent (open, never delivering) or
// stopped from the start.
enum class SystemSide { delivers, silent, ended };
struct Feed {
    std::chrono::milliseconds phase{0};
    std::chrono::milliseconds late{0};
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds stall_every{1000};
    SystemSide system = SystemSide::delivers;
    std::chrono::milliseconds mic_late{0};
    std::chrono::milliseconds mic_fragment{40};
    std::chrono::milliseconds system_fragment{40};
};
struct Outcome {
    std::size_t chunks = 0;
    std::uint64_t delivered[2] = {0, 0};
    std::uint64_t refused[2] = {0, 0};  // by a full queue
    std::uint64_t dropped[2] = {0, 0};  // as the mixer reports them: at the buffer's cap or refused
    std::uint64_t padded[2] = {0, 0};
    // The most a side held after a wake-up 300 ms or more after the start, a late fragment or a
    // stall (its floor).
    std::size_t settled[2] = {0, 0};
    std::size_t worst[2] = {0, 0};  // the most a side held after any wake-up
};

// Whether a thread held for `hold` at each multiple of `every` is held at `t`, and when it runs
// again after that hold (`released`).
bool held_at(std::int64_t t, std::chrono::milliseconds hold, std::chrono::milliseconds every, std::int64_t& released) {
    const bool held = hold.count() > 0 && t >= every.count() && t % every.count() < hold.count();
    if (held && t % every.count() == hold.count() - 1) released = std::max(released, t + 1);
    return held;
}

Outcome run_feed(const Feed& feed) {
    using std::chrono::milliseconds;
    constexpr std::uint32_t kRate = 16000;
    Mixer mixer(kRate);
    const TimePoint t0{100s};
    auto queues = MixerQueues::make(kRate);
    if (feed.system == SystemSide::ended) queues.system = {};  // the capture never started
    MixerInputs inputs(std::move(queues.mic_rx), std::move(queues.system_rx));
    Cadence cadence(t0, 20ms);
    std::deque<Block> made;
    Outcome out;
    async::Sender<Block>* senders[2] = {&queues.mic, &queues.system};
    const std::int64_t period[2] = {feed.mic_fragment.count(), feed.system_fragment.count()};
    const milliseconds hold[2] = {feed.mic_late, feed.late};
    const bool delivers[2] = {true, feed.system == SystemSide::delivers};
    std::int64_t next_due[2] = {0, feed.phase.count()};  // each side's next fragment falls due then
    std::int64_t released = 0;                           // when a capture or the mixer's thread last ran after a hold
    for (std::int64_t t = 0; t <= 12'000; ++t) {
        for (int k = 0; k < 2; ++k) {
            if (!delivers[k] || held_at(t, hold[k], feed.stall_every, released)) continue;
            for (; next_due[k] <= t; next_due[k] += period[k]) {
                const auto samples = static_cast<std::size_t>(period[k] * kRate / 1000);
                if (senders[k]->try_send(Block(samples, static_cast<std::int16_t>(k + 1)))) {
                    out.delivered[k] += samples;
                } else {
                    out.refused[k] += samples;
                }
            }
        }
        const bool stalled = held_at(t, feed.stall, feed.stall_every, released);
        const TimePoint now = t0 + milliseconds(t);
        if (stalled || now < cadence.next()) continue;
        (void)wake_mixer(mixer, inputs, cadence, now, made);
        out.chunks += made.size();
        made.clear();
        for (int k = 0; k < 2; ++k) {
            out.worst[k] = std::max(out.worst[k], mixer.buffered(k));
            if (t - released >= 300) out.settled[k] = std::max(out.settled[k], mixer.buffered(k));
        }
    }
    for (int k = 0; k < 2; ++k) {
        out.dropped[k] = mixer.dropped(k);
        out.padded[k] = mixer.padded(k);
    }
    return out;
}

// A side that is late is waited for, up to one capture fragment, instead of being padded at once;
// what both sides hold then leaves at once, so the delay goes back to its floor (less than a
// chunk and a fragment on each side) and nothing reaches the 240 ms cap. Only a side that is more
// than a fragment late, silent or stopped is padded, and a silent or stopped side holds the
// other back by one wait at most. A stall of the mixer's thread, longer than the cap, leaves in
// one wake-up with nothing dropped; after it a side whose fragments come within one fragment of
// its end is waited for, not padded, however far ahead the other side is. The captures' queues
// hold a stall of a second whatever the fragments the server hands over (a monitor source gives
// 5 ms ones, a microphone 14 ms ones), whether the mixer's thread alone or the whole process
// stalled.
TEST(Mixer, late_input_drains_back_to_the_floor_and_nothing_is_dropped) {
    using std::chrono::milliseconds;
    constexpr std::size_t kChunk = 320, kFragment = 640, kFloor = kChunk + kFragment;
    // A monitor source's fragments on the system side, a microphone's on the other.
    auto monitor = [](Feed feed) {
        feed.mic_fragment = milliseconds(14);
        feed.system_fragment = milliseconds(5);
        return feed;
    };
    struct Case {
        const char* name;
        Feed feed;
        bool system_padded;       // silence goes into the system's part
        std::size_t mic_settled;  // the most the microphone holds once settled
    };
    const Case cases[] = {
        {"in step", {.phase = milliseconds(0)}, false, kChunk},
        {"half a fragment apart", {.phase = milliseconds(20)}, false, kFloor},
        {"system late by less than a fragment", {.phase = milliseconds(10), .late = milliseconds(25)}, false, kFloor},
        {"system late by three fragments", {.phase = milliseconds(10), .late = milliseconds(130)}, true, kFloor},
        {"system late by most of the cap", {.phase = milliseconds(30), .late = milliseconds(190)}, true, kFloor},
        {"mixer stalled 400 ms", {.phase = milliseconds(10), .stall = milliseconds(400)}, false, kFloor},
        {"mixer stalled 200 ms, the system 15 ms after it",
         {.phase = milliseconds(10), .late = milliseconds(215), .stall = milliseconds(200)},
         false,
         kFloor},
        {"mixer stalled 400 ms, the system 30 ms after it",
         {.phase = milliseconds(25), .late = milliseconds(430), .stall = milliseconds(400)},
         false,
         kFloor},
        {"mixer stalled, the system three fragments after it",
         {.phase = milliseconds(10), .late = milliseconds(330), .stall = milliseconds(200)},
         true,
         kFloor},
        {"mixer stalled, the system silent", {.stall = milliseconds(400), .system = SystemSide::silent}, true, kChunk},
        {"mixer late on every wake-up, the system silent",
         {.stall = milliseconds(25), .stall_every = milliseconds(40), .system = SystemSide::silent},
         true,
         kChunk},
        {"system silent", {.system = SystemSide::silent}, true, kChunk},
        {"system stopped", {.system = SystemSide::ended}, false, kChunk},
        {"monitor fragments, in step", monitor({.phase = milliseconds(3)}), false, kFloor},
        {"monitor fragments, mixer stalled 400 ms", monitor({.phase = milliseconds(3), .stall = milliseconds(400)}),
         false, kFloor},
        {"monitor fragments, mixer stalled 600 ms", monitor({.phase = milliseconds(3), .stall = milliseconds(600)}),
         false, kFloor},
        {"monitor fragments, mixer stalled 1000 ms",
         monitor({.phase = milliseconds(3), .stall = milliseconds(1000), .stall_every = milliseconds(2500)}), false,
         kFloor},
        {"monitor fragments, process stalled 400 ms",
         monitor({.phase = milliseconds(3),
                  .late = milliseconds(400),
                  .stall = milliseconds(400),
                  .mic_late = milliseconds(400)}),
         false, kFloor},
        {"monitor fragments, process stalled 1000 ms, the captures a little after it",
         monitor({.phase = milliseconds(3),
                  .late = milliseconds(1012),
                  .stall = milliseconds(1000),
                  .stall_every = milliseconds(2500),
                  .mic_late = milliseconds(1005)}),
         false, kFloor},
    };
    for (const auto& c : cases) {
        const auto out = run_feed(c.feed);
        EXPECT_EQ(out.refused[0], 0u) << c.name;
        EXPECT_EQ(out.refused[1], 0u) << c.name;
        EXPECT_EQ(out.dropped[0], 0u) << c.name;
        EXPECT_EQ(out.dropped[1], 0u) << c.name;
        EXPECT_LT(out.settled[0], c.mic_settled) << c.name;
        EXPECT_LT(out.settled[1], kFloor) << c.name;
        EXPECT_EQ(out.padded[1] > 0, c.system_padded) << c.name;
        if (c.feed.system == SystemSide::delivers) {
            // Every sample that arrived left in a chunk, except what is still held at the end.
            EXPECT_GE(out.chunks * kChunk + 2 * kFloor, out.delivered[0] + out.padded[0]) << c.name;
            EXPECT_GE(out.chunks * kChunk + 2 * kFloor, out.delivered[1] + out.padded[1]) << c.name;
        }
        if (!c.system_padded) {
            EXPECT_EQ(out.padded[0], 0u) << c.name;
        }
    }
}

// A capture's queue holds 2.56 s of audio whatever the size of its blocks, and no more: a monitor
// source's 5 ms fragments as much as 40 ms ones, tiny blocks no more than 2560 of them. What it
// refuses counts in the mixer's drops.
TEST(MixerQueues, hold_the_same_time_whatever_the_fragment_and_the_mixer_counts_what_they_refuse) {
    constexpr std::uint32_t kRate = 16000;
    constexpr std::size_t kHeld = kRate * 2560 / 1000;
    struct Case {
        std::size_t block;       // samples
        std::size_t held_least;  // the queue takes at least this many samples
        std::size_t held_most;
    };
    const Case cases[] = {
        {80, kHeld, kHeld},                 // 5 ms
        {224, kHeld - 223, kHeld},          // 14 ms
        {640, kHeld, kHeld},                // 40 ms
        {1600, kHeld - 1599, kHeld},        // 100 ms
        {1, 2560, 2560},                    // a block per sample: bounded by the count
        {kHeld + 5, kHeld + 5, kHeld + 5},  // one block heavier than the whole queue still goes in
    };
    for (const auto& c : cases) {
        auto queues = MixerQueues::make(kRate);
        queues.system = {};
        std::size_t held = 0;
        std::uint64_t refused = 0;
        for (std::size_t sent = 0; sent < kHeld + 10'000; sent += c.block) {
            if (queues.mic.try_send(Block(c.block, 1))) {
                held += c.block;
            } else {
                refused += c.block;
            }
        }
        EXPECT_GE(held, c.held_least) << c.block;
        EXPECT_LE(held, c.held_most) << c.block;
        Mixer mixer(kRate);
        MixerInputs inputs(std::move(queues.mic_rx), std::move(queues.system_rx));
        Cadence cadence(TimePoint{1s}, 20ms);
        std::deque<Block> made;
        (void)wake_mixer(mixer, inputs, cadence, TimePoint{1s}, made, 100'000);
        EXPECT_EQ(mixer.dropped(0), refused) << c.block;
        EXPECT_EQ(mixer.dropped(1), 0u) << c.block;
    }
}

TEST(DropReport, warns_with_the_count_at_most_once_a_second) {
    log::Capture capture;
    Mixer mixer(16000);
    DropReport report(1s);
    const TimePoint t0{5s};
    EXPECT_FALSE(report.check(mixer, t0));  // nothing dropped, nothing said
    mixer.push(0, Block(5000, 1));          // 1160 over the cap
    EXPECT_TRUE(report.check(mixer, t0));
    mixer.push(1, Block(4000, 1));  // 160 more, on the other side, too soon to say
    EXPECT_FALSE(report.check(mixer, t0 + 500ms));
    EXPECT_TRUE(report.check(mixer, t0 + 1s));
    EXPECT_FALSE(report.check(mixer, t0 + 3s));  // nothing new
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "o mixer descartou áudio");
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_NE(capture.text().find("amostras=1160"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("amostras=160"), std::string::npos) << capture.text();
}

}  // namespace
}  // namespace zub::transcription
