#pragma once
// WebVTT transcripts: a pure, lenient reader that turns a file's text into speech items.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::vtt {

/// One speech item, in file order.
struct FalaDoVtt {
    std::string text;                    ///< never empty, single blanks, trimmed
    std::optional<std::string> speaker;  ///< the speaker its cues name, or none
    std::int64_t at_ms = 0;              ///< start of its first cue
    bool operator==(const FalaDoVtt&) const = default;
};

/// `VttError::not_webvtt` names a value, converts implicitly and compares; `e.kind()` gives
/// the kind.
class VttError {
public:
    enum Kind : std::uint8_t {
        not_webvtt,  ///< "o arquivo não parece ser uma transcrição WebVTT" → "vtt_invalid"
        no_speech,   ///< "nenhuma fala encontrada no arquivo" → "vtt_empty"
    };

    constexpr VttError(Kind k) : kind_(k) {}
    constexpr Kind kind() const { return kind_; }

    /// The code the import answers: "vtt_invalid" or "vtt_empty".
    std::string_view code() const;
    /// The error's display text (the log's).
    std::string_view log_text() const;

    friend constexpr bool operator==(VttError, VttError) = default;
    /// Test output shows the code.
    friend void PrintTo(VttError e, std::ostream* out);

private:
    Kind kind_;
};

/// Reads the whole file. Everything that is not a well-formed cue is skipped.
std::expected<std::vector<FalaDoVtt>, VttError> parse_vtt(std::string_view text);

/// Reads one time ("01:02.500", "7,25", "100:00:00.000"); none when it does not parse or does
/// not fit in 64 bits.
std::optional<std::int64_t> parse_vtt_time(std::string_view text);

/// The first `n` ASCII digits of `text`, skipping every other character.
std::string digits_only(std::string_view text, std::size_t n);

}  // namespace zub::vtt
