#pragma once
// The capture's own error: its code is what the commands answer, its text what the logs show.
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace zub::audio {

/// `AudioError::Open` names a value, converts implicitly and compares; `switch (e.kind())`
/// picks the kind.
class AudioError {
public:
    enum Kind : std::uint8_t {
        NoInput = 0,
        NoOutput = 1,
        Open = 2,
        SystemAudioUnsupported = 3,
    };

    constexpr AudioError(Kind k) : kind_(k) {}
    constexpr Kind kind() const { return kind_; }
    /// The kind's number (0-3, in the order above).
    template <std::integral I>
    explicit constexpr operator I() const {
        return static_cast<I>(kind_);
    }

    /// "no_input", "no_output", "open", "system_audio_unsupported".
    std::string_view code() const;
    /// The Portuguese text of log lines.
    std::string_view log_text() const;

    friend constexpr bool operator==(AudioError, AudioError) = default;
    /// Test output shows the code.
    friend void PrintTo(AudioError e, std::ostream* out);

private:
    Kind kind_;
};

}  // namespace zub::audio
