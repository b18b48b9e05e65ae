/*
 * Serves the chat screen: the tree of chats and folders, messages, images, attachments, search and
 * sending. The storage commands share one path: read the arguments, make one store call, turn a
 * failure into its code, and finish changes through `changed`, which notifies the windows before
 * answering. `chat_read_file` and `chat_send` are coroutines instead, because they wait for file
 * extraction or a model's turn. These two also move large Base64 texts out of the arguments, so
 * that megabytes are not copied.
 */
#include "commands/chat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/ai_error.hpp"
#include "chat/attachments.hpp"
#include "chat/turno.hpp"
#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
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
using chat::FileResult;

constexpr std::string_view kConversasTarget = "zub_desktop_lib::commands::conversas";
constexpr std::size_t kMaxNameChars = 300;
constexpr std::int64_t kSearchRows = 200;

// White_Space trimmed at both ends, then the first 300 characters.
std::string clean_name(std::string_view text) {
    // Trimming comes first so that leading blanks do not use up the limit: two blanks followed by
    // 305 letters give the first 300 letters.
    return take_chars(trim_white_space(text), kMaxNameChars);
}

// A folder name is never empty; checked before an id is made or the store is touched.
Result<std::string> folder_name(std::string_view text) {
    auto name = clean_name(text);
    // A name of blanks only is empty after trimming, so this one test covers both cases.
    if (name.empty()) return fail(StorageError(StorageError::invalid));
    return name;
}

template <class T>
std::optional<std::string_view> view(const std::optional<T>& value) {
    // The result borrows the text inside `value`, so the optional passed in must outlive it. The
    // callers below pass a local that lives through the storage call. An absent value stays absent
    // and does not become an empty text.
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// The change succeeded: tell the windows, then answer.
template <class T>
Result<json> changed(const Args& args, T answer) {
    // Call this only once storage has succeeded: it emits the event unconditionally.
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
    // The id is made here and handed to storage, so it can be answered without reading the row
    // back. The chat starts with an empty title.
    if (auto r = zub::create_chat(*store, id, view(folder), ""); !r) return storage_failure(r.error());
    return changed(args, id);
}

Result<json> chat_rename(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    // Unlike folder names, a title may come out empty, so `clean_name` is used directly and a
    // blank title is not refused.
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
    // The event goes out even when the count is 0, because any call that does not fail counts as a
    // change here.
    return changed(args, *removed);
}

Result<json> chat_folder_create(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto parent = ZUB_TRY(args.optional<std::string>("parentId"));
    // The inner macro returns when the argument is missing or has the wrong type, the outer one
    // when the cleaned name is empty; either way no id is made and nothing is stored.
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
    // An explicit array, so that a chat without messages answers [] and not null.
    auto out = ojson::array();
    for (const auto& m : *messages) out.push_back(to_json(m));
    return out;
}

Result<json> chat_image(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::int64_t>("id"));
    auto image = zub::chat_image(*store, id);
    if (!image) return storage_failure(image.error());
    // Builds a data URL the interface can use directly as an image source. With the type image/png
    // the text begins "data:image/png;base64,".
    return "data:" + image->mime + ";base64," + base64::encode(image->bytes);
}

namespace {

// A text argument taken over from the arguments instead of copied (an attachment's Base64 is
// megabytes long); an empty text is left in its place.
Result<std::string> take_text(Args& args, std::string_view key) {
    auto* value = args.value_to_take_from(key);
    // With nothing to take, the ordinary reader runs so that a missing or mistyped argument yields
    // its usual error.
    if (value == nullptr || !value->is_string()) return args.required<std::string>(key);
    // Moving through the reference empties the JSON value's text without copying it. The value is
    // then reset to an empty string, so it still has the type later readers expect.
    std::string taken = std::move(value->get_ref<std::string&>());
    *value = std::string();
    return taken;
}

}  // namespace

boost::asio::awaitable<Result<ojson>> chat_read_file(Args args) {
    auto name = ZUB_CO_TRY(args.required<std::string>("name"));
    // From here on the text lives only in `data`; `args` keeps an empty string under the key.
    auto data = ZUB_CO_TRY(take_text(args, "data"));
    // A file of a refused type, or too large, is refused from its name and the length of its
    // Base64, before any decoding: a large file costs nothing to refuse.
    auto text = trim_white_space(data);
    if (auto type = chat::tipo_do_arquivo(name); !type) co_return fail(chat::file_error_code(type.error()));
    // The limit applies to the decoded size, not the text's length: Base64 spends 4 characters on
    // 3 bytes, so 4,000 characters stand for about 3,000 bytes.
    if (base64::decoded_size(text) > chat::kMaxDocumentBytes)
        co_return fail(chat::file_error_code(chat::FileError::grande));
    auto decoded = base64::decode(text);
    if (!decoded) co_return fail(chat::file_error_code(chat::FileError::quebrado));
    std::string bytes(decoded->begin(), decoded->end());
    // Frees the decoded buffer before the wait below; otherwise two copies of the file would stay
    // in memory during the whole extraction.
    decoded.reset();
    // Preset to the unreadable-file error, so an exception that skips the assignment below leaves
    // a valid failure to report.
    FileResult<DocumentoNovo> document = std::unexpected(chat::FileError::quebrado);
    try {
        document = co_await chat::ler_arquivo_anexado(args.app(), std::move(name), std::move(bytes));
    } catch (const std::exception&) {
        // A fault inside the reading ends it without a result: the file counts as unreadable.
    }
    if (!document) co_return fail(chat::file_error_code(document.error()));
    co_return to_json(*document);
}

namespace {

// The images' Base64 texts (megabytes each) taken out of the arguments, an empty text left in
// their place: the images then read as before, and take their texts back with `give_back_to`.
std::vector<std::optional<std::string>> take_image_texts(Args& args) {
    // Holds one entry per element of the array, in the same order. That pairing by index is what
    // `give_back_to` relies on.
    std::vector<std::optional<std::string>> taken;
    auto* images = args.value_to_take_from("images");
    if (images == nullptr || !images->is_array()) return taken;
    for (auto& image : *images) {
        // A non-object element gets its own end iterator, so the single test below covers both a
        // wrong element and a missing "data".
        auto data = image.is_object() ? image.find("data") : image.end();
        if (data == image.end() || !data->is_string()) {
            // An empty entry keeps the positions aligned: if the second of three images has no
            // text, the list is text, nothing, text, and the third still returns to index 2.
            taken.emplace_back();
            continue;
        }
        taken.emplace_back(std::move(data->get_ref<std::string&>()));
        *data = std::string();
    }
    return taken;
}

void give_back_to(std::vector<ImagemNova>& images, std::vector<std::optional<std::string>>& taken) {
    // Bounded by both lengths, so an absent "images" argument, which leaves both lists empty, does
    // nothing. Entries without a taken text leave the image's own data alone.
    for (std::size_t i = 0; i < images.size() && i < taken.size(); ++i)
        if (taken[i]) images[i].data = std::move(*taken[i]);
}

}  // namespace

boost::asio::awaitable<Result<ojson>> chat_send(Args args) {
    auto chat_id = ZUB_CO_TRY(args.required<std::string>("chatId"));
    auto text = ZUB_CO_TRY(args.required<std::string>("text"));
    // Must come before "images" is read: reading first would convert the records with their full
    // texts. The three steps belong together, because until `give_back_to` has run the images
    // carry empty data.
    auto image_texts = take_image_texts(args);
    auto images = ZUB_CO_TRY(args.optional<std::vector<ImagemNova>>("images")).value_or(std::vector<ImagemNova>());
    give_back_to(images, image_texts);
    auto documents =
        ZUB_CO_TRY(args.optional<std::vector<DocumentoNovo>>("documents")).value_or(std::vector<DocumentoNovo>());
    auto scopes = ZUB_CO_TRY(args.optional<std::vector<std::string>>("search")).value_or(std::vector<std::string>());
    // `chat_id` is passed without a move because the failure branch still needs it for the event;
    // the other inputs are handed over.
    auto answer = co_await chat::turno_do_chat(args.app(), chat_id, std::move(text), std::move(images),
                                               std::move(documents), std::move(scopes));
    if (!answer) {
        // The code is worked out once, so the emitted event and the command's answer carry the
        // same one.
        auto code = codigo_do_erro_de_ia(answer.error());
        emit_event(args.app(), kChatFailed, chat_failed_payload(chat_id, code));
        log::warn(kConversasTarget, "mensagem do Chat falhou", {{"error", answer.error().log_text()}});
        co_return fail(code);
    }
    co_return to_json(*answer);
}

Result<ojson> chat_search(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto text = ZUB_TRY(args.required<std::string>("text"));
    auto expression = fts_query(text);
    // Text that gives no search expression is not an error: it answers an empty list without
    // querying the store.
    if (!expression) return ojson::array();
    // The row limit is passed to the search itself, so at most `kSearchRows` hits are asked for.
    auto hits = search_chat_messages(*store, *expression, kSearchRows);
    if (!hits) return storage_failure(hits.error());
    auto out = ojson::array();
    for (const auto& hit : *hits) out.push_back(ojson{{"id", hit.chat_id}, {"trecho", hit.snippet}});
    return out;
}

}  // namespace zub::commands
