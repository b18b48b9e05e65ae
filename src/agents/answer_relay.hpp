#pragma once
// Reading an AI route's answer to its end while passing its progress on: the loop that the chat
// turn and the questions about a meeting share.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_client.hpp"

namespace zub::agents {

/// What a stream said by its end: the answer (the deltas joined, or a done event's text when it
/// has one) and the code of the last error event, if any.
struct RelayedAnswer {
    std::string text;
    std::optional<std::string> error_code;
};

/// What to do with each event as it arrives; tool events and usage are ignored.
struct AnswerRelay {
    std::function<void(const std::string& phase)> on_phase;
    std::function<void(const std::string& text)> on_delta;
    std::function<void(const std::string& code)> on_error;  ///< reading goes on after it
};

/// Reads `stream` to its end on the runtime, calling `relay` for each event in order. Fails with
/// the stream's own failure (cut, unreadable), or "ai_bad_stream" as soon as the answer would
/// pass `kAnswerTextCap` (the delta past it is not relayed). `relay` must outlive the call:
/// name it before the `co_await`, never as a braced temporary in the operand (see `on_pool`).
boost::asio::awaitable<AiResult<RelayedAnswer>> relay_answer(AiStream& stream, const AnswerRelay& relay);

}  // namespace zub::agents
