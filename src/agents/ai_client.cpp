/*
 * Sends AI requests to the backend and turns every way they can fail into an AiError. The posting
 * functions all end in `post_ai_body`, which sorts the outcome by transport error and status and
 * hands on a 2xx answer with its body unread. `open_ai_stream` then accepts that answer only if it
 * is an event stream, and `read_ai_stream` is called repeatedly to take events from it. What must
 * last between those calls (decoder, queued events, log sample, end flag) lives in the AiStream,
 * so its reads must follow one another and not overlap.
 */
#include "agents/ai_client.hpp"

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::agents {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kAmostraChars = 400;
constexpr std::size_t kRefusalBodyCap = 1u << 20;
// A request its caller stopped; the caller drops it unread, so it reaches no one.
constexpr std::string_view kCancelled = "ai_cancelled";

AiError code(std::string text) {
    return AiError::refused(std::move(text));
}

// The Content-Type as text: empty when missing or when it holds a byte outside visible ASCII
// and tab.
std::string content_type_text(const http::Head& head) {
    auto value = head.header("content-type");
    if (!value) return {};
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    return *value;
}

// Length of an incomplete UTF-8 sequence at the end of `bytes` (0 when it ends on a boundary).
std::size_t incomplete_tail(std::string_view bytes) {
    // Looks back at most three bytes, since an unfinished sequence of a four-byte character can
    // have no more. For a chunk ending in E2 82, the first step skips 82, the second finds the
    // lead E2, which needs 3 bytes but has 2, so the answer is 2. For C3 A9 the need equals what
    // is there, and the answer is 0.
    std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        // ASCII and bytes that cannot lead a sequence count as needing 1, so they are never held
        // back.
        std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

void grow_amostra(AiStream& stream, std::string_view chunk) {
    // This test counts bytes while `take_chars` below counts characters: 200 two-byte characters
    // already end the growth, and 400 characters stay the upper limit.
    if (stream.amostra.size() >= kAmostraChars) return;
    // The bytes held from the last chunk go in front of this one, so a character split between two
    // chunks is whole again before it is decoded.
    std::string bytes = std::move(stream.amostra_tail);
    bytes.append(chunk);
    std::size_t tail = incomplete_tail(bytes);
    // The tail must be copied out before the resize cuts it off; decoding it now would put a
    // replacement mark in the sample.
    stream.amostra_tail = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    stream.amostra += utf8_lossy(bytes);
    stream.amostra = take_chars(stream.amostra, kAmostraChars);
}

// The meeting's live room id; none when there is none or the lookup fails, which only means
// the request goes without "liveMeetingId".
std::optional<std::string> live_room_of_meeting(App& app, const std::string& meeting_id) {
    auto store = app.state<Store>();
    if (!store) return std::nullopt;
    auto found = live_meeting_id_of(*store, meeting_id);
    if (!found) return std::nullopt;
    // The inner value is itself optional: a lookup that worked but found no live room passes
    // through as none.
    return std::move(*found);
}

}  // namespace

std::optional<std::string> plugin_ai_route(std::string_view plugin_id) {
    auto segment = http::path_segment(plugin_id);
    if (!segment) return std::nullopt;
    return "/plugins/" + *segment + "/ia";
}

namespace {

// Checks run from the outside in: transport failure, then 401 and 404, then success, and only for
// other statuses is the body read for a reason.
asio::awaitable<AiResult<http::Stream>> post_ai_body(App& app, std::string route, backend::Body body,
                                                     const async::Cancel* cancel) {
    // A stream: no total time-out; the low-speed limit finds a peer that went quiet.
    auto answer = co_await backend::open(app, http::Method::post, backend::route_url(app, route), std::move(body),
                                         backend::RouteKind::stream, cancel);
    if (!answer) {
        const auto& e = answer.error();
        // Tested first so that a request its caller stopped leaves no warning in the log.
        if (e.cause && e.cause->kind == http::Failure::Kind::cancelled)
            co_return std::unexpected(code(std::string(kCancelled)));
        if (e.failure == backend::Failure::no_token) {
            log::warn(kAgentsTarget, "sem token de identidade para falar com a IA",
                      {{"error", e.token ? e.token->log_text() : std::string()}});
            co_return std::unexpected(AiError::unauthorized());
        }
        log::warn(kAgentsTarget, "falha de rede ao falar com a IA", {{"error", e.detail}, {"rota", route}});
        co_return std::unexpected(code("ai_offline"));
    }
    long status = answer->status();
    if (status == 401) co_return std::unexpected(AiError::unauthorized());
    if (status == 404) {
        log::warn(kAgentsTarget, "o backend não tem esta rota de IA — versão antiga no ar", {{"rota", route}});
        co_return std::unexpected(code("ai_outdated"));
    }
    if (status >= 200 && status <= 299) co_return std::move(*answer);

    // Stays in force unless the body is a JSON object whose "error" is a non-empty string:
    // {"error":"x"} gives "x", while {"error":""}, an array or an unreadable body gives
    // "ai_failed".
    std::string refusal = "ai_failed";
    auto text = co_await answer->read_all(kRefusalBodyCap, cancel);
    // The caller can also stop the request while the refusal's body is arriving, after the status
    // was known.
    if (!text && text.error().kind == http::Failure::Kind::cancelled)
        co_return std::unexpected(code(std::string(kCancelled)));
    if (text) {
        if (auto value = json::parse_strict(*text); value && value->is_object()) {
            auto it = value->find("error");
            if (it != value->end() && it->is_string() && !it->get<std::string>().empty())
                refusal = it->get<std::string>();
        }
    }
    log::warn(kAgentsTarget, "o backend recusou a chamada de IA",
              {{"status", std::to_string(status)}, {"code", refusal}, {"rota", route}});
    co_return std::unexpected(code(std::move(refusal)));
}

}  // namespace

asio::awaitable<AiResult<http::Stream>> post_ai_route(App& app, std::string route, nlohmann::json body,
                                                      const async::Cancel* cancel) {
    co_return co_await post_ai_body(app, std::move(route), backend::Body(body), cancel);
}

asio::awaitable<AiResult<http::Stream>> post_meeting_ai(App& app, std::string route, std::string meeting_id,
                                                        nlohmann::json body) {
    // A failed lookup counts as no live room.
    auto live = live_room_of_meeting(app, meeting_id);
    // No cancel is passed, so meeting requests cannot be stopped through this path. A body that is
    // not an object goes out unchanged, without the ids.
    co_return co_await post_ai_route(app, std::move(route), with_meeting_context(body, meeting_id, std::move(live)));
}

asio::awaitable<AiResult<AiStream>> open_ai_stream(http::Stream answer, std::string route) {
    std::string tipo = content_type_text(answer.head());
    // A search, not a comparison, so parameters such as "; charset=utf-8" after the type are
    // accepted.
    if (tipo.find("text/event-stream") != std::string::npos) co_return AiStream(std::move(answer));
    // Read only for the log sample; if this fails the sample is empty and the caller gets the same
    // code.
    auto body = co_await answer.read_all(kRefusalBodyCap);
    std::string text = body ? utf8_lossy(*body) : std::string();
    log::warn(kAgentsTarget, "a resposta da IA não veio como SSE",
              {{"rota", std::string(route)}, {"tipo", tipo}, {"amostra", take_chars(text, kAmostraChars)}});
    co_return std::unexpected(code("ai_bad_stream"));
}

asio::awaitable<AiResult<AiStream>> stream_ai_route(App& app, std::string route, nlohmann::json body) {
    // `route` is copied here, not moved, because `open_ai_stream` still needs it for its log line.
    auto answer = co_await post_ai_route(app, route, std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return co_await open_ai_stream(std::move(*answer), route);
}

asio::awaitable<AiResult<AiStream>> stream_ai_route_parts(App& app, std::string route, http::BodyParts body) {
    auto answer =
        co_await post_ai_body(app, route, backend::Body::in_parts(std::move(body), "application/json"), nullptr);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return co_await open_ai_stream(std::move(*answer), route);
}

asio::awaitable<AiResult<AiStream>> stream_meeting_ai(App& app, std::string route, std::string meeting_id,
                                                      nlohmann::json body) {
    auto answer = co_await post_meeting_ai(app, route, std::move(meeting_id), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return co_await open_ai_stream(std::move(*answer), route);
}

bool take_chunk(AiStream& stream, std::string_view chunk) {
    // Counted and sampled before decoding, so a chunk the decoder refuses is still included in
    // both.
    stream.bytes += chunk.size();
    grow_amostra(stream, chunk);
    return stream.decoder.feed(chunk);
}

// Queued events go out before the body is touched: a chunk that completes three events serves
// three calls with one read. A chunk that completes none sends the loop back for another.
asio::awaitable<AiResult<std::optional<AiEvent>>> read_ai_stream(AiStream& stream) {
    for (;;) {
        auto& pending = stream.decoder.pending();
        if (!pending.empty()) {
            // Moved out before `pop_front`, which destroys the element.
            AiEvent event = std::move(pending.front());
            pending.pop_front();
            co_return std::optional<AiEvent>(std::move(event));
        }
        if (stream.finished || !stream.body) co_return std::optional<AiEvent>{};
        auto chunk = co_await stream.body->next_chunk();
        if (!chunk) {
            log::warn(kAgentsTarget, "o stream da IA caiu no meio",
                      {{"error", http::describe_http_error(chunk.error())}});
            co_return std::unexpected(code("ai_interrupted"));
        }
        // The outer result tells a broken body from a good read; an empty inner value is the
        // normal end.
        if (!*chunk) {
            // Set before the decoder's last answer is returned, so later calls never ask the ended
            // body for another chunk.
            stream.finished = true;
            co_return stream.decoder.finish();
        }
        if (!take_chunk(stream, **chunk)) {
            log::warn(kAgentsTarget, "o stream da IA passou do limite sem separador",
                      {{"bytes", std::to_string(stream.decoder.buffered())}});
            co_return std::unexpected(code("ai_bad_stream"));
        }
    }
}

asio::awaitable<AiResult<nlohmann::json>> post_meeting_ai_json(App& app, std::string route, std::string meeting_id,
                                                               nlohmann::json body) {
    auto answer = co_await post_meeting_ai(app, route, std::move(meeting_id), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto text = co_await answer->read_all();
    // Filled by either failure, a body that broke off or text that does not parse; both share one
    // log line and one code.
    std::string error;
    if (text) {
        auto value = http::parse_json_body(*text);
        if (value) co_return std::move(*value);
        error = http::describe_http_error(value.error());
    } else {
        error = http::describe_http_error(text.error());
    }
    log::warn(kAgentsTarget, "a resposta da IA não veio como JSON", {{"error", error}, {"rota", route}});
    co_return std::unexpected(code("ai_failed"));
}

}  // namespace zub::agents
