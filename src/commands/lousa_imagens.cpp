/*
 * Answers image commands of two kinds: some work directly on the store by whiteboard key and file
 * id, others work through routes built from a board id or from a meeting's live room. The store
 * commands are plain blocking calls. The others first obtain their FileRoutes and then share one
 * coroutine each for download, upload and removal. Both kinds end in the same template, which
 * turns the result into JSON or the error's code.
 */
#include "commands/lousa_imagens.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/async/sleep.hpp"
#include "lousa_imagens/lousa_imagens.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using lousa_imagens::FileRoutes;
using lousa_imagens::ImageError;
using nlohmann::json;

std::unexpected<Error> image_failure(const ImageError& e) {
    return fail(e.code());
}

// Maps an image result to the command's answer. Success without a value gives null, an optional
// string gives the string or null, and other types are converted to JSON as they are. An optional
// holding "abc" becomes "abc", and an empty one becomes null.
template <class T>
Result<json> answer(const std::expected<T, ImageError>& done) {
    if (!done) return image_failure(done.error());
    // The branch must be chosen at compile time: a void result has no value, so the `*done`
    // conversions below would not compile for it.
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *done ? json(**done) : json(nullptr);
    } else {
        return json(*done);
    }
}

std::function<StorageResult<std::optional<std::string>>()> room_job(std::shared_ptr<Store> store, std::string id) {
    // The storage error is kept in the job's result; the coroutine that awaits it decides what a
    // failed lookup means.
    return [store = std::move(store), id = std::move(id)] { return live_meeting_id_of(*store, id); };
}

// The meeting's live room id; none when it has none or the lookup failed ("sem_sala").
asio::awaitable<std::optional<std::string>> room_of(App& app, std::shared_ptr<Store> store, std::string meeting_id) {
    auto room = co_await async::on_pool(app.blocking(), room_job(std::move(store), std::move(meeting_id)));
    // The first test catches a failed lookup and the second a meeting without a room; the caller
    // gets none for both.
    if (!room || !*room) co_return std::nullopt;
    co_return std::move(**room);
}

// The routes of the meeting's image, or the failure that comes first: "sem_sala", then an id
// that cannot be one path segment.
asio::awaitable<Result<FileRoutes>> meeting_routes(const Args& args) {
    // The store and both arguments are read before the room lookup, so a missing argument fails
    // without touching the database.
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto file_id = ZUB_CO_TRY(args.required<std::string>("fileId"));
    auto room = co_await room_of(args.app(), std::move(store), std::move(meeting_id));
    if (!room) co_return image_failure(ImageError::no_room());
    auto routes = lousa_imagens::rotas_da_reuniao(*room, file_id);
    // The builder reports an unusable id only by returning none, so the error is made here.
    if (!routes) co_return image_failure(ImageError::board(quadros::BoardError::invalid_path()));
    co_return std::move(*routes);
}

// Needs no coroutine: the board id goes straight into the route, with no room to look up first.
Result<FileRoutes> board_routes(const Args& args) {
    auto board_id = ZUB_TRY(args.required<std::string>("boardId"));
    auto file_id = ZUB_TRY(args.required<std::string>("fileId"));
    auto routes = lousa_imagens::rotas_do_board(board_id, file_id);
    if (!routes) return image_failure(ImageError::board(quadros::BoardError::invalid_path()));
    return std::move(*routes);
}

// The routes are taken by value, so they stay alive in the coroutine while it is suspended; the
// app is a reference and must outlive the call.
asio::awaitable<Result<json>> download(App& app, FileRoutes routes) {
    co_return answer(co_await lousa_imagens::baixar_imagem_da_lousa(app, std::move(routes)));
}

asio::awaitable<Result<json>> upload(App& app, FileRoutes routes, std::string file_id, std::string data_url) {
    co_return answer(
        co_await lousa_imagens::subir_imagem_da_lousa(app, std::move(routes), std::move(file_id), std::move(data_url)));
}

asio::awaitable<Result<json>> remove(App& app, FileRoutes routes) {
    co_return answer(co_await lousa_imagens::apagar_imagem_no_servidor(app, std::move(routes)));
}

}  // namespace

// The argument called "id" is the key under which the images are stored, and it has the same
// meaning in the other store commands.
Result<json> whiteboard_file_list(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto key = ZUB_TRY(args.required<std::string>("id"));
    return answer(lousa_imagens::listar_imagens_da_lousa(*store, key));
}

Result<json> whiteboard_file_get(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto key = ZUB_TRY(args.required<std::string>("id"));
    auto file_id = ZUB_TRY(args.required<std::string>("fileId"));
    // An image that is absent is not necessarily an error: an empty optional result is answered as
    // null by the template.
    return answer(lousa_imagens::ler_imagem_da_lousa(*store, key, file_id));
}

Result<json> whiteboard_file_put(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto key = ZUB_TRY(args.required<std::string>("id"));
    auto file_id = ZUB_TRY(args.required<std::string>("fileId"));
    auto data_url = ZUB_TRY(args.required<std::string>("dataUrl"));
    return answer(lousa_imagens::guardar_imagem_da_lousa(*store, key, file_id, data_url));
}

Result<json> whiteboard_file_delete(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto key = ZUB_TRY(args.required<std::string>("id"));
    auto file_id = ZUB_TRY(args.required<std::string>("fileId"));
    return answer(lousa_imagens::apagar_imagem_da_lousa(*store, key, file_id));
}

asio::awaitable<Result<json>> board_file_get(Args args) {
    auto routes = ZUB_CO_TRY(board_routes(args));
    co_return co_await download(args.app(), std::move(routes));
}

asio::awaitable<Result<json>> board_file_put(Args args) {
    // Read before the routes are built, so a missing data URL is reported ahead of a bad id.
    auto data_url = ZUB_CO_TRY(args.required<std::string>("dataUrl"));
    auto routes = ZUB_CO_TRY(board_routes(args));
    // Read again because board_routes returns only the routes, while the upload also needs the id
    // itself.
    auto file_id = ZUB_CO_TRY(args.required<std::string>("fileId"));
    co_return co_await upload(args.app(), std::move(routes), std::move(file_id), std::move(data_url));
}

asio::awaitable<Result<json>> board_file_delete(Args args) {
    auto routes = ZUB_CO_TRY(board_routes(args));
    co_return co_await remove(args.app(), std::move(routes));
}

asio::awaitable<Result<json>> meeting_lousa_file_get(Args args) {
    auto routes = co_await meeting_routes(args);
    // The error already has its final code from meeting_routes, so it is passed on unchanged.
    if (!routes) co_return std::unexpected(std::move(routes.error()));
    co_return co_await download(args.app(), std::move(*routes));
}

asio::awaitable<Result<json>> meeting_lousa_file_put(Args args) {
    // The data URL is read as an argument first; it is looked at only once the room is known.
    auto data_url = ZUB_CO_TRY(args.required<std::string>("dataUrl"));
    // Suspends for the room lookup. The data URL is already held as a local, and nothing is
    // uploaded unless the routes come back.
    auto routes = co_await meeting_routes(args);
    if (!routes) co_return std::unexpected(std::move(routes.error()));
    auto file_id = ZUB_CO_TRY(args.required<std::string>("fileId"));
    co_return co_await upload(args.app(), std::move(*routes), std::move(file_id), std::move(data_url));
}

asio::awaitable<Result<json>> meeting_lousa_file_delete(Args args) {
    // Without a live room there is no route, so the removal ends here and no request is sent.
    auto routes = co_await meeting_routes(args);
    if (!routes) co_return std::unexpected(std::move(routes.error()));
    co_return co_await remove(args.app(), std::move(*routes));
}

}  // namespace zub::commands
