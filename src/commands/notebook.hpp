#pragma once
// The notebook (notes in folders, on this machine only), its search and the two indexes of the
// meetings' notes. Each command is one storage call; failures answer the storage code without a
// log line. A change sends "notebook:changed" before its answer (a body save does not).

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `notebook_tree` → {"folders", "notes"} (notes without their bodies), in storage order; the
/// answer is prewritten text (`json::prewritten`).
Result<nlohmann::ordered_json> notebook_tree(const Args& args);
/// `notebook_get {id}` → the whole note; "not_found".
Result<nlohmann::ordered_json> notebook_get(const Args& args);
/// `notebook_create_note {folderId?, title?}` → the new note's id; "not_found" for a missing
/// folder.
Result<nlohmann::json> notebook_create_note(const Args& args);
/// `notebook_rename_note {id, title}` → null; a blank title is stored empty; "not_found".
Result<nlohmann::json> notebook_rename_note(const Args& args);
/// `notebook_save_body {id, body}` → null; the body is stored as given; no event; "not_found".
Result<nlohmann::json> notebook_save_body(const Args& args);
/// `notebook_move_note {id, folderId?}` → null; "not_found" (note or folder).
Result<nlohmann::json> notebook_move_note(const Args& args);
/// `notebook_delete_note {id}` → null; the note goes with its board images; "not_found"
/// (nothing deleted).
Result<nlohmann::json> notebook_delete_note(const Args& args);
/// `notebook_create_folder {parentId?, name}` → the new folder's id; "invalid" (blank name),
/// "not_found" (parent).
Result<nlohmann::json> notebook_create_folder(const Args& args);
/// `notebook_rename_folder {id, name}` → null; "invalid", "not_found".
Result<nlohmann::json> notebook_rename_folder(const Args& args);
/// `notebook_move_folder {id, parentId?}` → null; "not_found", "invalid" (into itself or below).
Result<nlohmann::json> notebook_move_folder(const Args& args);
/// `notebook_delete_folder {id}` → null; the whole subtree goes with its notes; "not_found".
Result<nlohmann::json> notebook_delete_folder(const Args& args);

/// `notebook_search {text}` → [{"id", "trecho"}], best first, at most 200; [] without reading
/// when the text holds no word.
Result<nlohmann::ordered_json> notebook_search(const Args& args);
/// `meeting_notes_index` → the meetings with notes, newest first.
Result<nlohmann::ordered_json> meeting_notes_index(const Args& args);
/// `meeting_boards_index` → the boards embedded in meeting notes, newest meeting first.
Result<nlohmann::ordered_json> meeting_boards_index(const Args& args);

}  // namespace zub::commands
