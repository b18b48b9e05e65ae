/*
 * Captures the microphone or the system's sound, with one supervising thread per channel. An open
 * chooses the device on the caller's thread, starts the channel thread and blocks until that
 * thread answers through a promise whether its first stream opened. From then on the audio
 * callbacks and the supervisor share only `ChannelSignals`: the callbacks record peaks, deliveries
 * and errors, and the supervisor emits levels and reopens a failed stream. A channel ends when its
 * stop flag is raised or its reopen tries run out.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/pipeline.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/states.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"

namespace zub::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioDeviceInfo;
using platform::AudioDirection;
using platform::StreamFormat;

constexpr std::string_view kLogTarget = "zub_desktop_lib::audio";
constexpr auto kTick = 80ms;
constexpr auto kReopenPause = 500ms;
// Counts reopens in a row without a delivery. After a stall sets the count to 1, five failed
// reopens bring it to 6, which is over the limit, and the channel gives up.
constexpr std::uint32_t kReopenTries = 5;
// A failed stream that delivers nothing is reopened once the stall passes this (13th idle tick).
constexpr std::uint32_t kStallLimitMs = 919;

// The channel threads of one App. They are joined, not detached, so none outlives the App whose
// events it emits: the registry goes with the App's services, stopping and joining them.
struct ChannelThreads {
    // `stop` is shared with the channel's owner and asks the thread to end; `done` is set by the
    // thread as its last act, so a join after it hardly waits.
    struct Entry {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    ChannelThreads() = default;
    ChannelThreads(const ChannelThreads&) = delete;
    ChannelThreads& operator=(const ChannelThreads&) = delete;
    ~ChannelThreads() {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mutex);
            all = std::move(entries);
        }
        // Every flag is raised before the first join, so the channels wind down together and not
        // one after the other.
        for (auto& e : all) e.stop->store(true);
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }

    // Starts `body` on a thread of its own; false when the thread cannot be created.
    bool start(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> body) {
        std::lock_guard lock(mutex);
        // Finished threads are joined and removed here, at the next start, so the registry does
        // not grow with every recording or meter opened. Threads still running are left alone.
        std::erase_if(entries, [](Entry& e) {
            if (!e.done->load()) return false;
            if (e.thread.joinable()) e.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // The constructor throws `std::system_error` when the system refuses a thread; nothing
            // has been registered by then, so `false` leaves the list as it was.
            std::thread thread([body = std::move(body), done] {
                body();
                done->store(true);
            });
            entries.push_back(Entry{std::move(stop), std::move(done), std::move(thread)});
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
};

struct ChosenDevice {
    AudioDeviceInfo device;
    StreamFormat format;
};

// Everything a channel thread needs, owned by it except the App, which stays valid because the
// registry joins the thread before the App's services are gone.
struct ChannelJob {
    App* app;
    ChosenDevice chosen;
    AudioSettings devices;  ///< the choice as asked, made again at each reopen
    bool system = false;
    std::string channel;
    std::shared_ptr<std::atomic<bool>> stop;
    // Empty for a level meter: the stream then feeds the signals but no pipeline.
    std::optional<CaptureSink> sink;
    // Shared because the job travels inside a `std::function`, which needs a copyable callable,
    // and a promise can only be moved.
    std::shared_ptr<std::promise<std::optional<AudioError>>> reply;
};

// The device the choice names, or the default device of its direction (with a warning when the
// chosen one is gone or unreadable).
std::optional<AudioDeviceInfo> fallback_to_default_device(platform::AudioBackend& backend,
                                                          const std::optional<std::string>& default_id,
                                                          const std::optional<std::string>& chosen) {
    if (chosen) {
        if (auto found = backend.find_device(*chosen)) return found;
        log::warn(kLogTarget, "dispositivo escolhido indisponível; usando o padrão do sistema");
    }
    if (!default_id) return std::nullopt;
    return backend.find_device(*default_id);
}

// Falls back twice: to the default when the chosen device cannot be found, and again when the
// device found gives no format. `NoInput` means no device was found, `Open` that the default
// microphone gave no format either.
std::expected<ChosenDevice, AudioError> choose_mic(platform::AudioBackend& backend, const AudioSettings& devices) {
    auto device = fallback_to_default_device(backend, backend.default_device(AudioDirection::input), devices.input);
    if (!device) return std::unexpected(AudioError::NoInput);
    auto format = backend.default_format(*device);
    if (format) return ChosenDevice{std::move(*device), std::move(*format)};
    log::warn(kLogTarget, "microfone escolhido não abriu; tentando o padrão do sistema",
              {{"error", format.error().code}});
    auto default_id = backend.default_device(AudioDirection::input);
    auto fallback = default_id ? backend.find_device(*default_id) : std::nullopt;
    if (!fallback) return std::unexpected(AudioError::NoInput);
    auto fallback_format = backend.default_format(*fallback);
    if (!fallback_format) return std::unexpected(AudioError::Open);
    return ChosenDevice{std::move(*fallback), std::move(*fallback_format)};
}

// System sound is captured from an output device by loopback, hence the output choice and the
// output default. Unlike the microphone, a device without a readable format is answered with
// `Open` at once, with no second try on the default.
std::expected<ChosenDevice, AudioError> choose_system(platform::AudioBackend& backend, const AudioSettings& devices) {
    if (!backend.loopback_supported()) return std::unexpected(AudioError::SystemAudioUnsupported);
    auto device = fallback_to_default_device(backend, backend.default_device(AudioDirection::output), devices.output);
    if (!device) return std::unexpected(AudioError::NoOutput);
    auto format = backend.default_format(*device);
    if (!format) return std::unexpected(AudioError::Open);
    return ChosenDevice{std::move(*device), std::move(*format)};
}

// Wraps the untyped stream buffer as samples of one type; `count` is in samples, not bytes.
// `converted` lives in the closure, so its storage is reused from block to block, and `pipeline`
// may be null.
template <class Sample>
std::function<void(const void*, std::size_t)> data_callback(std::shared_ptr<ChannelSignals> signals,
                                                            std::shared_ptr<BlockPipeline> pipeline) {
    return [signals = std::move(signals), pipeline = std::move(pipeline), converted = std::vector<float>()](
               const void* data, std::size_t count) mutable {
        on_audio_block(std::span<const Sample>(static_cast<const Sample*>(data), count), *signals, pipeline.get(),
                       converted);
    };
}

std::expected<std::unique_ptr<platform::AudioStream>, AudioError> open_audio_stream(
    const ChannelJob& job, const std::shared_ptr<ChannelSignals>& signals) {
    const auto& format = job.chosen.format;
    std::shared_ptr<BlockPipeline> pipeline;
    // A new pipeline for each stream, since a reopen may land on a device with another rate or
    // channel count.
    if (job.sink) pipeline = std::make_shared<BlockPipeline>(*job.sink, format.rate, format.channels);
    platform::AudioCallbacks callbacks;
    switch (format.format) {
        case platform::SampleFormat::s16:
            callbacks.on_data = data_callback<std::int16_t>(signals, pipeline);
            break;
        case platform::SampleFormat::u16:
            callbacks.on_data = data_callback<std::uint16_t>(signals, pipeline);
            break;
        case platform::SampleFormat::f32:
            callbacks.on_data = data_callback<float>(signals, pipeline);
            break;
        case platform::SampleFormat::other:
            log::warn(kLogTarget, "formato de amostra sem suporte", {{"other", format.format_name}});
            return std::unexpected(AudioError::Open);
    }
    // Only notes the error; the supervisor decides on its next ticks whether the stream is really
    // dead. Channel and device name are copied, so the callback does not depend on the job.
    callbacks.on_error = [signals, channel = job.channel, device = job.chosen.device.name](std::string error) {
        log::warn(kLogTarget, "erro no stream de áudio", {{"channel", channel}, {"device", device}, {"error", error}});
        signals->stream_failed.store(true);
    };
    pipeline.reset();  // the callback holds the stream's only reference
    auto stream = job.app->audio().open_stream(job.chosen.device, format, std::move(callbacks));
    if (!stream) {
        const std::string& error = stream.error().code;
        log::warn(kLogTarget,
                  error.starts_with(platform::kStreamDidNotStart) ? "não deu para iniciar o stream de áudio"
                                                                  : "não deu para abrir o stream de áudio",
                  {{"channel", job.channel}, {"error", error}});
        return std::unexpected(AudioError::Open);
    }
    return std::move(*stream);
}

void sleep_scaled(App& app, std::chrono::milliseconds d) {
    std::this_thread::sleep_for(app.clock().scaled(d));
}

// Used only after a channel has once been open: a failed first open is answered to the opener
// instead, without this event.
void give_up_audio_channel(const ChannelJob& job) {
    log::warn(kLogTarget, "desisti deste canal — ele não volta",
              {{"channel", job.channel}, {"device", job.chosen.device.name}});
    emit_event(
        *job.app, kChannelDown,
        nlohmann::json{{"channel", job.channel}, {"device", job.chosen.device.name}, {"error", kChannelDownError}});
}

// Before a reopen the device is chosen again, as at the start: an unplugged headset or a
// Bluetooth profile switch leaves the channel on the default device instead of retrying a name
// that is gone. When nothing can be chosen, the same device is tried again (it may come back).
void choose_again(ChannelJob& job) {
    auto& backend = job.app->audio();
    auto chosen = job.system ? choose_system(backend, job.devices) : choose_mic(backend, job.devices);
    if (!chosen) return;
    if (chosen->device.id != job.chosen.device.id)
        log::info(kLogTarget, "o canal passou para outro dispositivo",
                  {{"channel", job.channel}, {"antes", job.chosen.device.name}, {"device", chosen->device.name}});
    // The format is replaced together with the device, so the next stream opens with the new
    // device's own rate, channels and sample type.
    job.chosen = std::move(*chosen);
}

// The outer loop runs once per open attempt, the inner one once per tick while a stream is open.
// Its first outcome goes to the opener through `reply`; later failures are known only through logs
// and the channel-down event.
void supervise_audio_channel(ChannelJob job) {
    App& app = *job.app;
    // A reference, not a copy: after `choose_again` assigns to `job.chosen`, the later log lines
    // show the new device's name.
    const std::string& device_name = job.chosen.device.name;
    log::info(kLogTarget, "abrindo este dispositivo", {{"channel", job.channel}, {"device", device_name}});
    auto signals = std::make_shared<ChannelSignals>();
    std::uint32_t attempts = 0;
    std::uint32_t silence_ms = 0;
    bool first = true;
    for (;;) {
        // Cleared before the stream exists, not after the opener was answered: an error the new
        // stream reports in between must not be lost, or a dead stream would never be reopened.
        signals->stream_failed.store(false);
        if (!first) choose_again(job);
        auto stream = open_audio_stream(job, signals);
        if (!stream) {
            // No retry on the first open: the caller is waiting and gets the error straight away.
            // The promise accepts one value only, so `first` also guards against answering twice.
            if (first) {
                job.reply->set_value(stream.error());
                return;
            }
            // Failed reopens and stalled streams add to the same count, so a device that opens but
            // delivers nothing cannot be reopened for ever.
            if (++attempts > kReopenTries) return give_up_audio_channel(job);
            // An owner that stopped the channel meanwhile (the recording ended) ends it quietly.
            if (job.stop->load()) return;
            sleep_scaled(app, kReopenPause);
            if (job.stop->load()) return;
            continue;
        }
        if (first) {
            first = false;
            job.reply->set_value(std::nullopt);
        } else {
            log::info(kLogTarget, "canal reaberto",
                      {{"channel", job.channel}, {"device", device_name}, {"tentativa", std::to_string(attempts)}});
        }

        // The signals outlive each stream, so deliveries are judged by change from this starting
        // value and not from zero.
        std::uint64_t last = signals->delivered.load();
        std::uint32_t stall_ms = 0;
        for (;;) {
            if (job.stop->load()) return;  // the stream closes as it goes out of scope
            sleep_scaled(app, kTick);
            float level = signals->take_peak();
            // Stays at the maximum instead of wrapping to 0 after a very long silence. A NaN level
            // fails the comparison and so counts as silence.
            silence_ms =
                level > 0.0f
                    ? 0
                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{silence_ms} + kTick.count(),
                                                                         std::numeric_limits<std::uint32_t>::max()));
            nlohmann::json payload{{"channel", job.channel}, {"silentMs", silence_ms}};
            // JSON has no NaN or infinity, so such a level goes out as null.
            payload["level"] = std::isfinite(level) ? nlohmann::json(level) : nlohmann::json(nullptr);
            emit_event(app, kAudioLevel, payload);
            std::uint64_t now = signals->delivered.load();
            // A delivery proves the stream alive: the tries start over, and an error reported
            // earlier is forgotten along with its stall time.
            if (now != last) {
                attempts = 0;
                if (signals->stream_failed.exchange(false)) stall_ms = 0;
            } else if (signals->stream_failed.load()) {
                // Checked before adding: twelve idle ticks of 80 ms bring the stall to 960, and
                // the thirteenth finds it over 919 and leaves the loop.
                if (stall_ms > kStallLimitMs) break;
                stall_ms += static_cast<std::uint32_t>(kTick.count());
            }
            last = now;
        }
        // Closes the failed stream before the pause and the new choice, so the old one is not
        // still holding the device when it is opened again.
        stream->reset();
        if (++attempts > kReopenTries) return give_up_audio_channel(job);
        log::warn(kLogTarget, "o canal errou e parou de entregar — reabrindo",
                  {{"channel", job.channel}, {"device", device_name}, {"tentativa", std::to_string(attempts)}});
        // Checked on both sides of the pause, so a stopped channel neither waits for nothing nor
        // reopens a device its owner has let go.
        if (job.stop->load()) return;
        sleep_scaled(app, kReopenPause);
        if (job.stop->load()) return;
    }
}

}  // namespace

// Blocks the calling thread for up to `kFirstOpenWait`, so coroutines use
// `open_audio_capture_async`. A missing device or unsupported loopback is answered before any
// thread is started.
std::expected<CaptureHandle, AudioError> open_audio_capture(App& app, const AudioSettings& devices, bool system,
                                                            std::optional<CaptureSink> sink) {
    auto chosen = system ? choose_system(app.audio(), devices) : choose_mic(app.audio(), devices);
    if (!chosen) return std::unexpected(chosen.error());
    CaptureHandle handle;
    auto reply = std::make_shared<std::promise<std::optional<AudioError>>>();
    auto answer = reply->get_future();
    ChannelJob job{
        &app,          std::move(*chosen), devices, system, std::string(system ? kChannelSystem : kChannelMic),
        handle.flag(), std::move(sink),    reply};
    // The same flag is held by the handle, the job and the registry, so either the owner or the
    // App's shutdown can end the channel.
    auto flag = handle.flag();
    bool started = app.ensure<ChannelThreads>().start(
        flag, [job = std::move(job)]() mutable { supervise_audio_channel(std::move(job)); });
    if (!started) {
        log::warn(kLogTarget, "não deu para criar a thread do canal");
        return std::unexpected(AudioError::Open);
    }
    // A stream that never answers must not hold the opener for ever: after the wait the channel
    // is stopped (the handle goes) and the opener gets `Open`.
    if (answer.wait_for(kFirstOpenWait) != std::future_status::ready) {
        log::warn(kLogTarget, "o dispositivo de áudio não respondeu a tempo");
        return std::unexpected(AudioError::Open);
    }
    // An empty optional means the first stream is open. On an error the thread has already left
    // its loop.
    auto error = answer.get();
    if (error) return std::unexpected(*error);
    return handle;
}

// Runs the blocking open on the App's blocking pool and waits for it without holding the
// coroutine's thread; no answer within `kOpenTaskWait` becomes `Open`.
boost::asio::awaitable<std::expected<CaptureHandle, AudioError>> open_audio_capture_async(
    App& app, AudioSettings devices, bool system, std::optional<CaptureSink> sink) {
    using Answer = std::expected<CaptureHandle, AudioError>;
    auto [tx, rx] = async::OneShot<Answer>::make();
    boost::asio::post(app.blocking(), [&app, tx = std::make_shared<decltype(tx)>(std::move(tx)),
                                       devices = std::move(devices), system, sink = std::move(sink)]() mutable {
        // A handle that arrives after the task gave up is dropped here, which stops its channel.
        tx->send(open_audio_capture(app, devices, system, std::move(sink)));
    });
    auto answer = co_await rx.recv(async::WaitLimits{std::chrono::nanoseconds(kOpenTaskWait), nullptr});
    if (!answer) co_return std::unexpected(AudioError::Open);
    co_return std::move(*answer);
}

// The microphone is required and the system's sound is optional: without the second the answer
// still succeeds, with one handle. Neither has a sink, so nothing is recorded.
std::expected<std::vector<CaptureHandle>, AudioError> start_level_meters(App& app, const AudioSettings& devices,
                                                                         bool with_system) {
    std::vector<CaptureHandle> meters;
    auto mic = open_audio_capture(app, devices, false, std::nullopt);
    if (!mic) return std::unexpected(mic.error());
    meters.push_back(std::move(*mic));
    if (with_system) {
        auto system = open_audio_capture(app, devices, true, std::nullopt);
        if (system) {
            meters.push_back(std::move(*system));
        } else {
            log::warn(kLogTarget, "medidor do áudio do sistema não subiu",
                      {{"error", std::string(system.error().log_text())}});
        }
    }
    return meters;
}

// Answers whether meters were on or still being opened. `stops` rises even when nothing was on; a
// poisoned state is left untouched and answers false.
bool stop_audio_meters(AudioMonitor& monitor) {
    auto state = monitor.state.lock();
    if (state.poisoned()) return false;
    ++state->stops;
    bool was_on = state->meters.has_value() || state->opening > 0;
    // Emptied under the lock, so a second call finds no meters to stop.
    auto meters = std::exchange(state->meters, std::nullopt);
    if (meters)
        for (auto& m : *meters) m.stop();
    return was_on;
}

}  // namespace zub::audio
