#pragma once
// The capture's own error: its code is what the commands answer, its text what the logs show.
#include <cstdint>
#include <string_view>

namespace zub::audio {

enum class AudioError : std::uint8_t {
    NoInput = 0,
    NoOutput = 1,
    Open = 2,
    SystemAudioUnsupported = 3,
};

/// "no_input", "no_output", "open", "system_audio_unsupported".
std::string_view audio_error_code(AudioError e);
/// The Portuguese text of log lines.
std::string_view audio_error_text(AudioError e);

}  // namespace zub::audio
