#pragma once
// Recap records: what remained of the last comparable meeting, kept with the meeting that shows
// it, and the JSON forms of its items and basis as the storage keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub {

struct RecapItem {
    std::string text;
    std::string owner;
    bool done = false;
    bool operator==(const RecapItem&) const = default;
};

/// What made the source meeting comparable.
struct RecapBasis {
    std::optional<std::string> projectId;
    std::optional<std::string> groupId;
    std::optional<std::string> meetingTypeId;
    bool operator==(const RecapBasis&) const = default;
};

struct Recap {
    std::string meetingId;  ///< the meeting in which it is shown
    std::string sourceId;   ///< the earlier meeting it summarises
    std::string summary;
    std::vector<RecapItem> items;
    std::int64_t createdAtMs = 0;
    std::optional<RecapBasis> basis;
    bool operator==(const Recap&) const = default;
};

/// {"projectId", "meetingTypeId", "groupId"} in that order, none written as null; none when the
/// text cannot be written.
std::optional<std::string> serialize_recap_basis(const RecapBasis& basis);
/// {"text", "owner", "done"} in that order; none when the text cannot be written.
std::optional<std::string> serialize_recap_item(const RecapItem& item);
/// The JSON array of the items; "[]" when it cannot be written.
std::string recap_items_json_text(const std::vector<RecapItem>& items);
/// A JSON array of item objects; none for anything else.
std::optional<std::vector<RecapItem>> read_recap_items(std::string_view text);
/// A basis object (each key a text or null); none for anything else.
std::optional<RecapBasis> read_recap_basis(std::string_view text);

}  // namespace zub
