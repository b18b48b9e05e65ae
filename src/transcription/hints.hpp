#pragma once
// The hints a live transcription gives the room's speech recognition right after it opens a room
// connection: language, a short context prompt, the names to spell right and how many voices to
// expect, built from the local meeting record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/meeting.hpp"
#include "storage/mirrors.hpp"

namespace zub {
class Store;
}

namespace zub::transcription {

inline constexpr std::size_t kMaxKeyterms = 100;
inline constexpr std::size_t kMaxPromptChars = 1750;

struct Pistas {
    std::vector<std::string> keyterms;        ///< client name, project title, attendee names; at most 100
    std::optional<std::string> language;      ///< "pt" or "en"
    std::optional<std::string> prompt;        ///< at most 1750 characters
    std::optional<std::uint8_t> maxSpeakers;  ///< 2 to 10
    bool operator==(const Pistas&) const = default;
};

/// The hints of a meeting already read (none: no such meeting) with its project (none: no
/// project). Pure.
Pistas hints_of(const std::optional<std::string>& language, const std::optional<Meeting>& meeting,
                const std::optional<Project>& project);

/// The hints of the stored meeting: an unreadable or missing meeting gives hints carrying only
/// the language; an unreadable project counts as none. Blocking (two Store calls); never fails.
Pistas pistas_da_reuniao(Store& store, std::string_view meeting_id, const std::optional<std::string>& language);

/// The room's "hints" message: compact JSON, keys in ascending order: {"keyterms", "language",
/// "maxSpeakers", "prompt", "type": "hints"}, absent values as null.
std::string hints_message(const Pistas& pistas);

}  // namespace zub::transcription
