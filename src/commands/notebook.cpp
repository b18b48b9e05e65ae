/*
 * Runs the notebook's commands, which change notes and folders and read the tree, single notes,
 * search hits and the meeting indexes. Changes to the structure end in changed(), which turns a
 * storage failure into its code, or emits the event and returns the prepared answer. Ids of new
 * notes and folders are made here before the insert, so the answer can carry them. Titles and
 * folder names go through clean_label before they are stored, while bodies do not.
 */
#include "commands/notebook.hpp"

#include <optional>
#include <string>

#include "commands/db_error.hpp"
#include "commands/labels.hpp"
#include "context/events.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/uuid.hpp"
#include "nota/records.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/notebook.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kSearchLimit = 200;

// The answer of a change: "notebook:changed" first, then `answer`.
Result<json> changed(const Args& args, const StorageResult<void>& done, json answer = nullptr) {
    // On failure neither the event nor the prepared answer goes out, so the id that a create
    // command passed in is dropped together with its failed insert.
    if (!done) return storage_failure(done.error());
    emit_notebook_changed(args.app());
    return answer;
}

// The returned view points into the given string, so that string must outlive it. The callers pass
// a named local, which lives until the storage call has returned.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

Result<ordered_json> notebook_tree(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    // Thousands of records: their text goes to the page as written, never built as a tree.
    auto text = notebook_listing_text(*store);
    if (!text) return storage_failure(text.error());
    return zub::json::prewritten(std::move(*text));
}

Result<ordered_json> notebook_get(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto note = notebook_note(*store, id);
    if (!note) return storage_failure(note.error());
    return note->to_json();
}

Result<json> notebook_create_note(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto folder_id = ZUB_TRY(args.optional<std::string>("folderId"));
    auto title = ZUB_TRY(args.optional<std::string>("title"));
    // A missing title is treated like an empty one. Unlike a folder name, an empty note title is
    // accepted.
    auto label = clean_label(title.value_or(""));
    auto id = new_uuid_v4();
    // The storage call is an argument of changed(), so it has finished before that body starts and
    // the event cannot precede the write. The same holds for the other callers.
    return changed(args, create_notebook_note(*store, id, view(folder_id), label), id);
}

Result<json> notebook_rename_note(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto title = ZUB_TRY(args.required<std::string>("title"));
    return changed(args, update_notebook_note(*store, id, NoteColumn::title, clean_label(title)));
}

Result<json> notebook_save_body(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto body = ZUB_TRY(args.required<std::string>("body"));
    // The result is checked by hand because changed() would also emit the event, which a body save
    // must not do.
    auto saved = update_notebook_note(*store, id, NoteColumn::body, body);
    if (!saved) return storage_failure(saved.error());
    return nullptr;
}

Result<json> notebook_move_note(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto folder_id = ZUB_TRY(args.optional<std::string>("folderId"));
    return changed(args, move_notebook_note(*store, id, view(folder_id)));
}

Result<json> notebook_delete_note(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    return changed(args, delete_notebook_note(*store, id));
}

Result<json> notebook_create_folder(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto parent_id = ZUB_TRY(args.optional<std::string>("parentId"));
    auto name = clean_label(ZUB_TRY(args.required<std::string>("name")));
    // Tested after cleaning, so a name of nothing but spaces is refused too, before an id is made
    // or the store is called.
    if (name.empty()) return storage_failure(StorageError::invalid);
    auto id = new_uuid_v4();
    return changed(args, create_notebook_folder(*store, id, view(parent_id), name), id);
}

Result<json> notebook_rename_folder(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto name = clean_label(ZUB_TRY(args.required<std::string>("name")));
    if (name.empty()) return storage_failure(StorageError::invalid);
    return changed(args, rename_notebook_folder(*store, id, name));
}

Result<json> notebook_move_folder(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto parent_id = ZUB_TRY(args.optional<std::string>("parentId"));
    // No check against moving a folder into its own subtree is made at this level; the storage
    // call refuses it, and changed() passes that code on.
    return changed(args, move_notebook_folder(*store, id, view(parent_id)));
}

Result<json> notebook_delete_folder(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    return changed(args, delete_notebook_folder(*store, id));
}

Result<ordered_json> notebook_search(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto text = ZUB_TRY(args.required<std::string>("text"));
    auto out = ordered_json::array();
    auto expression = fts_query(text);
    if (!expression) return out;
    auto hits = search_notes(*store, *expression, kSearchLimit);
    if (!hits) return storage_failure(hits.error());
    // The strings are moved out of each hit, which is why the loop takes a non-const reference.
    // The hits must not be read again afterwards.
    for (auto& hit : *hits) out.push_back(to_json(ResultadoDaBusca{std::move(hit.note_ref), std::move(hit.snippet)}));
    return out;
}

Result<ordered_json> meeting_notes_index(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto entries = meetings_with_notes(*store);
    if (!entries) return storage_failure(entries.error());
    auto out = ordered_json::array();
    // Entries are appended in the order the store returned them, which is what keeps the newest
    // meeting first.
    for (const auto& e : *entries) out.push_back(e.to_json());
    return out;
}

Result<ordered_json> meeting_boards_index(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto entries = meetings_with_boards(*store);
    if (!entries) return storage_failure(entries.error());
    auto out = ordered_json::array();
    for (const auto& e : *entries) out.push_back(e.to_json());
    return out;
}

}  // namespace zub::commands
