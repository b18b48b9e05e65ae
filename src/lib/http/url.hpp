#pragma once
// Building request addresses safely: one id is one path segment, query values and form bodies
// are percent-encoded, and addresses from outside must be https (plain http only to loopback
// when the test settings allow it).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zub::http {

/// `id` percent-encoded as exactly one path segment (everything but A-Z a-z 0-9 - . _ ~ is
/// escaped, "/" included). None for "", "." and "..", which would change the route.
std::optional<std::string> path_segment(std::string_view id);

/// `value` encoded as one application/x-www-form-urlencoded value (space becomes "+").
std::string query_value(std::string_view value);

/// name=value pairs joined with "&", each side encoded with `query_value`, in the given order.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

/// Percent-decoding of one form value ("+" is a space); invalid escapes stay as written.
std::string form_decode(std::string_view text);

/// Whether `host` names the loopback interface: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

enum class UrlRule {
    https_only,         ///< https, any host
    https_or_loopback,  ///< https, or plain http to a loopback host
};

/// Checks that `url` is an absolute http(s) address allowed by `rule`. Answers the refusal's
/// reason (for logs; never includes the address) or none when allowed.
std::optional<std::string> refuse_url(std::string_view url, UrlRule rule);

/// The WebSocket form of `refuse_url`: wss follows the https rule and ws the plain-http one
/// (loopback only, and only under `https_or_loopback`). Answers the refusal's reason (never
/// the address) or none when allowed.
std::optional<std::string> refuse_ws_url(std::string_view url, UrlRule rule);

/// `url` with one query parameter added: "&" when the address already holds a "?", else "?",
/// then `name`, "=" and `value` encoded with `query_value`. A fragment stays at the end.
std::string with_query_param(std::string_view url, std::string_view name, std::string_view value);

}  // namespace zub::http
