#pragma once
// FakeBackend: one HTTP server on 127.0.0.1 (a free port) that plays the organisation's backend
// and the identity platform for tests. Routes are tables of (method, path) → handler; every
// request is recorded; each answer is scriptable: status, headers, body, chunks, delays, a
// dropped connection, or an answer held until released. Later areas add their routes with
// `route(...)` (or a helper of their own in tests/support) instead of writing private servers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub::test {

/// One part of a multipart/form-data body.
struct FakePart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::vector<std::string> other_headers;  ///< any other header lines, as sent
    std::string data;
};

struct FakeRequest {
    std::string method;                                        ///< "GET", "POST", ...
    std::string target;                                        ///< path and query as sent
    std::string path;                                          ///< without the query
    std::string query;                                         ///< after "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  ///< names lower-cased, in order
    std::string body;

    /// The first header of that (lower-case) name, if any.
    std::optional<std::string> header(std::string_view name) const;
    /// Query parameters decoded, in order.
    std::vector<std::pair<std::string, std::string>> query_params() const;
    /// Form body parameters decoded, in order.
    std::vector<std::pair<std::string, std::string>> form_params() const;
    /// The last value of a query or form parameter.
    std::optional<std::string> param(std::string_view name) const;
    /// The body as JSON (null when it is not JSON).
    nlohmann::json json() const;
    /// The parts of a multipart/form-data body (the boundary named by the "content-type"
    /// header), in order; none when the body is not one.
    std::vector<FakePart> multipart_parts() const;
};

/// One scripted answer.
struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// When not empty the body is sent chunked, one write per piece (`body` is ignored).
    std::vector<std::string> chunks;
    std::chrono::milliseconds delay{0};        ///< before the status line
    std::chrono::milliseconds chunk_delay{0};  ///< between chunks
    /// When set, the status line and headers go one byte at a time, this long apart (a server
    /// that trickles its head).
    std::chrono::milliseconds head_byte_delay{0};
    enum class Fault {
        none,
        drop_before_answer,  ///< close the connection without answering
        drop_mid_body,       ///< send the head and part of the body, then close
    };
    Fault fault = Fault::none;
    bool hold = false;  ///< answer only once `release_held()` is called (or never)

    static Reply json(const nlohmann::json& value, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static Reply empty(int status);
    /// A server-sent-event answer: each event object becomes "data: {json}\n\n".
    static Reply sse(const std::vector<nlohmann::json>& events);
    /// A body that trickles: one chunk of one byte every `every`.
    static Reply trickle(std::string body, std::chrono::milliseconds every);
    /// Splits the body into pieces of `size` bytes sent as separate chunks.
    Reply& in_chunks(std::size_t size);
    Reply& with_header(std::string name, std::string value);
};

using Handler = std::function<Reply(const FakeRequest&)>;

/// One frame a WebSocket client sent to a fake route.
struct WsFrame {
    bool binary = false;
    std::string data;
};

/// How a WebSocket route answers an upgrade.
struct WsReply {
    int refuse_status = 0;                     ///< not 0: answer the upgrade with this HTTP status instead
    std::vector<std::string> before_ready;     ///< text frames sent first (other messages, junk)
    std::optional<nlohmann::json> ready;       ///< the opening message; none: never sent
    std::chrono::milliseconds ready_delay{0};  ///< wait before the opening message
    /// Never read what the client sends: pings go unanswered (a peer gone half-open).
    bool silent = false;

    /// A room that says {"type":"ready","sampleRate":rate}, or {"type":"ready"} without a rate.
    static WsReply room(std::optional<std::int64_t> rate);
    static WsReply refuse(int status);
};

/// The server side of one accepted WebSocket; any thread.
class FakeWsSession {
public:
    /// The upgrade request as received.
    const FakeRequest& request() const;
    void send_text(std::string text);
    void send_json(const nlohmann::json& value);
    void send_binary(std::string bytes);
    /// A close frame with `reason`; the client's answer ends the session.
    void close(std::string reason = {});
    /// Drops the TCP connection with a reset, without a close frame.
    void reset();
    /// Frames received so far, in order.
    std::vector<WsFrame> frames() const;
    /// Waits until at least `count` frames arrived; false when `limit` passed first.
    bool wait_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    /// Waits until the connection ended (either side); false when `limit` passed first.
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    /// True when the client sent a close frame.
    bool client_closed() const;
    /// The code of the client's close frame (1000 for a normal close); 0 before one came.
    int client_close_code() const;

    struct Impl;
    explicit FakeWsSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

using WsHandler = std::function<WsReply(const FakeRequest&)>;

class FakeIdentity;

class FakeBackend {
public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::uint16_t port() const;
    /// "http://127.0.0.1:PORT": use it as the backend_url setting (routes live under /api/v1).
    std::string base_url() const;

    /// Answers `method` on `path` (exact, without the query) with `handler`; replaces an earlier one.
    void route(std::string method, std::string path, Handler handler);
    /// A fixed answer on `method` `path`.
    void reply(std::string method, std::string path, Reply reply);
    /// Answers every path that begins with `prefix` (longest prefix wins over shorter ones;
    /// exact routes win over prefixes).
    void route_prefix(std::string method, std::string prefix, Handler handler);
    void clear_routes();

    /// Accepts WebSocket upgrades on `path` (exact, without the query); `handler` decides how
    /// each upgrade is answered. Requests are recorded like the others.
    void route_ws(std::string path, WsHandler handler);
    /// A room route: refuses with 401 unless the query's "token" equals `token`, else `reply`.
    void route_room(std::string path, std::string token, WsReply reply);
    /// The next WebSocket session accepted (in order of acceptance); null when `limit` passed.
    std::shared_ptr<FakeWsSession> next_ws_session(std::chrono::milliseconds limit = std::chrono::seconds(5));

    /// Every request received, in arrival order.
    std::vector<FakeRequest> requests() const;
    /// Requests to `path` (any method when `method` is empty).
    std::vector<FakeRequest> requests_to(std::string_view path, std::string_view method = {}) const;
    void clear_requests();
    /// When the latest request had been read to its last byte (before its route ran).
    std::chrono::steady_clock::time_point last_request_read_at() const;

    /// Lets every held answer go.
    void release_held();

    /// Waits until a client closed its connection while its answer on `path` was delayed, held
    /// or still being written (a request given up mid-answer); false when `limit` passed first.
    /// A connection closed after its answer was complete does not count.
    bool wait_client_gone(std::string_view path, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    /// The identity provider on this server (installed on first use).
    FakeIdentity& identity();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::unique_ptr<FakeIdentity> identity_;
};

}  // namespace zub::test
