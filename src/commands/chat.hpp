#pragma once
// The chat commands: reading an attached file, the tree of chats and chat folders, their changes, a chat's messages, a
// stored image and the search over chat texts. Each runs on the blocking pool and makes one
// storage call (under the Store lock for its own length). A storage failure answers its code and
// is not logged; every successful change emits "chats:changed" after the storage call returned.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `chat_tree` → {"folders", "chats"} (no order promised).
Result<nlohmann::ordered_json> chat_tree(const Args& args);
/// `chat_create {folderId?}` → the new chat's id.
Result<nlohmann::json> chat_create(const Args& args);
/// `chat_rename {id, title}` → null; a blank title stores the empty title.
Result<nlohmann::json> chat_rename(const Args& args);
/// `chat_move {id, folderId?}` → null.
Result<nlohmann::json> chat_move(const Args& args);
/// `chat_delete {id}` → null.
Result<nlohmann::json> chat_delete(const Args& args);
/// `chat_clear {chatId}` → the number of messages removed (0 for an unknown chat).
Result<nlohmann::json> chat_clear(const Args& args);
/// `chat_folder_create {parentId?, name}` → the new folder's id; "invalid" for a blank name.
Result<nlohmann::json> chat_folder_create(const Args& args);
/// `chat_folder_rename {id, name}` → null; "invalid" for a blank name.
Result<nlohmann::json> chat_folder_rename(const Args& args);
/// `chat_folder_move {id, parentId?}` → null; "invalid" under itself or a descendant.
Result<nlohmann::json> chat_folder_move(const Args& args);
/// `chat_folder_delete {id}` → null; the folder goes with everything below it.
Result<nlohmann::json> chat_folder_delete(const Args& args);
/// `chat_messages {chatId}` → the messages in id order ([] for an unknown chat).
Result<nlohmann::ordered_json> chat_messages(const Args& args);
/// `chat_image {id}` → "data:" + type + ";base64," + the bytes; "not_found" for an unknown id.
Result<nlohmann::json> chat_image(const Args& args);
/// `chat_read_file {name, data (base64)}` → the DocumentoNovo of the file, or its error code
/// ("arquivo_tipo", "arquivo_antigo", "arquivo_grande", "arquivo_quebrado", "arquivo_sem_texto").
/// A task: PDF and Office files are read by the extraction helper, awaited on the runtime.
boost::asio::awaitable<Result<nlohmann::ordered_json>> chat_read_file(Args args);
/// `chat_send {chatId, text, images?, documents?, search?}` → the stored answer; a task. A failure
/// emits "chat:failed" with its code and logs WARN "mensagem do Chat falhou".
boost::asio::awaitable<Result<nlohmann::ordered_json>> chat_send(Args args);
/// `chat_search {text}` → [{"id", "trecho"}], one hit per chat, best first.
Result<nlohmann::ordered_json> chat_search(const Args& args);

}  // namespace zub::commands
