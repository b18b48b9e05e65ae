/*
 * Runs folder changes and listings as SQL on whichever pair of tables the caller passes: table
 * names are spliced into the statement text, while ids, names and times are bound as parameters.
 * Creating and moving look up the folders they refer to before writing; a rename learns from the
 * count of changed rows whether its target exists. No transaction is opened here, so a check and
 * the write after it hold together only while the caller keeps the store's lock. The two listings,
 * as records and as JSON text, share one SELECT and its column order.
 */
#include "storage/folders.hpp"

#include <string>

#include "lib/json/prewritten.hpp"
#include "lib/unicode.hpp"
#include "storage/text_columns.hpp"

namespace zub {

nlohmann::ordered_json Folder::to_json() const {
    using ojson = nlohmann::ordered_json;
    // Fixed, distinct keys go straight into the member list (no search for an earlier key).
    ojson out = ojson::object();
    // The reference is to the vector that backs an ordered object, whose emplace_back appends
    // without comparing keys; a key repeated here would end up twice in the output.
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(5);
    members.emplace_back("id", id);
    // Both branches are wrapped in ojson because the conditional needs one common type for a
    // string and a null.
    members.emplace_back("parentId", parent_id ? ojson(*parent_id) : ojson(nullptr));
    members.emplace_back("name", name);
    members.emplace_back("createdAtMs", created_at_ms);
    members.emplace_back("updatedAtMs", updated_at_ms);
    return out;
}

namespace folders {
namespace {

// Statement texts name only the tables of the fixed pairs above.
std::string sql(std::string_view a, std::string_view table, std::string_view b = {}) {
    // The pieces bring their own spaces: for the chat tables, the lookup in folder_exists becomes
    // "SELECT 1 FROM chat_folders WHERE id = ?1".
    std::string out(a);
    out.append(table);
    out.append(b);
    return out;
}

// Columns are read by position in list_folders and append_row_text, so a change of order here must
// be made in both.
constexpr std::string_view kListSelect = "SELECT id, parent_id, name, created_at_ms, updated_at_ms FROM ";

StorageResult<void> not_found() {
    return std::unexpected(StorageError::not_found);
}

}  // namespace

// An absent id stands for the top level and counts as existing, which lets callers pass an
// optional parent or target folder without a case of their own.
StorageResult<bool> folder_exists(db::Connection& db, const FolderTables& tables, std::optional<std::string_view> id) {
    if (!id) return true;
    auto found = ZUB_TRY(db.query_value<std::int64_t>(sql("SELECT 1 FROM ", tables.folders, " WHERE id = ?1"), *id));
    return found.has_value();
}

StorageResult<void> create_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                  std::optional<std::string_view> parent_id, std::string_view name,
                                  std::int64_t now_ms) {
    if (!ZUB_TRY(folder_exists(db, tables, parent_id))) return not_found();
    // ?4 appears twice, so the one bound now_ms fills both the creation and the update time.
    ZUB_TRY_VOID(db.run(sql("INSERT INTO ", tables.folders,
                            " (id, parent_id, name, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?4)"),
                        id, parent_id, trim_white_space(name), now_ms));
    return {};
}

StorageResult<void> rename_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                  std::string_view name, std::int64_t now_ms) {
    auto changed = ZUB_TRY(db.run(sql("UPDATE ", tables.folders, " SET name = ?2, updated_at_ms = ?3 WHERE id = ?1"),
                                  id, trim_white_space(name), now_ms));
    // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
    // means that no row has the id.
    if (changed == 0) return not_found();
    return {};
}

StorageResult<void> move_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                std::optional<std::string_view> new_parent) {
    if (!ZUB_TRY(folder_exists(db, tables, id))) return not_found();
    if (!ZUB_TRY(folder_exists(db, tables, new_parent))) return not_found();
    if (new_parent) {
        // Walk up from the new parent: meeting the folder itself means the move would put it
        // inside its own subtree. The walk is bounded so damaged data cannot loop it forever.
        auto parent_sql = sql("SELECT parent_id FROM ", tables.folders, " WHERE id = ?1");
        std::optional<std::string> current{std::string(*new_parent)};
        for (int steps = 0;; ++steps) {
            // The limit is tested before the end of the chain: 999 folders pass, because the step
            // numbered 999 finds no parent left, while 1000 folders reach step 1000 and are
            // refused.
            if (steps >= kMaxFolderDepth) return std::unexpected(StorageError::invalid);
            if (!current) break;
            // With a above b above c, moving a under c visits c, b and then a, and stops here
            // before anything is written.
            if (*current == id) return std::unexpected(StorageError::invalid);
            auto parent = ZUB_TRY(db.query_value<std::optional<std::string>>(parent_sql, *current));
            // The outer optional is empty when the row is missing, the inner one when the folder
            // is at the top level; either ends the walk.
            current = parent ? std::move(*parent) : std::nullopt;
        }
    }
    ZUB_TRY_VOID(db.run(sql("UPDATE ", tables.folders, " SET parent_id = ?2 WHERE id = ?1"), id, new_parent));
    return {};
}

StorageResult<std::vector<Folder>> list_folders(db::Connection& db, const FolderTables& tables) {
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // argument.
    auto rows =
        ZUB_TRY((db.query_rows<std::string, std::optional<std::string>, std::string, std::int64_t, std::int64_t>(
            sql(kListSelect, tables.folders))));
    std::vector<Folder> out;
    out.reserve(rows.size());
    for (auto& [id, parent, name, created, updated] : rows) {
        out.push_back(Folder{std::move(id), std::move(parent), std::move(name), created, updated});
    }
    return out;
}

StorageResult<void> append_row_text(const db::Statement& st, std::string& out, bool first, std::string_view place_key,
                                    std::string_view name_key) {
    // The five columns are read before anything is appended, so a failed read leaves out as it
    // was.
    auto id = ZUB_TRY(db::text_view(st, 0));
    auto place = ZUB_TRY(db::optional_text_view(st, 1));
    auto name = ZUB_TRY(db::text_view(st, 2));
    auto created = ZUB_TRY(st.get<std::int64_t>(3));
    auto updated = ZUB_TRY(st.get<std::int64_t>(4));
    out += first ? "{\"id\":" : ",{\"id\":";
    json::append_string(out, id);
    out += ",\"";
    // Both keys are copied without escaping, unlike the values, so they must already be valid
    // inside JSON quotes.
    out += place_key;
    out += "\":";
    if (place) {
        json::append_string(out, *place);
    } else {
        out += "null";
    }
    out += ",\"";
    out += name_key;
    out += "\":";
    json::append_string(out, name);
    out += ",\"createdAtMs\":";
    json::append_integer(out, created);
    out += ",\"updatedAtMs\":";
    json::append_integer(out, updated);
    out.push_back('}');
    return {};
}

StorageResult<void> write_folder_list(db::Connection& db, const FolderTables& tables, std::string& out) {
    auto st = ZUB_TRY(db.prepare(sql(kListSelect, tables.folders)));
    out.push_back('[');
    // The flag turns false after the first row, which puts commas only between records; an empty
    // table gives "[]".
    for (bool first = true;; first = false) {
        if (!ZUB_TRY(st.step())) break;
        ZUB_TRY_VOID(append_row_text(st, out, first, "parentId", "name"));
    }
    out.push_back(']');
    return {};
}

StorageResult<std::vector<std::string>> folder_subtree(db::Connection& db, const FolderTables& tables,
                                                       std::string_view id) {
    // UNION (not UNION ALL) drops ids already found, so a cycle in stored data still ends.
    return db.query_column<std::string>(
        sql("WITH RECURSIVE arvore(id) AS (SELECT ?1 UNION SELECT f.id FROM ", tables.folders,
            " f JOIN arvore a ON f.parent_id = a.id) SELECT id FROM arvore"),
        id);
}

StorageResult<void> move_item_to_folder(db::Connection& db, const FolderTables& tables, std::string_view item_id,
                                        std::optional<std::string_view> folder_id) {
    if (!ZUB_TRY(folder_exists(db, tables, folder_id))) return not_found();
    auto changed =
        ZUB_TRY(db.run(sql("UPDATE ", tables.items, " SET folder_id = ?2 WHERE id = ?1"), item_id, folder_id));
    // The folder was checked above, so zero changed rows means the item is the one missing.
    if (changed == 0) return not_found();
    return {};
}

StorageResult<void> delete_folder_row(db::Connection& db, const FolderTables& tables, std::string_view id) {
    // The count of deleted rows is not looked at, so an id that matches nothing still succeeds.
    ZUB_TRY_VOID(db.run(sql("DELETE FROM ", tables.folders, " WHERE id = ?1"), id));
    return {};
}

}  // namespace folders
}  // namespace zub
