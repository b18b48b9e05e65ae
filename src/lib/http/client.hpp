#pragma once
// http::Client: HTTPS requests over libcurl, awaited from coroutines. Transfers run on one
// curl-multi thread per App; answers stream to the caller in chunks. Every request gets a
// connect time-out and TCP keep-alive, the system's proxy settings from the environment, TLS
// with the system's roots, no redirects unless asked, and no retry.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/host.hpp"
#include "lib/http/url.hpp"
#include "lib/json/instances.hpp"

namespace zub::async {
class Cancel;
}

namespace zub::http {

enum class Method { get, post, put, patch, del };

struct Header {
    std::string name;
    std::string value;
};

/// A failure of the client: the request could not be sent, no answer came, the body broke off
/// or could not be decoded. Never carries the address, headers or body (they may hold secrets).
struct Failure {
    enum class Kind {
        refused_url,  ///< not an allowed address (scheme, host)
        connect,      ///< name resolution, connection or TLS
        timeout,      ///< a time-out of the request ran out
        transfer,     ///< the exchange broke off or was malformed
        too_large,    ///< the whole-body read passed its cap
        bad_request,  ///< the request itself is malformed (a header holding CR, LF or NUL); never sent
        decode,       ///< the body is not the JSON expected
        closed,       ///< the client's engine stopped (the App is going away)
        cancelled,    ///< the caller's Cancel token fired; the transfer was dropped
    };
    Kind kind = Kind::transfer;
    std::string text;                 ///< the failure's own text
    std::vector<std::string> causes;  ///< underlying causes, outermost first

    /// For `decode`: the JSON reader's class ("Io", "Syntax", "Data", "Eof"), line and column.
    struct JsonFault {
        std::string category;
        std::size_t line = 0;
        std::size_t column = 0;
    };
    std::optional<JsonFault> json;
};

/// The failure's text followed by each cause, joined by ": ".
std::string error_chain_text(const Failure& failure);
/// The text for a log field: "corpo inválido: Syntax (linha 1, coluna 5)" for a body that is
/// not JSON, "corpo inválido" for another decoding failure, else `error_chain_text`.
std::string describe_http_error(const Failure& failure);

/// The standard reason phrase of a status ("Unauthorized"); "<unknown status code>" for a
/// status without one.
std::string_view reason_phrase(long status);
/// The status number, a blank and its reason phrase: "401 Unauthorized".
std::string status_text(long status);

/// Parses a body as one JSON value (duplicate keys refused); failures are `decode`.
std::expected<nlohmann::json, Failure> parse_json_body(std::string_view body);
/// A `decode` failure for a body that is JSON but not the record expected.
Failure data_failure(std::string_view body, std::string reason);

/// A request body sent as its parts one after another, none joined to another (curl reads them in
/// turn): a large text goes out from where it already is. `keep` holds whatever the parts point
/// into; the transfer keeps it until it ends.
struct BodyParts {
    std::vector<std::string_view> parts;
    std::shared_ptr<const void> keep;
    /// The body's size in bytes.
    std::size_t size() const;
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    /// Instead of `body`: a body sent from its parts (with its length, as `body` is).
    std::optional<BodyParts> parts = std::nullopt;

    static Request get(std::string url) { return Request{Method::get, std::move(url), {}, std::nullopt}; }
    /// POST/PUT/PATCH with a JSON body (content type application/json).
    static Request json(Method method, std::string url, const nlohmann::json& body);
    /// The same with a record body written in its own key order.
    static Request record(Method method, std::string url, const nlohmann::ordered_json& body);
    /// POST with a form body (content type application/x-www-form-urlencoded).
    static Request form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);

    /// Adds "Authorization: Bearer <token>".
    Request& bearer(std::string_view token);
    Request& header(std::string name, std::string value);
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    /// Time-out of the whole exchange (answer and body); none by default.
    std::optional<std::chrono::milliseconds> total_timeout;
    /// None: the App's low-speed settings. Every request has one.
    std::optional<LowSpeed> low_speed;
    bool follow_redirects = false;                  ///< redirects, when allowed, must stay on https
    std::size_t max_body = 64u << 20;               ///< cap of whole-body reads
    UrlRule url_rule = UrlRule::https_or_loopback;  ///< loopback http still needs the test setting
    /// Tests only: trust this root certificate (PEM) instead of the system's roots.
    std::optional<std::string> test_root_pem;
};

/// The status line and headers of an answer.
struct Head {
    long status = 0;
    std::vector<Header> headers;
    /// The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
};

/// A whole answer.
struct Response {
    Head head;
    std::string body;
    [[nodiscard]] long status() const { return head.status; }
};

struct Transfer;

/// An answer whose body arrives in chunks. Dropping it abandons the transfer.
class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    const Head& head() const { return head_; }
    [[nodiscard]] long status() const { return head_.status; }

    /// The next chunk of the body; none at its end; a `transfer`/`timeout` failure when it broke;
    /// `cancelled` when `cancel` fires first (the transfer is dropped and its connection closed).
    boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> next_chunk(
        const async::Cancel* cancel = nullptr);
    /// The rest of the body as one text, up to `max_bytes` (`too_large` beyond); none: the
    /// request's own cap (`ClientOptions::max_body`). `cancel` as for `next_chunk`.
    boost::asio::awaitable<std::expected<std::string, Failure>> read_all(
        std::optional<std::size_t> max_bytes = std::nullopt, const async::Cancel* cancel = nullptr);
    /// The cap `read_all` applies when given none.
    [[nodiscard]] std::size_t max_body() const { return max_body_; }

private:
    friend class Client;
    Stream(std::shared_ptr<Transfer> transfer, Head head, std::size_t max_body);
    std::shared_ptr<Transfer> transfer_;
    Head head_;
    std::size_t max_body_ = 64u << 20;
};

class Client {
public:
    /// Uses `host`'s transfer engine and its loopback-http setting.
    explicit Client(Host& host, ClientOptions options = {});

    /// Sends the request and waits for the status and headers; the body then streams. A header
    /// name or value holding CR, LF or NUL fails with `bad_request` before anything is sent.
    /// `cancel`, when given, ends the wait with `cancelled` and drops the transfer.
    boost::asio::awaitable<std::expected<Stream, Failure>> open(Request request, const async::Cancel* cancel = nullptr);
    /// Sends the request and reads the whole answer (up to `max_body`).
    boost::asio::awaitable<std::expected<Response, Failure>> send(Request request);

private:
    Host* host_;
    ClientOptions options_;
};

}  // namespace zub::http
