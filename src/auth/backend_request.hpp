#pragma once
// The one way to call the organisation's backend: backend_url + "/api/v1" + path, the bearer
// header from `valid_id_token` and nothing else of ours, JSON bodies, no retry, and the answer
// sorted into its class (2xx, 401, 404, another status, no answer). Route code maps each class
// to its own code and log line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth_error.hpp"
#include "lib/http/client.hpp"

namespace zub {
class App;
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
    long status = 0;                        ///< the status, when an answer came
    std::string body;                       ///< the refusal's body (refused, not_found, unauthorized)
    std::string detail;                     ///< `describe_http_error` of a client failure, for logs
    std::optional<auth::AuthError> token;  ///< for no_token
};

/// The address of a route: backend_url + "/api/v1" + `path`, then "?" and the query pairs
/// form-encoded, in order (none: no "?").
std::string route_url(App& app, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query = {});

/// `prefix` + the id as one path segment + `suffix` ("/meeting-types/" + id). None when the id
/// cannot be one segment ("", ".", "..").
std::optional<std::string> route_with_id(std::string_view prefix, std::string_view id, std::string_view suffix = {});

/// The class of a status outside 2xx: 401 unauthorized, 404 not_found, anything else refused.
Failure failure_of_status(long status);

/// Sends one authenticated request (JSON body when given) and answers once the status and
/// headers are in, whatever the status; the body then streams, and the route decides whether
/// to read it. Failures: no_token, network.
boost::asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url,
                                                                    std::optional<nlohmann::json> body = std::nullopt,
                                                                    http::ClientOptions options = {});

/// Sends one authenticated request (JSON body when given) and answers a 2xx answer whole.
boost::asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                                      std::optional<nlohmann::json> body = std::nullopt,
                                                                      http::ClientOptions options = {});

/// `call`, then the 2xx body parsed as one JSON value (strict: a key given twice is refused);
/// a body that is not JSON is `unreadable`.
boost::asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method, std::string url,
                                                                           std::optional<nlohmann::json> body = std::nullopt,
                                                                           http::ClientOptions options = {});

}  // namespace zub::backend
