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
//
// BM_recording_against_the_bare_floor: the same path on a private PulseAudio daemon (both channels
// record null sinks' monitors, whose packets come at the server's own pace, as a device's do; a
// pipe source would hand on whatever is written, hiding the packet rate), run back to back with
// its bare floor in one run: two captures at the same 40 ms fragments doing the same conversion
// (mono, gain, linear resampling to 16 kHz) into two locked buffers, and one plain thread that
// mixes 20 ms every 20 ms and writes it as a binary frame on a WebSocket to the same fake room.
// Rounds alternate bare and product (ZUB_BENCH_ROUNDS, default 3; ZUB_BENCH_CPU_SECONDS per run,
// default 10). Counters: medians of each side's share of one core (process CPU per wall second;
// the daemon is another process and is not counted, the fake room's receiving side is in both),
// `ratio` (product / bare, goal at most 1.3), context switches per second of each side, and the
// frames per second the room received from each (50 expected).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/startup.hpp"
#include "audio/capture.hpp"
#include "context/app.hpp"
#include "live/room_socket.hpp"
#include "platform/audio_backend.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scripted_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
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
    // The recording's room runs on the audio thread, beside the mixer, as the start opens it.
    std::optional<boost::asio::any_io_executor> on = transcription::audio_executor(app);
    auto conn =
        test::co_run(app.runtime().get_executor(), live::connect_room_socket(app, address, "t", true, std::move(on)));
    if (!conn) {
        state.SkipWithError("the room did not open");
        app.shutdown();
        return;
    }
    auto session = room.next_ws_session();
    auto route = std::make_shared<transcription::RotaDaSala>();
    auto text_front = transcription::abrir_texto_da_rota(app, route);
    // Without the room attached the route drops every chunk: the share of the socket (writer and
    // the fake room's receiving) is the difference between the two runs.
    const bool with_room = state.range(1) != 0;
    auto kept_audio = conn->audio;
    if (with_room) transcription::ligar_rota(*route, std::move(conn->audio), std::move(conn->text));
    auto [mic_in, system_in] = transcription::mix_into_route(app, kRoomRate, route);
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

// ---- on the PulseAudio daemon, against the bare floor ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

struct Usage {
    double cpu_s = 0;
    long switches = 0;
};
Usage process_usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return Usage{s(u.ru_utime) + s(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

struct Measured {
    double core_percent = 0;
    double switches_per_s = 0;
    double frames_per_s = 0;
};

// Measures the process over `seconds` of wall time while the path runs by itself, and the frames
// the room received meanwhile.
Measured measure(double seconds, const std::shared_ptr<test::FakeWsSession>& session) {
    // The streams settle: a null sink renders its first long block before the capture's latency
    // takes over, so the room waits for half a second of steady audio first.
    session->wait_frames(session->frames().size() + 25, 10s);
    std::this_thread::sleep_for(200ms);
    const auto frames0 = session->frames().size();
    const auto u0 = process_usage();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto u1 = process_usage();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto frames1 = session->frames().size();
    return Measured{(u1.cpu_s - u0.cpu_s) / wall * 100, static_cast<double>(u1.switches - u0.switches) / wall,
                    static_cast<double>(frames1 - frames0) / wall};
}

// The bare floor's capture: float samples of any channel count to 16-bit mono at 16 kHz (mean of
// the channels, gain, linear interpolation), appended to a locked buffer.
class BareSide {
public:
    BareSide(std::uint32_t device_rate, std::uint32_t channels, float gain)
        : step_(static_cast<double>(device_rate) / kRoomRate), channels_(channels), gain_(gain) {}

    void on_data(const float* data, std::size_t count) {
        const std::size_t frames = count / channels_;
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels_; ++c) sum += data[f * channels_ + c];
            mono_.push_back(sum / static_cast<float>(channels_) * gain_);
        }
        out_.clear();
        while (position_ + 1 < static_cast<double>(mono_.size())) {
            const auto i = static_cast<std::size_t>(position_);
            const double frac = position_ - static_cast<double>(i);
            const double v = mono_[i] + (mono_[i + 1] - mono_[i]) * frac;
            out_.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767));
            position_ += step_;
        }
        const auto used = std::min(static_cast<std::size_t>(position_), mono_.size());
        mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(used));
        position_ -= static_cast<double>(used);
        std::lock_guard lock(mutex_);
        buffer_.insert(buffer_.end(), out_.begin(), out_.end());
        if (buffer_.size() > kRoomRate * 240 / 1000)
            buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kRoomRate * 240 / 1000));
    }

    // Adds up to `n` samples into `chunk` (saturated) and removes them; answers how many.
    std::size_t take_adding(std::vector<std::int16_t>& chunk, std::size_t n) {
        std::lock_guard lock(mutex_);
        const std::size_t k = std::min(n, buffer_.size());
        for (std::size_t i = 0; i < k; ++i)
            chunk[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(chunk[i] + buffer_[i], -32768, 32767));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }

private:
    double step_;
    std::uint32_t channels_;
    float gain_;
    std::vector<float> mono_;
    double position_ = 0;
    std::vector<std::int16_t> out_;
    std::mutex mutex_;
    std::vector<std::int16_t> buffer_;
};

std::optional<Measured> run_bare(double seconds, test::FakeBackend& room) {
    auto audio = platform::make_system_audio();
    struct Opened {
        std::shared_ptr<BareSide> side;
        std::unique_ptr<platform::AudioStream> stream;
    };
    auto open_side = [&](platform::AudioDirection direction, float gain) -> std::optional<Opened> {
        auto id = audio->default_device(direction);
        if (!id) return std::nullopt;
        auto device = audio->find_device(*id);
        if (!device) return std::nullopt;
        auto format = audio->default_format(*device);
        if (!format) return std::nullopt;
        auto side = std::make_shared<BareSide>(format->rate, format->channels, gain);
        platform::AudioCallbacks callbacks;
        callbacks.on_data = [side](const void* data, std::size_t count) {
            side->on_data(static_cast<const float*>(data), count);
        };
        auto stream = audio->open_stream(*device, *format, std::move(callbacks));
        if (!stream) return std::nullopt;
        return Opened{side, std::move(*stream)};
    };

    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    try {
        tcp::resolver resolver(io);
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(room.port())));
        ws.handshake("127.0.0.1", "/sala?token=t");
        beast::flat_buffer ready;
        ws.read(ready);  // "ready"
        ws.binary(true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto session = room.next_ws_session();
    if (!session) return std::nullopt;
    auto mic = open_side(platform::AudioDirection::input, 2.2f);
    auto system = open_side(platform::AudioDirection::output, 1.0f);
    if (!mic || !system) return std::nullopt;

    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        constexpr std::size_t kChunk = kRoomRate / 50;
        auto next = std::chrono::steady_clock::now();
        std::vector<std::int16_t> chunk(kChunk);
        while (!stop.load()) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            if (mic->side->size() < kChunk && system->side->size() < kChunk) continue;
            std::fill(chunk.begin(), chunk.end(), 0);
            mic->side->take_adding(chunk, kChunk);
            system->side->take_adding(chunk, kChunk);
            boost::system::error_code ec;
            ws.write(boost::asio::buffer(chunk.data(), chunk.size() * sizeof(std::int16_t)), ec);
            if (ec) return;
        }
    });
    auto measured = measure(seconds, session);
    stop.store(true);
    mixer.join();
    mic->stream.reset();
    system->stream.reset();
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    session->wait_ended(5s);
    return measured;
}

// The recording's own path, as the start of a live transcription builds it.
std::optional<Measured> run_product(double seconds, test::FakeBackend& room) {
    test::TestAppOptions options{.register_states = false, .audio = platform::make_system_audio()};
    options.settings.allow_loopback_http = true;
    test::TestApp t{std::move(options)};
    App& app = t.app();
    auto address = "ws://127.0.0.1:" + std::to_string(room.port()) + "/sala";
    // The recording's room runs on the audio thread, beside the mixer, as the start opens it.
    std::optional<boost::asio::any_io_executor> on = transcription::audio_executor(app);
    auto conn =
        test::co_run(app.runtime().get_executor(), live::connect_room_socket(app, address, "t", true, std::move(on)));
    if (!conn) return std::nullopt;
    auto session = room.next_ws_session();
    if (!session) return std::nullopt;
    auto route = std::make_shared<transcription::RotaDaSala>();
    (void)transcription::ligar_rota(*route, std::move(conn->audio), std::move(conn->text));
    auto text_front = transcription::abrir_texto_da_rota(app, route);
    auto [mic_in, system_in] = transcription::mix_into_route(app, kRoomRate, route);
    auto mic = audio::open_audio_capture(app, {}, false, audio::CaptureSink{std::move(mic_in), kRoomRate, 2.2f});
    auto system = audio::open_audio_capture(app, {}, true, audio::CaptureSink{std::move(system_in), kRoomRate, 1.0f});
    if (!mic || !system) return std::nullopt;
    auto measured = measure(seconds, session);
    // An orderly end, as a stop does: the captures stop, the mixer ends and closes the route,
    // and the writer closes the room socket.
    mic->stop();
    system->stop();
    { auto dropped = std::move(text_front); }
    { auto dropped = std::move(*conn); }
    session->wait_ended(5s);
    return measured;
}

test::PulseDaemon& pulse() {
    static test::PulseDaemon daemon;
    return daemon;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_recording_against_the_bare_floor(benchmark::State& state) {
    auto& daemon = pulse();
    if (!daemon.ok()) {
        state.SkipWithError(daemon.why().c_str());
        return;
    }
    // The microphone is a second null sink's monitor: both channels get the server's packets.
    if (!daemon.pactl({"load-module", "module-null-sink", "sink_name=voz", "rate=48000", "channels=2"}) ||
        !daemon.pactl({"set-default-source", "voz.monitor"})) {
        state.SkipWithError("the microphone's null sink did not load");
        return;
    }
    const double seconds = env_number("ZUB_BENCH_CPU_SECONDS", 10);
    const int rounds = static_cast<int>(env_number("ZUB_BENCH_ROUNDS", 3));
    test::FakeBackend room;
    room.route_room("/sala", "t", test::WsReply::room(kRoomRate));
    std::vector<double> bare_cpu, product_cpu, bare_sw, product_sw, bare_fps, product_fps;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            auto bare = run_bare(seconds, room);
            auto product = run_product(seconds, room);
            if (!bare || !product) {
                state.SkipWithError(!bare ? "the bare floor did not run" : "the recording's path did not run");
                return;
            }
            bare_cpu.push_back(bare->core_percent);
            product_cpu.push_back(product->core_percent);
            bare_sw.push_back(bare->switches_per_s);
            product_sw.push_back(product->switches_per_s);
            bare_fps.push_back(bare->frames_per_s);
            product_fps.push_back(product->frames_per_s);
        }
    }
    state.counters["bare_percent"] = median(bare_cpu);
    state.counters["product_percent"] = median(product_cpu);
    state.counters["ratio"] = median(product_cpu) / std::max(median(bare_cpu), 1e-9);
    state.counters["bare_switches_per_s"] = median(bare_sw);
    state.counters["product_switches_per_s"] = median(product_sw);
    state.counters["bare_frames_per_s"] = median(bare_fps);
    state.counters["product_frames_per_s"] = median(product_fps);
}
BENCHMARK(BM_recording_against_the_bare_floor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
