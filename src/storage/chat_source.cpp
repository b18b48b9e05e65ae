/*
 * Converts chat sources between their struct and JSON forms, one at a time or as the list text
 * stored with a message. Writing builds an array from the single-source form and prints it
 * compactly; reading parses the text strictly first and then maps the array to structs, and either
 * stage can fail with a message.
 */
#include "storage/chat_source.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"

namespace zub {

// The reads are not checked one by one; success or failure comes out of finish at the end.
std::expected<ChatSource, std::string> ChatSource::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "ChatSource");
    ChatSource out;
    out.n = r.required<std::uint64_t>("n");
    out.kind = r.required<std::string>("kind");
    out.refId = r.required<std::string>("refId");
    out.title = r.required<std::string>("title");
    out.atMs = r.required<std::int64_t>("atMs");
    out.offsetMs = r.optional<std::int64_t>("offsetMs");
    return r.finish(std::move(out));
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
