#pragma once
// The one way to call the organisation's backend: backend_url + "/api/v1" + path, the bearer
// header from `valid_id_token` and nothing else of ours, JSON bodies, no retry, and the answer
// sorted into its class (2xx, 401, 404, another status, no answer). A body is JSON, or raw bytes
// under their own content type (the multipart forms of uploads). Route code maps each class
// to its own code and log line.
//
// Each route is of a kind that sets its limits (the low-speed limit of the settings applies to
// every kind):
//   small   short JSON routes: answers up to 1 MiB, `backend_timeout` in all (30 s)
//   list    the workspace and list routes: answers up to 8 MiB, `backend_list_timeout` (120 s)
//   upload  meeting uploads: answers up to 1 MiB, `upload_timeout` plus the body's size at
//           `upload_min_rate` (60 s + 1 s per 32 KiB)
//   stream  server-sent events: no total time-out (the low-speed limit finds a dead peer);
//           a refusal's body up to 1 MiB, the events' own decoder caps the rest
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_error.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}
namespace zub::async {
class Cancel;
}

namespace zub::backend {

enum class Failure {
    no_token,      ///< `valid_id_token` failed (its AuthError is carried)
    unauthorized,  ///< 401: the backend no longer accepts the sign-in
    not_found,     ///< 404: on a known route, an older backend without it
    refused,       ///< any other status outside 2xx (the body is carried)
    network,       ///< no answer at all (resolution, connection, TLS, transfer)
    unreadable,    ///< a 2xx answer whose body is not the JSON expected (HTML, broken JSON)
};

struct CallError {
    Failure failure = Failure::network;
    long status = 0;                       ///< the status, when an answer came
    std::string body;                      ///< the refusal's body (refused, not_found, unauthorized)
    std::string detail;                    ///< `describe_http_error` of a client failure, for logs
    std::optional<auth::AuthError> token;  ///< for no_token
    std::optional<http::Failure> cause;    ///< for network: the client's own failure
};

enum class RouteKind { small, list, upload, stream };

inline constexpr std::size_t kSmallBodyCap = 1u << 20;
inline constexpr std::size_t kListBodyCap = 8u << 20;

/// The client options of a route kind; `request_bytes` is the size of the request body
/// (uploads only). Never fails.
http::ClientOptions route_options(App& app, RouteKind kind, std::size_t request_bytes = 0);

/// The address of a route: backend_url + "/api/v1" + `path`, then "?" and the query pairs
/// form-encoded, in order (none: no "?").
std::string route_url(App& app, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query = {});

/// `prefix` + the id as one path segment + `suffix` ("/meeting-types/" + id). None when the id
/// cannot be one segment ("", ".", "..").
std::optional<std::string> route_with_id(std::string_view prefix, std::string_view id, std::string_view suffix = {});

/// The class of a status outside 2xx: 401 unauthorized, 404 not_found, anything else refused.
Failure failure_of_status(long status);

/// A request's body: JSON written compact (a record keeps its own key order) and sent as
/// "application/json", or raw bytes under the content type given with them; none: no body.
struct Body {
    Body() = default;
    Body(std::nullopt_t) {}
    Body(const nlohmann::json& value);
    Body(const nlohmann::ordered_json& value);
    Body(const std::optional<nlohmann::json>& value);
    /// `bytes` sent as they stand under `content_type` (a form's "multipart/form-data; boundary=...").
    static Body raw(std::string bytes, std::string content_type);
    /// The parts sent one after another, as one body, under `content_type`.
    static Body in_parts(http::BodyParts parts, std::string content_type);

    /// The body's size in bytes (0 without one); the upload kind's time-out grows with it.
    std::size_t size() const { return text ? text->size() : parts ? parts->size() : 0; }

    std::optional<std::string> text;
    std::optional<http::BodyParts> parts;  ///< instead of `text`
    std::string content_type = "application/json";
};

/// Sends one authenticated request (the body when given) and answers once the status and
/// headers are in, whatever the status; the body then streams (its `read_all` keeps to the
/// route's cap), and the route decides whether to read it. Failures: no_token, network.
/// `cancel`, when given, ends the request at any stage as a network failure whose cause is
/// `cancelled` (the transfer dropped, its connection closed); a token renewal under way is not
/// stopped, only this request's wait for it, so the renewal still serves the other requests.
boost::asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url,
                                                                    Body body, http::ClientOptions options,
                                                                    const async::Cancel* cancel = nullptr);
/// The same with the limits of a route kind (small when not given).
boost::asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url,
                                                                    Body body = {}, RouteKind kind = RouteKind::small,
                                                                    const async::Cancel* cancel = nullptr);

/// Sends one authenticated request (the body when given) and answers a 2xx answer whole (up
/// to the options' cap; beyond it: network, "too large").
boost::asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                                      Body body, http::ClientOptions options);
boost::asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                                      Body body = {},
                                                                      RouteKind kind = RouteKind::small);

/// `call`, then the 2xx body parsed as one JSON value (strict: a key given twice is refused);
/// a body that is not JSON is `unreadable`.
boost::asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method,
                                                                           std::string url, Body body,
                                                                           http::ClientOptions options);
boost::asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method,
                                                                           std::string url, Body body = {},
                                                                           RouteKind kind = RouteKind::small);

}  // namespace zub::backend
