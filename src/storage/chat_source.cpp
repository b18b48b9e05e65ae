#include "storage/chat_source.hpp"

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub {

std::expected<ChatSource, std::string> ChatSource::from_json(const nlohmann::json& value) {
    if (auto ok = json::expect_struct(value, "ChatSource"); !ok) return std::unexpected(ok.error());
    ChatSource out;
    auto n = json::field<std::uint64_t>(value, "n");
    if (!n) return std::unexpected(n.error());
    auto kind = json::field<std::string>(value, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto ref = json::field<std::string>(value, "refId");
    if (!ref) return std::unexpected(ref.error());
    auto title = json::field<std::string>(value, "title");
    if (!title) return std::unexpected(title.error());
    auto at = json::field<std::int64_t>(value, "atMs");
    if (!at) return std::unexpected(at.error());
    auto offset = json::optional_field<std::int64_t>(value, "offsetMs");
    if (!offset) return std::unexpected(offset.error());
    return ChatSource{*n, std::move(*kind), std::move(*ref), std::move(*title), *at, *offset};
}

nlohmann::ordered_json to_json(const ChatSource& source) {
    nlohmann::ordered_json out;
    out["n"] = source.n;
    out["kind"] = source.kind;
    out["refId"] = source.refId;
    out["title"] = source.title;
    out["atMs"] = source.atMs;
    if (source.offsetMs) out["offsetMs"] = *source.offsetMs;
    return out;
}

std::string chat_sources_to_json(const std::vector<ChatSource>& sources) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& source : sources) list.push_back(to_json(source));
    return json::compact(list);
}

std::expected<std::vector<ChatSource>, std::string> chat_sources_from_json(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error().message);
    return json::read<std::vector<ChatSource>>(*value);
}

}  // namespace zub
