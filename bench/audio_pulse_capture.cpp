// One capture channel on a private PulseAudio daemon (tests/support/pulse_daemon.hpp):
// - marker latency: a loud marker written into the pipe source until it is in the capture's
//   queue (goal: median under 30 ms; "median_ms");
// - CPU of one channel fed 48 kHz audio in real time (goal: under 0.5 % of a core; "cpu_percent",
//   the process's CPU minus the feeding thread's own). ZUB_BENCH_CPU_SECONDS sets its length
//   (default 60);
// - CPU of a whole recording's audio path on the daemon: both channels (the pipe microphone fed in
//   real time, the null sink's monitor), the mixer, the route and the room writer streaming to a
//   fake room on 127.0.0.1 (goal: at most 1 % of one core; "core_percent", the process's CPU
//   minus the feeding thread's, per wall second; the fake room's receiving side is counted, so
//   the figure is an upper bound). Same length setting.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "audio/capture.hpp"
#include "live/room_socket.hpp"
#include "platform/audio_backend.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_app.hpp"
#include "transcription/mix/mixer.hpp"
#include "transcription/rota_da_sala.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zub;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

test::PulseDaemon& daemon() {
    static test::PulseDaemon d;
    return d;
}

void BM_MarkerLatency(benchmark::State& state) {
    if (!daemon().ok()) {
        state.SkipWithError(daemon().why().c_str());
        return;
    }
    test::TestApp t{test::TestAppOptions{.register_states = false, .audio = platform::make_system_audio()}};
    auto [tx, rx] = async::channel<audio::CaptureBlock>(audio::kCaptureQueueBlocks);
    auto handle = audio::open_audio_capture(t.app(), {}, false, audio::CaptureSink{tx, 16'000, 1.0f});
    if (!handle) {
        state.SkipWithError("capture did not open");
        return;
    }
    std::vector<std::int16_t> silence(480, 0);
    std::vector<std::int16_t> marker(480, 30000);
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        daemon().write_samples("mic", silence);
        std::this_thread::sleep_for(20ms);
        while (rx.try_recv()) {
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        daemon().write_samples("mic", marker);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() - start < 1s) {
            while (auto block = rx.try_recv())
                if (std::any_of(block->begin(), block->end(), [](std::int16_t s) { return s > 20000; })) seen = true;
            if (!seen) std::this_thread::sleep_for(100us);
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    handle->stop();
}
BENCHMARK(BM_MarkerLatency)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ChannelCpu(benchmark::State& state) {
    if (!daemon().ok()) {
        state.SkipWithError(daemon().why().c_str());
        return;
    }
    const char* env = std::getenv("ZUB_BENCH_CPU_SECONDS");
    const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
    test::TestApp t{test::TestAppOptions{.register_states = false, .audio = platform::make_system_audio()}};
    for (auto _ : state) {
        auto [tx, rx] = async::channel<audio::CaptureBlock>(audio::kCaptureQueueBlocks);
        auto handle = audio::open_audio_capture(t.app(), {}, false, audio::CaptureSink{tx, 16'000, 2.2f});
        if (!handle) {
            state.SkipWithError("capture did not open");
            return;
        }
        double feeder_cpu = 0.0;
        auto process_before = cpu_seconds(RUSAGE_SELF);
        auto wall_start = std::chrono::steady_clock::now();
        std::thread feeder([&] {
            std::vector<std::int16_t> chunk(480, 1000);
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - wall_start < seconds) {
                daemon().write_samples("mic", chunk);
                while (rx.try_recv()) {
                }
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            feeder_cpu = cpu_seconds(RUSAGE_THREAD);
        });
        feeder.join();
        auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        auto channel_cpu = cpu_seconds(RUSAGE_SELF) - process_before - feeder_cpu;
        state.counters["cpu_percent"] = 100.0 * channel_cpu / wall;
        handle->stop();
    }
}
BENCHMARK(BM_ChannelCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RecordingCpu(benchmark::State& state) {
    if (!daemon().ok()) {
        state.SkipWithError(daemon().why().c_str());
        return;
    }
    constexpr std::uint32_t kRoomRate = 16'000;
    const char* env = std::getenv("ZUB_BENCH_CPU_SECONDS");
    const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
    test::TestAppOptions options{.register_states = false, .audio = platform::make_system_audio()};
    options.settings.allow_loopback_http = true;
    test::TestApp t{std::move(options)};
    App& app = t.app();

    test::FakeBackend room;
    room.route_room("/sala", "t", test::WsReply::room(kRoomRate));
    auto address = "ws://127.0.0.1:" + std::to_string(room.port()) + "/sala";
    auto conn = test::co_run(app.runtime().get_executor(), live::connect_room_socket(app, address, "t", true));
    if (!conn) {
        state.SkipWithError("the room did not open");
        return;
    }
    auto session = room.next_ws_session();
    auto route = std::make_shared<transcription::RotaDaSala>();
    auto [audio_front, text_front] = transcription::abrir_rota_da_sala(app, route);
    auto kept_audio = conn->audio;
    (void)transcription::ligar_rota(*route, std::move(conn->audio), std::move(conn->text));
    auto [mic_in, system_in] = transcription::mix_channels(app, kRoomRate, std::move(audio_front));
    auto mic = audio::open_audio_capture(app, {}, false, audio::CaptureSink{std::move(mic_in), kRoomRate, 2.2f});
    auto system = audio::open_audio_capture(app, {}, true, audio::CaptureSink{std::move(system_in), kRoomRate, 1.0f});
    if (!mic || !system) {
        state.SkipWithError("a capture did not open");
        return;
    }
    const std::size_t frames_before = session->frames().size();
    for (auto _ : state) {
        double feeder_cpu = 0.0;
        const auto process_before = cpu_seconds(RUSAGE_SELF);
        const auto wall_start = std::chrono::steady_clock::now();
        std::thread feeder([&] {
            std::vector<std::int16_t> chunk(480, 1000);
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - wall_start < seconds) {
                daemon().write_samples("mic", chunk);
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            feeder_cpu = cpu_seconds(RUSAGE_THREAD);
        });
        feeder.join();
        const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const auto path_cpu = cpu_seconds(RUSAGE_SELF) - process_before - feeder_cpu;
        state.counters["core_percent"] = 100.0 * path_cpu / wall;
        state.counters["cpu_s_per_60s"] = path_cpu / wall * 60.0;
        state.counters["frames_per_s"] = static_cast<double>(session->frames().size() - frames_before) / wall;
    }
    // An orderly end: the captures stop, the mixer and the forwarder end, the writer closes the room.
    mic->stop();
    system->stop();
    { auto dropped = std::move(text_front); }
    { auto dropped = std::move(kept_audio); }
    { auto dropped = std::move(*conn); }
    session->wait_ended(5s);
}
BENCHMARK(BM_RecordingCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
