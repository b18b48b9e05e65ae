#pragma once
// An AI route's answer longer than the readers' cap on an answer's text
// (`agents::kAnswerTextCap`): a server that never stops writing, cut to what a test can hold.
// Streamed as deltas of 64 KiB, so no single event nears the SSE decoder's own cap.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/answer_text.hpp"
#include "support/fake_backend.hpp"

namespace zub::test {

/// Deltas whose joined text is `head`, then "x" padding, then `tail`: 64 KiB past the cap in all.
inline std::vector<nlohmann::json> deltas_past_the_answer_cap(std::string_view head = {}, std::string_view tail = {}) {
    constexpr std::size_t kPiece = 64u << 10;
    std::string text(head);
    text.append(agents::kAnswerTextCap + kPiece - std::min(agents::kAnswerTextCap, head.size() + tail.size()), 'x');
    text.append(tail);
    std::vector<nlohmann::json> deltas;
    for (std::size_t at = 0; at < text.size(); at += kPiece)
        deltas.push_back({{"type", "delta"}, {"text", text.substr(at, kPiece)}});
    return deltas;
}

/// `deltas_past_the_answer_cap` as a server-sent-event answer.
inline Reply answer_past_the_cap(std::string_view head = {}, std::string_view tail = {}) {
    return Reply::sse(deltas_past_the_answer_cap(head, tail));
}

}  // namespace zub::test
