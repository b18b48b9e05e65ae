/*
 * Converts recap items and the recap basis to compact JSON text and back. The writers build
 * ordered objects, so keys come out in the order they are set, and they turn exceptions into an
 * empty result or an empty list. The readers parse strictly, check fields through RecordReader and
 * reduce a failure to none, dropping its error text.
 */
#include "storage/recap.hpp"

#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"

namespace zub {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Writes null rather than leaving the key out; read_recap_basis takes both as none.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json item_json(const RecapItem& item) {
    ordered_json out = ordered_json::object();
    out["text"] = item.text;
    out["owner"] = item.owner;
    out["done"] = item.done;
    return out;
}

// A stored item: "text", "owner" and "done", all required.
std::expected<RecapItem, std::string> read_item(const json& value) {
    auto r = zub::json::RecordReader::object(value, "RecapItem");
    RecapItem item;
    item.text = r.required<std::string>("text");
    item.owner = r.required<std::string>("owner");
    item.done = r.required<bool>("done");
    // Whether the fields above were read properly is settled here: finish gives either the item or
    // an error text.
    return r.finish(std::move(item));
}

}  // namespace

std::optional<std::string> serialize_recap_basis(const RecapBasis& basis) {
    try {
        ordered_json out = ordered_json::object();
        out["projectId"] = optional_text(basis.projectId);
        out["meetingTypeId"] = optional_text(basis.meetingTypeId);
        out["groupId"] = optional_text(basis.groupId);
        return zub::json::compact(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> serialize_recap_item(const RecapItem& item) {
    try {
        return zub::json::compact(item_json(item));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string recap_items_json_text(const std::vector<RecapItem>& items) {
    try {
        auto list = ordered_json::array();
        for (const auto& item : items) list.push_back(item_json(item));
        return zub::json::compact(list);
    } catch (const std::exception&) {
        // Still a valid list, so callers can store or parse it, but they cannot tell a failure
        // from having no items.
        return "[]";
    }
}

std::optional<std::vector<RecapItem>> read_recap_items(std::string_view text) {
    auto value = zub::json::parse_strict(text);
    if (!value) return std::nullopt;
    auto items = zub::json::list_of(read_item)(*value);
    // There is no partial result: a list that fails to read gives none, not the items that were
    // good.
    if (!items) return std::nullopt;
    return std::move(*items);
}

// Every key of the basis is optional: absent and null give none; any other non-text fails.
std::optional<RecapBasis> read_recap_basis(std::string_view text) {
    auto value = zub::json::parse_strict(text);
    if (!value) return std::nullopt;
    auto r = zub::json::RecordReader::object(*value, "RecapBasis");
    RecapBasis basis;
    basis.projectId = r.optional<std::string>("projectId");
    basis.meetingTypeId = r.optional<std::string>("meetingTypeId");
    basis.groupId = r.optional<std::string>("groupId");
    auto read = r.finish(std::move(basis));
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace zub
