#pragma once
// The reading of one enhanced-notes answer from the AI route: each event is relayed to the
// interface as it arrives ("enhance:phase", "enhance:delta"), the text is gathered, and the end
// of the stream decides between the text and the failure ("enhance:failed", an empty answer).
// Log lines go to zub_desktop_lib::enhance. One reading belongs to one task; no locks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_client.hpp"
#include "agents/ai_error.hpp"
#include "agents/ai_event.hpp"
#include "enhance/contexto.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::enhance {

inline constexpr std::string_view kEnhanceTarget = "zub_desktop_lib::enhance";
inline constexpr std::string_view kEnhanceRoute = "/meetings/enhance";
inline constexpr std::string_view kEnhancePhase = "enhance:phase";
inline constexpr std::string_view kEnhanceDelta = "enhance:delta";
inline constexpr std::string_view kEnhanceFailed = "enhance:failed";
/// The phase announced when the first words of the answer arrive.
inline constexpr std::string_view kPhaseAnswering = "answering";
/// The answer's beginning logged when it held no text: this many characters.
inline constexpr std::size_t kSampleChars = 200;

/// {"notes", "transcript", "context", "feature": "meeting"}; the AI client adds the meeting's ids.
nlohmann::json enhance_request_body(const EnhanceInput& input);

/// True when neither the notes nor the transcript hold anything but white space (the context
/// alone is no material to enhance).
bool nothing_to_enhance(const EnhanceInput& input);

/// The state of one answer being read: the gathered text, the time to its first words and the
/// last error code the route sent. Emits on the calling thread; never blocks.
class Melhoria {
public:
    /// Starts the clock of the answer (the App's steady clock).
    Melhoria(App& app, std::string meeting_id);

    /// One event: a status is relayed as a phase; a delta adds its text (the first one, to an
    /// empty text, also announces "answering"); a done event with text replaces the text; an
    /// error event is logged and remembered (a later one replaces it). Other kinds are ignored.
    /// False, with nothing relayed or kept, for a delta or a done text that would take the answer
    /// past `agents::kAnswerTextCap`.
    [[nodiscard]] bool take(const agents::AiEvent& event);

    /// The end of the answer: the remembered error code ("enhance:failed" emitted), else
    /// "ai_bad_stream" (bytes but no event) or "ai_empty_answer" for a blank text (both logged
    /// with the reader's counters), else the text as received, logged with its timings.
    std::expected<std::string, AiError> finish(const agents::AiStream& stream);

    const std::string& text() const { return text_; }

private:
    App& app_;
    std::string meeting_id_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::int64_t> first_word_ms_;
    std::optional<std::string> error_code_;
    std::string text_;
};

/// Reads the whole answer through a `Melhoria`: its `finish`, or the reader's failure
/// ("ai_interrupted" for a body that broke off, "ai_bad_stream" for an answer past the cap;
/// what was relayed stays relayed).
boost::asio::awaitable<std::expected<std::string, AiError>> ler_melhoria(App& app, std::string meeting_id,
                                                                         agents::AiStream& stream);

}  // namespace zub::enhance
