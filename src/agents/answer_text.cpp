/*
 * Bounds answer text by refusing whatever would pass the cap, never by cutting it short.
 */
#include "agents/answer_text.hpp"

#include "agents/ai_client.hpp"
#include "lib/log.hpp"

namespace zub::agents {

bool add_to_answer(std::string& text, std::string_view delta) {
    // The room left is compared because a sum could overflow; the first test keeps the subtraction
    // from wrapping. With 4194300 bytes held, 4 more fit, 5 do not.
    if (text.size() > kAnswerTextCap || delta.size() > kAnswerTextCap - text.size()) return false;
    text.append(delta);
    return true;
}

bool fits_answer(std::string_view text) {
    return text.size() <= kAnswerTextCap;
}

AiError answer_too_long(std::size_t kept) {
    log::warn(kAgentsTarget, "a resposta da IA passou do limite",
              {{"bytes", std::to_string(kept)}, {"limite", std::to_string(kAnswerTextCap)}});
    return AiError::refused("ai_bad_stream");
}

}  // namespace zub::agents
