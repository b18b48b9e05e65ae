#include "quadros/pedido_aos_boards.hpp"

#include <array>
#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/log.hpp"

namespace zub::quadros {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Board documents can be large; an answer beyond this is read as cut off (null), as a broken
// transfer is.
constexpr std::size_t kAnswerCap = 64u << 20;

struct NamedMethod {
    std::string_view name;
    http::Method method;
};
constexpr std::array kMethods{
    NamedMethod{"GET", http::Method::get},
    NamedMethod{"POST", http::Method::post},
    NamedMethod{"PATCH", http::Method::patch},
    NamedMethod{"DELETE", http::Method::del},
};

std::optional<http::Method> method_named(std::string_view name) {
    for (const auto& m : kMethods) {
        if (m.name == name) return m.method;
    }
    return std::nullopt;
}

// Each line is logged outside the coroutine: its field list is a braced list.
void log_no_token(const std::string& error) {
    log::debug(kTarget, "sem token para falar com os boards", {{"error", error}});
}
void log_no_answer(const std::string& error, const std::string& path) {
    log::debug(kTarget, "o pedido do board não chegou ao servidor", {{"error", error}, {"path", path}});
}
void log_refused(long status, const std::string& path, const std::string& code) {
    log::info(kTarget, "o servidor recusou o pedido do board",
              {{"status", std::to_string(status)}, {"path", path}, {"codigo", code}});
}

// An empty body, one that is not JSON, or one that broke off while it was read is null.
json answer_value(const std::expected<std::string, http::Failure>& body) {
    if (!body || body->empty()) return nullptr;
    auto value = http::parse_json_body(*body);
    return value ? std::move(*value) : json(nullptr);
}

BoardError refusal(long status, const json& answer) {
    if (answer.is_object()) {
        auto it = answer.find("error");
        if (it != answer.end() && it->is_string()) return BoardError::refused(it->get<std::string>());
    }
    return BoardError::status(status);
}

http::ClientOptions request_options(App& app) {
    // No total time-out: a board's request ends when the server answers or the connection dies
    // (the low-speed limit of the settings notices a silent peer).
    auto options = backend::route_options(app, backend::RouteKind::stream);
    options.max_body = kAnswerCap;
    return options;
}

}  // namespace

asio::awaitable<std::expected<json, BoardError>> pedido_aos_boards(App& app, std::string method, std::string path,
                                                                   std::optional<json> body) {
    auto verb = method_named(method);
    if (!verb) co_return std::unexpected(BoardError::invalid_method());
    auto url = backend::route_url(app, path);
    auto stream = co_await backend::open(app, *verb, std::move(url), backend::Body(body), request_options(app));
    if (!stream) {
        const auto& e = stream.error();
        if (e.failure == backend::Failure::no_token) {
            log_no_token(e.token ? e.token->log_text() : std::string());
        } else {
            log_no_answer(e.detail, path);
        }
        co_return std::unexpected(BoardError::offline());
    }
    const long status = stream->status();
    auto whole = co_await stream->read_all(kAnswerCap);
    json answer = answer_value(whole);
    if (status >= 200 && status <= 299) co_return answer;
    auto error = refusal(status, answer);
    log_refused(status, path, std::string(error.code()));
    co_return std::unexpected(std::move(error));
}

}  // namespace zub::quadros
