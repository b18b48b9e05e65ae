/*
 * Rebuilds tool calls and tool results as ordered JSON objects under new keys, one output object
 * for each input value and in the same order. Both converters read their fields through one
 * lenient helper, so a malformed value still gives an object with every key present.
 */
#include "chat/tool_calls.hpp"

#include <string>
#include <string_view>

namespace zub::chat {
namespace {

std::string text_of(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return "";
    auto it = value.find(key);
    // The type check comes before `get`, which throws on a value that is not a string: {"id": 7}
    // gives "" here.
    if (it == value.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

std::vector<nlohmann::ordered_json> chamadas_de_ferramenta(const std::vector<nlohmann::json>& calls) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(calls.size());
    for (const auto& call : calls) {
        // An ordered object keeps its keys as inserted, so these assignments set the output order.
        nlohmann::ordered_json converted = nlohmann::ordered_json::object();
        converted["id"] = text_of(call, "id");
        converted["nome"] = text_of(call, "name");
        converted["argumentos"] = text_of(call, "arguments");
        out.push_back(std::move(converted));
    }
    return out;
}

std::vector<nlohmann::ordered_json> resultados_de_ferramenta(const std::vector<nlohmann::json>& results) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(results.size());
    for (const auto& result : results) {
        nlohmann::ordered_json converted = nlohmann::ordered_json::object();
        converted["chamada"] = text_of(result, "toolCallId");
        converted["texto"] = text_of(result, "content");
        out.push_back(std::move(converted));
    }
    return out;
}

}  // namespace zub::chat
