#pragma once
// The client of the backend's AI routes: posts a JSON request with the user's token and reads
// the answer either whole (JSON) or as a stream of server-sent events, one event at a time.
// Every failure is an AiError: "unauthorized", or a code ("ai_offline", "ai_outdated",
// "ai_failed", "ai_bad_stream", "ai_interrupted", the backend's own refusal code, or
// "ai_cancelled" for a request its caller stopped, which reaches no one). Log lines
// go to zub_desktop_lib::agents. The client keeps no state and takes no lock of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_error.hpp"
#include "agents/ai_event.hpp"
#include "agents/sse_decoder.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::agents {

inline constexpr std::string_view kAgentsTarget = "zub_desktop_lib::agents";

template <class T>
using AiResult = std::expected<T, AiError>;

/// The reader of one streamed answer; owned (and read) by one feature at a time.
struct AiStream {
    AiStream() = default;
    explicit AiStream(http::Stream body_stream) : body(std::move(body_stream)) {}

    SseDecoder decoder;                ///< buffer, pending events and the blocos/reconhecidos/deltas/done counters
    std::string amostra;               ///< the beginning of the answer, at most 400 characters
    std::uint64_t bytes = 0;           ///< body bytes received
    std::optional<http::Stream> body;  ///< none only in tests that feed chunks by hand
    bool finished = false;

    std::uint64_t blocos() const { return decoder.blocos; }
    std::uint64_t reconhecidos() const { return decoder.reconhecidos; }
    std::uint64_t deltas() const { return decoder.deltas; }
    std::uint64_t done() const { return decoder.done; }

    // Bytes of a character split at the end of the last chunk, held for `amostra`.
    std::string amostra_tail;
};

/// The route of a plugin's AI requests, "/plugins/{id}/ia", with the id encoded as one path
/// segment; none for an id that cannot be one ("", ".", "..").
std::optional<std::string> plugin_ai_route(std::string_view plugin_id);

/// POSTs `body` as JSON to backend_url + "/api/v1" + `route` with the bearer token. Answers the
/// 2xx answer with its body unread. No token or 401: unauthorized; no answer: "ai_offline";
/// 404: "ai_outdated"; another status: the refusal's "error" text, else "ai_failed".
/// `cancel`, when given, ends the request at any stage (token wait, the answer's head, a
/// refusal's body) with "ai_cancelled" and closes its connection; a token renewal under way
/// is left to finish for the other requests (see `backend::open`).
boost::asio::awaitable<AiResult<http::Stream>> post_ai_route(App& app, std::string route, nlohmann::json body,
                                                             const async::Cancel* cancel = nullptr);

/// `post_ai_route` after adding "meetingId" (and "liveMeetingId" when the meeting has a live
/// room) to an object body.
boost::asio::awaitable<AiResult<http::Stream>> post_meeting_ai(App& app, std::string route, std::string meeting_id,
                                                               nlohmann::json body);

/// The answer as an event stream: its content type must contain "text/event-stream", else
/// "ai_bad_stream" (after reading a sample of the body for the log).
boost::asio::awaitable<AiResult<AiStream>> open_ai_stream(http::Stream answer, std::string route);

/// `post_ai_route`, then `open_ai_stream`.
boost::asio::awaitable<AiResult<AiStream>> stream_ai_route(App& app, std::string route, nlohmann::json body);
/// `stream_ai_route` with the body already written as compact JSON text ("application/json"), in
/// parts sent one after another: large texts go out from where they are, never copied.
boost::asio::awaitable<AiResult<AiStream>> stream_ai_route_parts(App& app, std::string route, http::BodyParts body);
/// `post_meeting_ai`, then `open_ai_stream`.
boost::asio::awaitable<AiResult<AiStream>> stream_meeting_ai(App& app, std::string route, std::string meeting_id,
                                                             nlohmann::json body);

/// The next event; none at the end of the answer (and on every call after it); "ai_interrupted"
/// when the body broke off; "ai_bad_stream" when a block grows past its cap.
boost::asio::awaitable<AiResult<std::optional<AiEvent>>> read_ai_stream(AiStream& stream);

/// `post_meeting_ai`, then the whole body as one JSON value ("ai_failed" when it is not JSON).
boost::asio::awaitable<AiResult<nlohmann::json>> post_meeting_ai_json(App& app, std::string route,
                                                                      std::string meeting_id, nlohmann::json body);

/// Adds a chunk's bytes to the stream's counters and sample and cuts its blocks (used by
/// `read_ai_stream`; public for tests and the benchmark). False when the block cap was passed.
bool take_chunk(AiStream& stream, std::string_view chunk);

}  // namespace zub::agents
