// CPU time of a recording's audio path: two captures (microphone with gain 2.2, system output),
// the mixer's 20 ms ticks, the route and the room writer streaming 16 kHz binary frames to a fake
// room on 127.0.0.1. The sound server is the ScriptedAudio backend fed in real time from this
// thread (48 kHz stereo float, 10 ms a delivery, as a sound server's callbacks would), not the
// private PulseAudio daemon: the daemon's own CPU would not be the product's. Goal: under 1 % of
// one core. Counters: cpu_s_per_60s (process CPU per 60 s of audio, scaled from a shorter run),
// core_percent, frames_per_s (what the room received; room:0 runs the same path with no room
// attached, so the socket's share is the difference), callback_percent (the share of one core
// spent on the feeding thread: ScriptedAudio runs the capture's data callback, with its
// conversion, resampling and gain, on the thread that delivers, as PulseAudio runs it on its own
// thread in the product; so it counts). The fake room's receiving side is counted too: the
// figures are an upper bound.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "app/startup.hpp"
#include "audio/capture.hpp"
#include "context/app.hpp"
#include "live/room_socket.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/scripted_audio.hpp"
#include "support/temp_dir.hpp"
#include "transcription/mix/mixer.hpp"
#include "transcription/rota_da_sala.hpp"

namespace {

using namespace zub;
using namespace std::chrono_literals;

constexpr std::uint32_t kRoomRate = 16'000;
constexpr std::size_t kDeviceRate = 48'000;
constexpr auto kDelivery = 10ms;
constexpr std::size_t kFramesPerDelivery = kDeviceRate / 100;

double seconds_of(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// One second of a voice-like sound: three partials under a 4 Hz amplitude envelope, stereo.
std::vector<float> voice_second(double base_hz) {
    std::vector<float> samples(kDeviceRate * 2);
    for (std::size_t i = 0; i < kDeviceRate; ++i) {
        double t = static_cast<double>(i) / kDeviceRate;
        double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        double v = 0.2 * envelope *
                   (std::sin(2 * M_PI * base_hz * t) + 0.5 * std::sin(2 * M_PI * 2 * base_hz * t) +
                    0.25 * std::sin(2 * M_PI * 3 * base_hz * t));
        samples[2 * i] = samples[2 * i + 1] = static_cast<float>(v);
    }
    return samples;
}

void BM_recording_audio_path_cpu(benchmark::State& state) {
    const auto run_for = std::chrono::seconds(state.range(0));
    test::TempDir dir;
    auto audio = std::make_shared<platform::ScriptedAudio>();
    App::Parts parts;
    parts.settings.data_dir = dir.path();
    parts.settings.allow_loopback_http = true;
    parts.audio = audio;
    App app(std::move(parts));
    app.manage(open_store(dir.path()).value());
    register_states_after_store(app);

    test::FakeBackend room;
    room.route_room("/sala", "t", test::WsReply::room(kRoomRate));
    auto address = "ws://127.0.0.1:" + std::to_string(room.port()) + "/sala";
    auto conn = test::co_run(app.runtime().get_executor(), live::connect_room_socket(app, address, "t", true));
    if (!conn) {
        state.SkipWithError("the room did not open");
        app.shutdown();
        return;
    }
    auto session = room.next_ws_session();
    auto route = std::make_shared<transcription::RotaDaSala>();
    auto [audio_front, text_front] = transcription::abrir_rota_da_sala(app, route);
    // Without the room attached the route drops every chunk: the share of the socket (writer and
    // the fake room's receiving) is the difference between the two runs.
    const bool with_room = state.range(1) != 0;
    auto kept_audio = conn->audio;
    if (with_room) transcription::ligar_rota(*route, std::move(conn->audio), std::move(conn->text));
    auto [mic_in, system_in] = transcription::mix_channels(app, kRoomRate, std::move(audio_front));
    auto mic = audio::open_audio_capture(app, {}, false, audio::CaptureSink{std::move(mic_in), kRoomRate, 2.2f});
    auto system = audio::open_audio_capture(app, {}, true, audio::CaptureSink{std::move(system_in), kRoomRate, 1.0f});
    if (!mic || !system) {
        state.SkipWithError("a capture did not open");
        app.shutdown();
        return;
    }

    const auto mic_second = voice_second(180);
    const auto system_second = voice_second(240);
    double cpu_s = 0;
    double feeder_s = 0;
    double wall_s = 0;
    double audio_s = 0;
    std::size_t frames_before = session->frames().size();
    for (auto _ : state) {
        const double cpu0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
        const double feeder0 = thread_cpu_s();
        const auto started = std::chrono::steady_clock::now();
        auto next = started;
        std::size_t at = 0;
        while (next - started < run_for) {
            std::vector<float> mic_block(mic_second.begin() + at, mic_second.begin() + at + kFramesPerDelivery * 2);
            std::vector<float> system_block(system_second.begin() + at,
                                            system_second.begin() + at + kFramesPerDelivery * 2);
            audio->deliver("scripted:mic", mic_block);
            audio->deliver("scripted:speaker", system_block);
            at = (at + kFramesPerDelivery * 2) % mic_second.size();
            next += kDelivery;
            std::this_thread::sleep_until(next);
        }
        feeder_s += thread_cpu_s() - feeder0;
        cpu_s += seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        audio_s += std::chrono::duration<double>(run_for).count();
    }
    const double frames = static_cast<double>(session->frames().size() - frames_before);
    state.counters["cpu_s_per_60s"] = cpu_s / audio_s * 60;
    state.counters["core_percent"] = cpu_s / wall_s * 100;
    state.counters["frames_per_s"] = frames / wall_s;
    state.counters["callback_percent"] = feeder_s / wall_s * 100;
    // An orderly end, as a stop does: the captures stop, the mixer and the audio forwarder end,
    // and the writer closes the room socket; only then is the runtime taken down.
    mic->stop();
    system->stop();
    { auto dropped = std::move(text_front); }
    { auto dropped = std::move(kept_audio); }
    { auto dropped = std::move(*conn); }
    session->wait_ended(5s);
    std::this_thread::sleep_for(100ms);
    app.shutdown();
}
BENCHMARK(BM_recording_audio_path_cpu)
    ->ArgNames({"seconds", "room"})
    ->Args({5, 1})
    ->Args({5, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
