/*
 * Stores chats, their messages and attachments in SQLite and reads them back. Each storage
 * operation runs inside one store.with call; those that change several tables also open a
 * transaction and commit it as a late step, so an early return on failure keeps nothing. Images
 * and files hang on a message by its row id, and messages on a chat by its id, so deletes go from
 * the attachments upward and inserts from the message downward. Reads fetch messages first and
 * then fit the attachment infos onto them.
 */
#include "storage/chats.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "lib/unicode.hpp"
#include "storage/wall_clock.hpp"

namespace zub {
namespace {

using ojson = nlohmann::ordered_json;

// Removes a chat's messages with their images and files (inside the caller's transaction);
// answers the number of messages removed. Stops at the first failing statement.
StorageResult<std::int64_t> delete_chat_messages(db::Connection& db, std::string_view chat_id) {
    // Images and files carry only a message id, so they are found through chat_messages. They must
    // go first: once the messages are deleted, the subqueries match nothing and the attachments
    // stay behind.
    ZUB_TRY_VOID(db.run("DELETE FROM chat_images WHERE message_id IN (SELECT id FROM chat_messages WHERE chat_id = ?1)",
                        chat_id));
    ZUB_TRY_VOID(db.run("DELETE FROM chat_files WHERE message_id IN (SELECT id FROM chat_messages WHERE chat_id = ?1)",
                        chat_id));
    // Only this statement's count is answered, so removed images and files are not part of the
    // number.
    return db.run("DELETE FROM chat_messages WHERE chat_id = ?1", chat_id);
}

StorageResult<void> not_found() {
    return std::unexpected(StorageError::not_found);
}

}  // namespace

ojson to_json(const ChatImageInfo& image) {
    ojson out;
    out["id"] = image.id;
    out["name"] = image.name;
    out["mime"] = image.mime;
    return out;
}

ojson to_json(const ChatFileInfo& file) {
    ojson out;
    out["id"] = file.id;
    out["name"] = file.name;
    out["kind"] = file.kind;
    out["size"] = file.size;
    out["cut"] = file.cut;
    return out;
}

ojson to_json(const ChatMessage& message) {
    ojson out;
    out["id"] = message.id;
    out["chatId"] = message.chat_id;
    out["role"] = message.role;
    out["text"] = message.text;
    out["atMs"] = message.at_ms;
    // Each list is set to an empty array before its loop; without that, a message with nothing to
    // push would lack the key instead of showing [].
    out["images"] = ojson::array();
    for (const auto& image : message.images) out["images"].push_back(to_json(image));
    out["files"] = ojson::array();
    for (const auto& file : message.files) out["files"].push_back(to_json(file));
    out["sources"] = ojson::array();
    for (const auto& source : message.sources) out["sources"].push_back(to_json(source));
    return out;
}

ojson to_json(const ChatTree& tree) {
    ojson out;
    out["folders"] = ojson::array();
    for (const auto& f : tree.folders) out["folders"].push_back(f.to_json());
    out["chats"] = ojson::array();
    for (const auto& c : tree.chats) out["chats"].push_back(c.to_json());
    return out;
}

StorageResult<ChatTree> chat_listing(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<ChatTree> {
        ChatTree tree;
        tree.folders = ZUB_TRY(folders::list_folders(db, kChatFolderTables));
        auto rows =
            ZUB_TRY((db.query_rows<std::string, std::optional<std::string>, std::string, std::int64_t, std::int64_t>(
                "SELECT id, folder_id, title, created_at_ms, updated_at_ms FROM chats")));
        tree.chats.reserve(rows.size());
        for (auto& [id, folder, title, created, updated] : rows) {
            // The initializer is positional, so the SELECT's columns, the row types and the
            // entry's fields must stay in the same order.
            tree.chats.push_back(NotebookEntry{std::move(id), std::move(folder), std::move(title), created, updated});
        }
        return tree;
    });
}

StorageResult<void> create_chat(Store& store, std::string_view id, std::optional<std::string_view> folder_id,
                                std::string_view title) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        if (!ZUB_TRY(folders::folder_exists(db, kChatFolderTables, folder_id))) return not_found();
        // The fourth parameter is bound once and used for both times, so a new chat starts with
        // equal creation and update times.
        ZUB_TRY_VOID(
            db.run("INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?4)",
                   id, folder_id, trim_white_space(title), now));
        return {};
    });
}

StorageResult<void> rename_chat(Store& store, std::string_view id, std::string_view title) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The row count doubles as the existence test. SQLite counts the rows an UPDATE matches
        // even when the value stays the same, so renaming a chat to its current title still
        // succeeds.
        if (ZUB_TRY(db.run("UPDATE chats SET title = ?2 WHERE id = ?1", id, trim_white_space(title))) == 0) {
            return not_found();
        }
        return {};
    });
}

StorageResult<void> move_chat(Store& store, std::string_view id, std::optional<std::string_view> folder_id) {
    return store.with(
        [&](db::Connection& db) { return folders::move_item_to_folder(db, kChatFolderTables, id, folder_id); });
}

StorageResult<void> delete_chat(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(delete_chat_messages(db, id));
        auto deleted = ZUB_TRY(db.run("DELETE FROM chats WHERE id = ?1", id));
        // The commit comes before the count is looked at. Returning not_found first would leave
        // the transaction uncommitted and bring back messages that carry this id without having a
        // chat row.
        ZUB_TRY_VOID(tx.commit());
        if (deleted == 0) return not_found();
        return {};
    });
}

// The chat's update time is left alone as well as its row, so a cleared chat keeps the time of its
// last message.
StorageResult<std::int64_t> clear_chat(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        auto tx = ZUB_TRY(db.begin());
        auto removed = ZUB_TRY(delete_chat_messages(db, id));
        ZUB_TRY_VOID(tx.commit());
        return removed;
    });
}

StorageResult<std::string> chat_title(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::string> {
        auto title = ZUB_TRY(db.query_value<std::string>("SELECT title FROM chats WHERE id = ?1", id));
        if (!title) return std::unexpected(StorageError::not_found);
        return std::move(*title);
    });
}

StorageResult<void> create_chat_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                       std::string_view name) {
    auto now = storage_now_ms();
    return store.with(
        [&](db::Connection& db) { return folders::create_folder(db, kChatFolderTables, id, parent_id, name, now); });
}

StorageResult<void> rename_chat_folder(Store& store, std::string_view id, std::string_view name) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) { return folders::rename_folder(db, kChatFolderTables, id, name, now); });
}

StorageResult<void> move_chat_folder(Store& store, std::string_view id, std::optional<std::string_view> new_parent) {
    return store.with([&](db::Connection& db) { return folders::move_folder(db, kChatFolderTables, id, new_parent); });
}

StorageResult<void> delete_chat_folder(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // This check runs before the transaction begins, so an unknown folder returns without
        // opening one.
        if (!ZUB_TRY(folders::folder_exists(db, kChatFolderTables, id))) return not_found();
        auto tx = ZUB_TRY(db.begin());
        // The whole subtree is collected before the first delete, because the loop removes the
        // very folder rows whose parent links define it.
        auto subtree = ZUB_TRY(folders::folder_subtree(db, kChatFolderTables, id));
        for (const auto& folder : subtree) {
            // The chat ids are read into a list first, so the deletes below do not disturb a query
            // still running over the same table. Each chat loses its messages before its own row,
            // and the folder row goes after its last chat.
            auto chats = ZUB_TRY(db.query_column<std::string>("SELECT id FROM chats WHERE folder_id = ?1", folder));
            for (const auto& chat : chats) {
                ZUB_TRY_VOID(delete_chat_messages(db, chat));
                ZUB_TRY_VOID(db.run("DELETE FROM chats WHERE id = ?1", chat));
            }
            ZUB_TRY_VOID(folders::delete_folder_row(db, kChatFolderTables, folder));
        }
        return tx.commit();
    });
}

StorageResult<ChatMessage> append_chat_message(Store& store, std::string_view chat_id, std::string_view role,
                                               std::string_view text, const std::vector<NewChatImage>& images,
                                               const std::vector<NewChatDocument>& documents,
                                               const std::vector<ChatSource>& sources) {
    auto now = storage_now_ms();
    // With no sources this stays unset and the column is stored as NULL, which read_chat_messages
    // turns back into an empty list without parsing anything.
    std::optional<std::string> sources_text;
    if (!sources.empty()) sources_text = chat_sources_to_json(sources);

    return store.with([&](db::Connection& db) -> StorageResult<ChatMessage> {
        auto tx = ZUB_TRY(db.begin());
        // This update both moves the chat's time and proves that the chat exists. Zero rows means
        // there is no such chat, and the function leaves before any message is inserted.
        if (ZUB_TRY(db.run("UPDATE chats SET updated_at_ms = ?2 WHERE id = ?1", chat_id, now)) == 0) {
            return std::unexpected(StorageError::not_found);
        }
        ZUB_TRY_VOID(
            db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms, sources) VALUES (?1, ?2, ?3, ?4, ?5)",
                   chat_id, role, text, now, sources_text));
        // The row id must be read here, before the image and file inserts below replace the
        // connection's last id. It becomes the message_id of every attachment. The two empty lists
        // at the end are filled as the attachments are stored.
        ChatMessage message{
            db.last_insert_rowid(), std::string(chat_id), std::string(role), std::string(text), now, sources, {}, {}};

        auto image_insert =
            ZUB_TRY(db.prepare("INSERT INTO chat_images (message_id, name, mime, bytes) VALUES (?1, ?2, ?3, ?4)"));
        // The images can be large: SQLite reads their bytes in place (they outlive the statement).
        for (const auto& image : images) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round resets before it binds.
            image_insert.reset();
            image_insert.bind_all(message.id, image.name, image.mime, db::BorrowedBlob{image.bytes});
            ZUB_TRY_VOID(image_insert.run());
            // The id is taken right after the insert, while it still belongs to this image.
            message.images.push_back(ChatImageInfo{db.last_insert_rowid(), image.name, image.mime});
        }
        auto file_insert =
            ZUB_TRY(db.prepare("INSERT INTO chat_files (message_id, name, kind, mime, size, text, cut) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        for (const auto& doc : documents) {
            file_insert.reset();
            file_insert.bind_all(message.id, doc.name, doc.kind, doc.mime, doc.size, doc.text, doc.cut);
            ZUB_TRY_VOID(file_insert.run());
            // The answered info leaves out the type and the extracted text, although both are
            // stored; chat_file_texts reads them back.
            message.files.push_back(ChatFileInfo{db.last_insert_rowid(), doc.name, doc.kind, doc.size, doc.cut});
        }
        // The message is returned only once the commit has succeeded, so a caller never gets ids
        // of rows that were not kept.
        ZUB_TRY_VOID(tx.commit());
        return message;
    });
}

namespace {

// The chat's messages in id order with their sources and the infos of their images and files:
// every one, or only the last `last`.
StorageResult<std::vector<ChatMessage>> read_chat_messages(db::Connection& db, std::string_view chat_id,
                                                           std::optional<std::int64_t> last) {
    std::vector<ChatMessage> messages;
    // Maps a message id to its position in the result, so one query for images and one for files
    // serve all messages instead of two per message.
    std::unordered_map<std::int64_t, std::size_t> by_id;
    using Row =
        std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::optional<std::string>>;
    std::vector<Row> rows;
    // Taking the newest few needs descending order with a limit, and the reverse restores id
    // order. For ids 3, 5, 8, 9 and a last of 2, the query gives 9, 8 and the result is 8, 9.
    if (last) {
        rows = ZUB_TRY((db.query_rows<std::int64_t, std::string, std::string, std::string, std::int64_t,
                                      std::optional<std::string>>(
            "SELECT id, chat_id, role, text, at_ms, sources FROM chat_messages WHERE chat_id = ?1 "
            "ORDER BY id DESC LIMIT ?2",
            chat_id, *last)));
        std::reverse(rows.begin(), rows.end());
    } else {
        rows = ZUB_TRY((db.query_rows<std::int64_t, std::string, std::string, std::string, std::int64_t,
                                      std::optional<std::string>>(
            "SELECT id, chat_id, role, text, at_ms, sources FROM chat_messages WHERE chat_id = ?1 ORDER BY id ASC",
            chat_id)));
    }
    messages.reserve(rows.size());
    for (auto& [id, chat, role, text, at, sources_text] : rows) {
        std::vector<ChatSource> sources;
        if (sources_text) {
            // Unreadable stored sources never fail the read: the message shows none.
            if (auto parsed = chat_sources_from_json(*sources_text)) sources = std::move(*parsed);
        }
        // The position is recorded before the push, when the current size is the index the new
        // message will get.
        by_id.emplace(id, messages.size());
        messages.push_back(
            ChatMessage{id, std::move(chat), std::move(role), std::move(text), at, std::move(sources), {}, {}});
    }
    // Besides saving two queries, this protects the front() call below, which is undefined on an
    // empty vector.
    if (messages.empty()) return messages;

    // With a last few, only theirs (the ids from the first one read on).
    const std::int64_t from = last ? messages.front().id : std::numeric_limits<std::int64_t>::min();
    // Sorting by image id makes the pushes below keep the order in which the images of a message
    // were inserted.
    auto images = ZUB_TRY((db.query_rows<std::int64_t, std::int64_t, std::string, std::string>(
        "SELECT i.id, i.message_id, i.name, i.mime FROM chat_images i JOIN chat_messages m ON m.id = i.message_id "
        "WHERE m.chat_id = ?1 AND m.id >= ?2 ORDER BY i.id ASC",
        chat_id, from)));
    for (auto& [id, message_id, name, mime] : images) {
        auto it = by_id.find(message_id);
        // An image whose message is not in the map is skipped, so it cannot land on a wrong
        // message.
        if (it == by_id.end()) continue;
        messages[it->second].images.push_back(ChatImageInfo{id, std::move(name), std::move(mime)});
    }

    auto files = ZUB_TRY((db.query_rows<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, bool>(
        "SELECT f.id, f.message_id, f.name, f.kind, f.size, f.cut FROM chat_files f "
        "JOIN chat_messages m ON m.id = f.message_id WHERE m.chat_id = ?1 AND m.id >= ?2 ORDER BY f.id ASC",
        chat_id, from)));
    // Files are fitted on in the same way as the images: position by message id, order by file id.
    for (auto& [id, message_id, name, kind, size, cut] : files) {
        auto it = by_id.find(message_id);
        if (it == by_id.end()) continue;
        messages[it->second].files.push_back(ChatFileInfo{id, std::move(name), std::move(kind), size, cut});
    }
    return messages;
}

}  // namespace

StorageResult<std::vector<ChatMessage>> load_chat_messages(Store& store, std::string_view chat_id) {
    return store.with([&](db::Connection& db) { return read_chat_messages(db, chat_id, std::nullopt); });
}

// The messages and the scans run in one store.with call, so both see the chat in the same state.
// The scans are independent of the count and look through the whole chat, not just the last few
// messages.
StorageResult<std::vector<ChatMessage>> last_chat_messages(Store& store, std::string_view chat_id, std::size_t count,
                                                           std::span<const ChatTextScan> scans) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<ChatMessage>> {
        std::vector<ChatMessage> messages;
        // A count of 0 skips the read but not the scans. One too large for the signed type turns
        // negative in the cast, and SQLite takes a negative LIMIT as no limit.
        if (count > 0) messages = ZUB_TRY(read_chat_messages(db, chat_id, static_cast<std::int64_t>(count)));
        for (const auto& scan : scans) {
            // instr matches the exact text, case included, and has no wildcards, so characters
            // such as % in the part need no escaping.
            auto st = ZUB_TRY(
                db.prepare("SELECT text FROM chat_messages WHERE chat_id = ?1 AND role = ?2 AND instr(text, ?3) > 0 "
                           "ORDER BY id DESC"));
            st.bind_all(chat_id, scan.role, scan.part);
            // Rows are stepped one at a time, so once visit answers true the older messages are
            // not read.
            while (ZUB_TRY(st.step())) {
                auto [text] = ZUB_TRY(st.row<std::string>());
                // The view handed to visit points into a string that dies at the end of this
                // round, so visit must copy what it wants to keep. It also runs with the Store
                // lock held.
                if (scan.visit(text)) break;
            }
        }
        return messages;
    });
}

StorageResult<std::vector<ChatFileText>> chat_file_texts(Store& store, std::string_view chat_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<ChatFileText>> {
        // The join is needed because a file row knows its message but not its chat. A message with
        // several documents gives one row for each, all with the same message_id.
        auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::string, std::string, std::string>(
            "SELECT f.message_id, f.name, f.mime, f.text FROM chat_files f JOIN chat_messages m ON m.id = f.message_id "
            "WHERE m.chat_id = ?1 ORDER BY f.id DESC",
            chat_id)));
        std::vector<ChatFileText> out;
        out.reserve(rows.size());
        for (auto& [message_id, name, mime, text] : rows) {
            out.push_back(ChatFileText{message_id, std::move(name), std::move(mime), std::move(text)});
        }
        return out;
    });
}

StorageResult<ChatImageBytes> chat_image(Store& store, std::int64_t image_id) {
    return store.with([&](db::Connection& db) -> StorageResult<ChatImageBytes> {
        auto row = ZUB_TRY(
            (db.query_row<std::string, db::Bytes>("SELECT mime, bytes FROM chat_images WHERE id = ?1", image_id)));
        if (!row) return std::unexpected(StorageError::not_found);
        // The names refer into the row itself, so the moves below take its contents instead of
        // copying what may be a large image.
        auto& [mime, bytes] = *row;
        return ChatImageBytes{std::move(mime), std::move(bytes)};
    });
}

}  // namespace zub
