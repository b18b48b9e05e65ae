#include "ata/geracao.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ata/pedido_da_ata.hpp"
#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/json/strict.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::ata {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSeparator = "\n\n";
constexpr std::string_view kData = "data:";

nlohmann::json generation_body(const std::string& template_id) {
    nlohmann::json body = nlohmann::json::object();
    body["templateId"] = template_id;
    return body;
}

void emit_values(App& app, const std::vector<nlohmann::json>& values) {
    for (const auto& value : values) emit_event(app, kAtaGeracao, value);
}

std::optional<nlohmann::json> value_of_data_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value_text = trim_white_space(line.substr(kData.size()));
    if (value_text.empty()) return std::nullopt;
    auto value = json::parse_strict(value_text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

void values_of_block(std::string_view block, std::vector<nlohmann::json>& values) {
    // The block is decoded line by line: a bad byte never swallows a line feed, so replacing bad
    // bytes per line equals replacing them in the whole block, and only "data:" lines need it.
    // A line is read in place first: the strict reader refuses bad bytes and trimming stops at
    // them, so a line that reads is valid UTF-8; only a line that fails is checked and, when it
    // holds bad bytes, read again repaired.
    std::string_view rest = block;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(kData)) continue;
        auto value = value_of_data_line(line);
        if (!value && !is_utf8(line)) value = value_of_data_line(utf8_lossy(line));
        if (value) values.push_back(std::move(*value));
    }
}

bool GenerationSplitter::feed(std::string_view piece, std::vector<nlohmann::json>& values) {
    buffer_.append(piece);
    for (;;) {
        auto at = buffer_.find(kSeparator, scan_);
        if (at == std::string::npos) break;
        const auto end = at + kSeparator.size();
        values_of_block(std::string_view(buffer_).substr(start_, end - start_), values);
        start_ = end;
        scan_ = end;
    }
    // The next search starts where a separator could still begin.
    scan_ = buffer_.size() > start_ ? std::max(start_, buffer_.size() - 1) : start_;
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    return pending() <= kPendingBlockCap;
}

asio::awaitable<std::expected<void, ErroDaAta>> gerar_ata(App& app, std::string meeting_id, std::string template_id) {
    auto path = rota_com_id("/meetings/", meeting_id, "/ata");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto url = backend::route_url(app, *path);
    auto opened = co_await backend::open(app, http::Method::post, std::move(url),
                                         backend::Body(generation_body(template_id)), backend::RouteKind::stream);
    if (!opened) co_return std::unexpected(erro_da_chamada(opened.error()));
    auto& stream = *opened;
    if (!stream.head().success()) {
        const long status = stream.status();
        if (status == 401) co_return std::unexpected(ErroDaAta::sessao_expirada());
        auto body = co_await stream.read_all(backend::kSmallBodyCap);
        co_return std::unexpected(erro_da_ata(status, body ? *body : std::string()));
    }
    GenerationSplitter splitter;
    std::vector<nlohmann::json> values;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(ErroDaAta::rede());
        if (!*chunk) co_return std::expected<void, ErroDaAta>();
        values.clear();
        const bool within_cap = splitter.feed(**chunk, values);
        emit_values(app, values);
        if (!within_cap) co_return std::unexpected(ErroDaAta::rede());
    }
}

}  // namespace zub::ata
