#pragma once
// One event of an AI route's server-sent-event stream, decoded; the cut of one event's text out
// of the read buffer; and the meeting's identifiers added to a meeting's AI request body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json/instances.hpp"

namespace zub::agents {

struct AiStatus {
    std::string phase;
    bool operator==(const AiStatus&) const = default;
};
struct AiDelta {
    std::string text;  ///< never empty
    bool operator==(const AiDelta&) const = default;
};
struct AiDone {
    std::string text;  ///< may be empty
    bool operator==(const AiDone&) const = default;
};
struct AiErrorEvent {
    std::string code;  ///< "ai_failed" when the event named none
    bool operator==(const AiErrorEvent&) const = default;
};
struct AiClientTools {
    nlohmann::json object;  ///< the whole event object, "type" included
    bool operator==(const AiClientTools&) const = default;
};
struct AiToolDraft {
    std::uint64_t index = 0;
    std::string name;
    std::string delta;
    bool operator==(const AiToolDraft&) const = default;
};
struct AiUsage {
    double cost_usd = 0.0;
    bool operator==(const AiUsage&) const = default;
};

using AiEvent = std::variant<AiStatus, AiDelta, AiDone, AiErrorEvent, AiClientTools, AiToolDraft, AiUsage>;

/// Decodes one event's text (up to and including its blank line): the first line beginning with
/// "data:" carries a JSON object whose "type" picks the variant. Anything else gives none.
/// Pure; never fails.
std::optional<AiEvent> parse_ai_event(std::string_view event_text);

/// `parse_ai_event` of `event_bytes` decoded as UTF-8, each byte sequence that is not UTF-8
/// becoming U+FFFD; only the data line is converted. Pure; never fails.
std::optional<AiEvent> parse_ai_event_bytes(std::string_view event_bytes);

/// Removes the first `n` bytes of `buffer` (n on a character boundary; clamped to the size) and
/// answers them; the rest moves to the front.
std::string collect_split_chars(std::string& buffer, std::size_t n);

/// A copy of `body` with "meetingId" set to `meeting_id` and, when given, "liveMeetingId" set to
/// `live_meeting_id`; a value that is not an object comes back unchanged. Keys stay in byte order.
nlohmann::json with_meeting_context(const nlohmann::json& body, std::string_view meeting_id,
                                    std::optional<std::string> live_meeting_id);

}  // namespace zub::agents
