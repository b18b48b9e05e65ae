#include "agents/ai_event.hpp"

#include "lib/unicode.hpp"

namespace zub::agents {
namespace {

using nlohmann::json;

// The first line that begins with "data:", without its "\r"; none when there is none.
std::optional<std::string_view> first_data_line(std::string_view text) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) return line.substr(5);
    }
    return std::nullopt;
}

std::string text_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    return {};
}

}  // namespace

std::optional<AiEvent> parse_ai_event(std::string_view event_text) {
    auto data = first_data_line(event_text);
    if (!data) return std::nullopt;
    std::string_view payload = trim_white_space(*data);
    json object = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto type_it = object.find("type");
    if (type_it == object.end() || !type_it->is_string()) return std::nullopt;
    const std::string type = type_it->get<std::string>();

    if (type == "status") {
        auto phase = object.find("phase");
        if (phase == object.end() || !phase->is_string()) return std::nullopt;
        return AiStatus{phase->get<std::string>()};
    }
    if (type == "delta") {
        std::string text = text_or_empty(object, "text");
        if (text.empty()) return std::nullopt;
        return AiDelta{std::move(text)};
    }
    if (type == "done") return AiDone{text_or_empty(object, "text")};
    if (type == "error") {
        auto code = object.find("code");
        if (code != object.end() && code->is_string()) return AiErrorEvent{code->get<std::string>()};
        return AiErrorEvent{"ai_failed"};
    }
    if (type == "usage") {
        auto cost = object.find("costUsd");
        return AiUsage{cost != object.end() && cost->is_number() ? cost->get<double>() : 0.0};
    }
    if (type == "tool_draft") {
        auto index = object.find("index");
        std::uint64_t value = index != object.end() && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
        return AiToolDraft{value, text_or_empty(object, "name"), text_or_empty(object, "delta")};
    }
    if (type == "client_tools") return AiClientTools{std::move(object)};
    return std::nullopt;
}

std::string collect_split_chars(std::string& buffer, std::size_t n) {
    n = std::min(n, buffer.size());
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    return head;
}

nlohmann::json with_meeting_context(const nlohmann::json& body, std::string_view meeting_id,
                                    std::optional<std::string> live_meeting_id) {
    json copy = body;
    if (!copy.is_object()) return copy;
    copy["meetingId"] = std::string(meeting_id);
    if (live_meeting_id) copy["liveMeetingId"] = std::move(*live_meeting_id);
    return copy;
}

}  // namespace zub::agents
