#pragma once
// Chats in a tree of chat folders, their messages with attached images and documents, and the
// sources under each answer. Every operation takes the Store lock once for its whole call;
// blocks; any thread; Query on any database failure or a poisoned lock, with the operation's
// transaction (when it has one) rolled back.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/chat_source.hpp"
#include "storage/folders.hpp"
#include "storage/notebook.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

struct ChatImageInfo {
    std::int64_t id = 0;
    std::string name;
    std::string mime;
    bool operator==(const ChatImageInfo&) const = default;
};

struct ChatFileInfo {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    std::int64_t size = 0;
    bool cut = false;
    bool operator==(const ChatFileInfo&) const = default;
};

struct ChatMessage {
    std::int64_t id = 0;
    std::string chat_id;
    std::string role;
    std::string text;
    std::int64_t at_ms = 0;
    std::vector<ChatSource> sources;
    std::vector<ChatImageInfo> images;
    std::vector<ChatFileInfo> files;
    bool operator==(const ChatMessage&) const = default;
};

/// {"id", "name", "mime"}.
nlohmann::ordered_json to_json(const ChatImageInfo& image);
/// {"id", "name", "kind", "size", "cut"}.
nlohmann::ordered_json to_json(const ChatFileInfo& file);
/// {"id", "chatId", "role", "text", "atMs", "images", "files", "sources"}.
nlohmann::ordered_json to_json(const ChatMessage& message);

struct ChatTree {
    std::vector<Folder> folders;
    std::vector<NotebookEntry> chats;
};

/// {"folders": [...], "chats": [...]}.
nlohmann::ordered_json to_json(const ChatTree& tree);

/// One document text of a chat, for the chat turn.
struct ChatFileText {
    std::int64_t message_id = 0;
    std::string name;
    std::string mime;
    std::string text;
    bool operator==(const ChatFileText&) const = default;
};

/// An image's stored form.
struct ChatImageBytes {
    std::string mime;
    db::Bytes bytes;
};

/// Every chat folder and every chat (no messages); no order.
StorageResult<ChatTree> chat_listing(Store& store);
/// A new chat with the trimmed title and both times now; NotFound for an unknown folder.
StorageResult<void> create_chat(Store& store, std::string_view id, std::optional<std::string_view> folder_id,
                                std::string_view title);
/// Sets the trimmed title (the update time stays); NotFound for an unknown chat.
StorageResult<void> rename_chat(Store& store, std::string_view id, std::string_view title);
/// Moves a chat (none: the root); NotFound for an unknown chat or folder.
StorageResult<void> move_chat(Store& store, std::string_view id, std::optional<std::string_view> folder_id);
/// Deletes a chat with its messages, images and files in one transaction; NotFound when no chat
/// row was deleted (the messages that carried the id are gone all the same).
StorageResult<void> delete_chat(Store& store, std::string_view id);
/// Deletes every message of a chat with their images and files; the chat row stays. Answers the
/// number of messages removed (0 for an unknown chat).
StorageResult<std::int64_t> clear_chat(Store& store, std::string_view id);
/// The chat's title; NotFound for an unknown chat.
StorageResult<std::string> chat_title(Store& store, std::string_view id);

StorageResult<void> create_chat_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                       std::string_view name);
StorageResult<void> rename_chat_folder(Store& store, std::string_view id, std::string_view name);
StorageResult<void> move_chat_folder(Store& store, std::string_view id, std::optional<std::string_view> new_parent);
/// Deletes the folder, its subfolders and every chat in them with all their messages, images and
/// files, in one transaction; NotFound for an unknown folder.
StorageResult<void> delete_chat_folder(Store& store, std::string_view id);

/// Stores one message with its images, documents and sources and moves the chat's update time,
/// all in one transaction: nothing of it remains when any step fails. NotFound for an unknown
/// chat. Answers the stored message (sources as given).
StorageResult<ChatMessage> append_chat_message(Store& store, std::string_view chat_id, std::string_view role,
                                               std::string_view text, const std::vector<NewChatImage>& images,
                                               const std::vector<NewChatDocument>& documents,
                                               const std::vector<ChatSource>& sources);
/// The chat's messages in id order with their sources and the infos (no bytes, no texts) of their
/// images and files. Unreadable stored sources read as none.
StorageResult<std::vector<ChatMessage>> load_chat_messages(Store& store, std::string_view chat_id);
/// A look back over a chat's texts: those of the messages of `role` that hold `part` (every one
/// for ""), newest first, each handed to `visit` until it answers true.
struct ChatTextScan {
    std::string_view role;
    std::string_view part;
    std::function<bool(std::string_view)> visit;
};
/// The last `count` messages of the chat, as `load_chat_messages` has them (id order); in the same
/// read, each of `scans` in turn.
StorageResult<std::vector<ChatMessage>> last_chat_messages(Store& store, std::string_view chat_id, std::size_t count,
                                                           std::span<const ChatTextScan> scans = {});
/// Every document text of the chat, newest document first.
StorageResult<std::vector<ChatFileText>> chat_file_texts(Store& store, std::string_view chat_id);
/// One image's type and bytes; NotFound for an unknown image.
StorageResult<ChatImageBytes> chat_image(Store& store, std::int64_t image_id);

}  // namespace zub
