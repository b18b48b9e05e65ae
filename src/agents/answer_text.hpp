#pragma once
// The one bound on an AI answer's text. Every reader that gathers an answer (chat, questions
// about a meeting, enhanced notes, the recap, the copilot's rounds) grows its text through these
// calls, so a server that streams without end costs a few times the cap and the call fails
// instead of storing a monster. The SSE decoder's own cap bounds one event only.
#include <cstddef>
#include <string>
#include <string_view>

#include "agents/ai_error.hpp"

namespace zub::agents {

/// The longest answer text a reader keeps, in bytes: far beyond any meeting's notes or chat
/// answer, and at least as long as the largest event the decoder lets through.
inline constexpr std::size_t kAnswerTextCap = 4u << 20;

/// Appends a delta's text to `text`; false, leaving `text` as it was, when the answer would pass
/// `kAnswerTextCap`. Never throws for the cap's sake.
[[nodiscard]] bool add_to_answer(std::string& text, std::string_view delta);

/// Whether a whole answer (a done event's text) is within `kAnswerTextCap`.
[[nodiscard]] bool fits_answer(std::string_view text);

/// The failure of an answer that passed the cap, "ai_bad_stream", after a WARN line with the
/// bytes already gathered (`kept`) and the cap. Any thread.
AiError answer_too_long(std::size_t kept);

}  // namespace zub::agents
