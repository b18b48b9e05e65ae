#include "commands/chat.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "context/events.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "storage/chats.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxNameChars = 300;
constexpr std::int64_t kSearchRows = 200;

// The chat commands answer a storage failure with its code and log nothing: the interface shows
// the code, and a failed change has changed nothing.
std::unexpected<Error> storage_failure(StorageError error) {
    return fail(std::string(error.code()));
}

// White_Space trimmed at both ends, then the first 300 characters.
std::string clean_name(std::string_view text) {
    return take_chars(trim_white_space(text), kMaxNameChars);
}

// A folder name is never empty; checked before an id is made or the store is touched.
Result<std::string> folder_name(std::string_view text) {
    auto name = clean_name(text);
    if (name.empty()) return fail(std::string(StorageError(StorageError::invalid).code()));
    return name;
}

template <class T>
std::optional<std::string_view> view(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// The change succeeded: tell the windows, then answer.
template <class T>
Result<json> changed(const Args& args, T answer) {
    avisar_chats_mudaram(args.app());
    return json(std::move(answer));
}

}  // namespace

Result<ojson> chat_tree(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto tree = chat_listing(*store);
    if (!tree) return storage_failure(tree.error());
    return to_json(*tree);
}

Result<json> chat_create(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto folder = ZUB_TRY(args.optional<std::string>("folderId"));
    auto id = new_uuid_v4();
    if (auto r = zub::create_chat(*store, id, view(folder), ""); !r) return storage_failure(r.error());
    return changed(args, id);
}

Result<json> chat_rename(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto title = clean_name(ZUB_TRY(args.required<std::string>("title")));
    if (auto r = zub::rename_chat(*store, id, title); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<json> chat_move(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto folder = ZUB_TRY(args.optional<std::string>("folderId"));
    if (auto r = zub::move_chat(*store, id, view(folder)); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<json> chat_delete(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    if (auto r = zub::delete_chat(*store, id); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<json> chat_clear(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("chatId"));
    auto removed = zub::clear_chat(*store, id);
    if (!removed) return storage_failure(removed.error());
    return changed(args, *removed);
}

Result<json> chat_folder_create(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto parent = ZUB_TRY(args.optional<std::string>("parentId"));
    auto name = ZUB_TRY(folder_name(ZUB_TRY(args.required<std::string>("name"))));
    auto id = new_uuid_v4();
    if (auto r = create_chat_folder(*store, id, view(parent), name); !r) return storage_failure(r.error());
    return changed(args, id);
}

Result<json> chat_folder_rename(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto name = ZUB_TRY(folder_name(ZUB_TRY(args.required<std::string>("name"))));
    if (auto r = rename_chat_folder(*store, id, name); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<json> chat_folder_move(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto parent = ZUB_TRY(args.optional<std::string>("parentId"));
    if (auto r = move_chat_folder(*store, id, view(parent)); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<json> chat_folder_delete(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    if (auto r = delete_chat_folder(*store, id); !r) return storage_failure(r.error());
    return changed(args, nullptr);
}

Result<ojson> chat_messages(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("chatId"));
    auto messages = load_chat_messages(*store, id);
    if (!messages) return storage_failure(messages.error());
    auto out = ojson::array();
    for (const auto& m : *messages) out.push_back(to_json(m));
    return out;
}

Result<json> chat_image(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::int64_t>("id"));
    auto image = zub::chat_image(*store, id);
    if (!image) return storage_failure(image.error());
    return "data:" + image->mime + ";base64," + base64::encode(image->bytes);
}

Result<ojson> chat_search(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto text = ZUB_TRY(args.required<std::string>("text"));
    auto expression = fts_query(text);
    if (!expression) return ojson::array();
    auto hits = search_chat_messages(*store, *expression, kSearchRows);
    if (!hits) return storage_failure(hits.error());
    auto out = ojson::array();
    for (const auto& hit : *hits) out.push_back(ojson{{"id", hit.chat_id}, {"trecho", hit.snippet}});
    return out;
}

}  // namespace zub::commands
