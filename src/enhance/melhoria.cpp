/*
 * Turns the event stream of one AI answer into interface events and a final result. The reading
 * loop pulls one event at a time and hands it to take, which relays it and updates the gathered
 * text, the first-word time and the error code; when the stream ends, finish decides from that
 * state. A read failure or an answer past the cap returns early without finish, so those paths
 * emit no "enhance:failed" here.
 */
#include "enhance/melhoria.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "agents/answer_text.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::enhance {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::int64_t elapsed_ms(App& app, std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().steady_now() - since);
    return std::max<std::int64_t>(0, d.count());
}

}  // namespace

json enhance_request_body(const EnhanceInput& input) {
    json body = json::object();
    body["notes"] = input.notes;
    body["transcript"] = input.transcript;
    body["context"] = input.context;
    body["feature"] = "meeting";
    return body;
}

bool nothing_to_enhance(const EnhanceInput& input) {
    return is_blank(input.notes) && is_blank(input.transcript);
}

Melhoria::Melhoria(App& app, std::string meeting_id)
    : app_(app), meeting_id_(std::move(meeting_id)), started_(app.clock().steady_now()) {}

bool Melhoria::take(const agents::AiEvent& event) {
    if (const auto* status = std::get_if<agents::AiStatus>(&event)) {
        emit_event(app_, kEnhancePhase, json{{"meetingId", meeting_id_}, {"phase", status->phase}});
        return true;
    }
    if (const auto* delta = std::get_if<agents::AiDelta>(&event)) {
        // Must be read before the delta is added, because afterwards the text is no longer empty.
        const bool first = text_.empty();
        if (!agents::add_to_answer(text_, delta->text)) return false;
        if (first) {
            // Set once and then kept, even if a later delta again finds the text empty.
            if (!first_word_ms_) first_word_ms_ = elapsed_ms(app_, started_);
            emit_event(app_, kEnhancePhase, json{{"meetingId", meeting_id_}, {"phase", kPhaseAnswering}});
        }
        emit_event(app_, kEnhanceDelta, json{{"meetingId", meeting_id_}, {"text", delta->text}});
        return true;
    }
    if (const auto* done = std::get_if<agents::AiDone>(&event)) {
        if (!agents::fits_answer(done->text)) return false;
        // A done event without text keeps what the deltas gathered; one with text is taken as the
        // full answer, not appended.
        if (!done->text.empty()) text_ = done->text;
        return true;
    }
    if (const auto* error = std::get_if<agents::AiErrorEvent>(&event)) {
        log::warn(kEnhanceTarget, "o agente reportou erro ao melhorar as notas", {{"code", error->code}});
        error_code_ = error->code;
    }
    // An error event also answers true, so reading goes on to the end of the stream and finish
    // reports the code.
    return true;
}

std::expected<std::string, AiError> Melhoria::finish(const agents::AiStream& stream) {
    // Checked first, so a reported error wins even when some text was already gathered and
    // relayed.
    if (error_code_) {
        emit_event(app_, kEnhanceFailed, json{{"meetingId", meeting_id_}, {"code", *error_code_}});
        return std::unexpected(AiError::refused(*error_code_));
    }
    if (is_blank(text_)) {
        log::warn(kEnhanceTarget, "o agente terminou sem escrever nada",
                  {{"bytes", std::to_string(stream.bytes)},
                   {"blocos", std::to_string(stream.blocos())},
                   {"reconhecidos", std::to_string(stream.reconhecidos())},
                   {"deltas", std::to_string(stream.deltas())},
                   {"done", std::to_string(stream.done())},
                   {"amostra", take_chars(stream.amostra, kSampleChars)}});
        // Tells an unreadable body from an absent answer: 300 bytes with no recognised event give
        // "ai_bad_stream", while zero bytes, or events that carried no text, give
        // "ai_empty_answer".
        const bool no_event = stream.bytes > 0 && stream.reconhecidos() == 0;
        return std::unexpected(AiError::refused(no_event ? "ai_bad_stream" : "ai_empty_answer"));
    }
    log::info(kEnhanceTarget, "melhoria concluída",
              {{"ate_primeira_palavra_ms", std::to_string(first_word_ms_.value_or(0))},
               {"total_ms", std::to_string(elapsed_ms(app_, started_))},
               {"caracteres", std::to_string(count_chars(text_))}});
    return text_;
}

asio::awaitable<std::expected<std::string, AiError>> ler_melhoria(App& app, std::string meeting_id,
                                                                  agents::AiStream& stream) {
    Melhoria melhoria(app, std::move(meeting_id));
    for (;;) {
        auto next = co_await agents::read_ai_stream(stream);
        if (!next) co_return std::unexpected(std::move(next.error()));
        // The outer result holds a read failure, the inner one is empty at the normal end of the
        // stream.
        if (!*next) break;
        if (!melhoria.take(**next)) co_return std::unexpected(agents::answer_too_long(melhoria.text().size()));
    }
    co_return melhoria.finish(stream);
}

}  // namespace zub::enhance
