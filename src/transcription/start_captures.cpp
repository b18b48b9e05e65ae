// The start's two captures (declared in start_steps.hpp).
#include <utility>

#include "audio/capture.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "transcription/start_steps.hpp"

namespace zub::transcription {
namespace asio = boost::asio;

namespace {
// Opens the two audio sources of a recording one after the other, giving each a sink with its own
// mixer queue and gain and the shared sample rate. The microphone is required and the system
// output optional, so a success holds one capture or two. The caller owns the captures and stops
// them if the start was cancelled meanwhile.
constexpr std::string_view kTarget = "zub_desktop_lib::transcription";
}  // namespace

asio::awaitable<std::expected<OpenedCaptures, audio::AudioError>> open_captures(
    App& app, audio::AudioSettings devices, std::uint32_t rate,
    std::pair<async::Sender<Block>, async::Sender<Block>> queues) {
    if (auto monitor = app.state<AudioMonitor>(); monitor && audio::stop_audio_meters(*monitor)) {
        log::info(kTarget, "medidor soltou o microfone para a gravação");
    }

    std::optional<audio::CaptureSink> mic_sink(std::in_place);
    mic_sink->queue = std::move(queues.first);
    mic_sink->rate = rate;
    mic_sink->gain = kMicrophoneGain;
    audio::AudioSettings mic_devices = devices;
    auto mic = co_await audio::open_audio_capture_async(app, std::move(mic_devices), false, std::move(mic_sink));
    // Returning here means the system output is not even tried, so no capture is left open behind
    // the error.
    if (!mic) co_return std::unexpected(mic.error());
    OpenedCaptures opened;
    opened.captures.push_back(std::move(*mic));

    std::optional<audio::CaptureSink> system_sink(std::in_place);
    system_sink->queue = std::move(queues.second);
    system_sink->rate = rate;
    system_sink->gain = kSystemOutputGain;
    audio::AudioSettings system_devices = devices;
    auto system =
        co_await audio::open_audio_capture_async(app, std::move(system_devices), true, std::move(system_sink));
    // With the system output refused, the answer is still a success: one capture and
    // `system_audio` false.
    opened.system_audio = system.has_value();
    if (system) {
        opened.captures.push_back(std::move(*system));
    } else {
        log::warn(kTarget, "áudio do sistema fora da transcrição", {{"error", std::string(system.error().log_text())}});
    }
    co_return opened;
}

}  // namespace zub::transcription
