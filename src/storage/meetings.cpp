#include "storage/meetings.hpp"

#include "lib/json/strict.hpp"
#include "storage/words.hpp"

namespace zub {

PageQuery build_page_query(const std::optional<MeetingCursor>& cursor, const MeetingFilter& filter,
                           std::uint32_t limit) {
    std::vector<std::string> conditions;
    PageQuery query;
    auto add = [&](std::string condition) { conditions.push_back(std::move(condition)); };

    if (cursor) {
        add("(started_at_ms, id) < (?, ?)");
        query.values.emplace_back(cursor->startedAtMs);
        query.values.emplace_back(cursor->id);
    }
    if (filter.sinceMs) {
        add("started_at_ms >= ?");
        query.values.emplace_back(*filter.sinceMs);
    }
    if (filter.projectId) {
        if (auto project = words::trim(*filter.projectId); !project.empty()) {
            add("project_id = ?");
            query.values.emplace_back(std::string(project));
        }
    }
    if (filter.projectIds) {
        if (filter.projectIds->empty()) {
            add("0");
        } else {
            std::string in = "project_id IN (";
            for (std::size_t i = 0; i < filter.projectIds->size(); ++i) {
                in += i == 0 ? "?" : ", ?";
                query.values.emplace_back((*filter.projectIds)[i]);
            }
            add(in + ")");
        }
    }
    if (filter.orphan) add("(" + std::string(kOrphanCondition) + ")");
    if (filter.meetingTypeId) {
        if (auto type = words::trim(*filter.meetingTypeId); !type.empty()) {
            add("meeting_type_id = ?");
            query.values.emplace_back(std::string(type));
        }
    }
    if (filter.groupId) {
        if (auto group = words::trim(*filter.groupId); !group.empty()) {
            add("group_id = ?");
            query.values.emplace_back(std::string(group));
        }
    }
    if (filter.ungrouped) add(std::string(kUngroupedCondition));
    if (filter.query) {
        for (const auto& word : words::split(words::trim(*filter.query))) {
            add("title LIKE ? ESCAPE '\\'");
            query.values.emplace_back("%" + escape_like(word) + "%");
        }
    }

    query.sql = "SELECT " + std::string(kMeetingColumns) + " FROM meetings";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        query.sql += i == 0 ? " WHERE " : " AND ";
        query.sql += conditions[i];
    }
    query.sql += " ORDER BY started_at_ms DESC, id DESC LIMIT ?";
    query.values.emplace_back(static_cast<std::int64_t>(limit) + 1);
    return query;
}

MeetingPage finish_page(std::vector<Meeting> rows, std::uint32_t limit) {
    MeetingPage page;
    bool more = rows.size() > limit;
    if (more) rows.resize(limit);
    if (more && !rows.empty()) page.nextCursor = MeetingCursor{rows.back().startedAtMs, rows.back().id};
    page.items = std::move(rows);
    return page;
}

std::optional<std::string> present_people_json_text(const std::vector<std::string>& ids) {
    try {
        return json::compact(nlohmann::json(ids));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> read_present_people(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(value->size());
    for (const auto& id : *value) {
        if (!id.is_string()) return std::nullopt;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace zub
