/*
 * Serves the local folder tree into which boards are filed: one command reads it and the others
 * change it. A changing command checks its arguments, makes one storage call and gives the result
 * to changed(), which either reports the failure or announces the change and answers. Names are
 * cleaned before they are tested or stored.
 */
#include "commands/pastas_dos_boards.hpp"

#include <optional>
#include <string>

#include "commands/db_error.hpp"
#include "commands/labels.hpp"
#include "context/events.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "storage/board_places.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The answer of a change: "boards:folders-changed" first, then `answer`.
Result<json> changed(const Args& args, const StorageResult<void>& done, json answer = nullptr) {
    // A failed change returns before the event, so listeners are not told to reload for something
    // that did not happen.
    if (!done) return storage_failure(done.error());
    emitir_pastas_dos_boards_mudaram(args.app());
    return answer;
}

// The view borrows the caller's string, so the optional must be a named local that outlives the
// storage call. An absent value stays absent and does not become an empty id.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

Result<ordered_json> board_folders(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto tree = list_board_places(*store);
    if (!tree) return storage_failure(tree.error());
    return tree->to_json();
}

Result<json> board_folder_create(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto parent_id = ZUB_TRY(args.optional<std::string>("parentId"));
    auto name = clean_label(ZUB_TRY(args.required<std::string>("name")));
    // Tested after cleaning, so a label that cleaning reduces to nothing is refused too.
    if (name.empty()) return storage_failure(StorageError::invalid);
    auto id = new_uuid_v4();
    // The storage call is an argument, so it has finished before changed() runs. The id is made
    // here because it is both stored and answered.
    return changed(args, create_board_folder(*store, id, view(parent_id), name), id);
}

Result<json> board_folder_rename(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto name = clean_label(ZUB_TRY(args.required<std::string>("name")));
    if (name.empty()) return storage_failure(StorageError::invalid);
    return changed(args, rename_board_folder(*store, id, name));
}

Result<json> board_folder_move(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto parent_id = ZUB_TRY(args.optional<std::string>("parentId"));
    return changed(args, move_board_folder(*store, id, view(parent_id)));
}

Result<json> board_folder_delete(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    return changed(args, delete_board_folder(*store, id));
}

Result<json> board_move(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto given = ZUB_TRY(args.required<std::string>("boardId"));
    auto folder_id = ZUB_TRY(args.optional<std::string>("folderId"));
    auto board_id = trim_white_space(given);
    // The limit counts UTF-8 bytes, not characters: 64 letters "é" take 128 bytes and pass, 65
    // take 130 and are refused.
    if (board_id.empty() || board_id.size() > kMaxBoardIdBytes) return storage_failure(StorageError::invalid);
    return changed(args, set_board_folder(*store, board_id, view(folder_id)));
}

}  // namespace zub::commands
