/*
 * Keeps whiteboard images in the local store and moves them to and from the remote object store,
 * with data URLs as the form callers see. Local calls check the image, then read or write through
 * the store. Remote transfers take two steps: the boards backend is asked for a transfer address,
 * then a separate client sends or fetches the raw bytes there. Failures from either side are
 * turned into an ImageError, whose code is what the caller gets. The route builders come first,
 * since the remote calls take their result.
 */
#include "lousa_imagens/lousa_imagens.hpp"

#include <span>
#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "lousa_imagens/data_url.hpp"
#include "quadros/pedido_aos_boards.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"

namespace zub::lousa_imagens {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Compared with the code of a failed boards request, to tell a file that does not exist from a
// real failure.
constexpr std::string_view kMissing = "arquivo_ausente";
constexpr std::string_view kDefaultMime = "image/png";
// A downloaded image is held in memory whole; beyond this it is refused as too large rather
// than read without end.
constexpr std::size_t kMaxDownloadBytes = 64u << 20;

// T appears only in the return type, so it cannot be deduced and each caller names it. The detail
// of the database error goes to the log; the caller gets just the general storage code.
template <class T>
std::expected<T, ImageError> local_failure(std::string_view message, StorageError error) {
    log::warn(kTarget, message, {{"error", std::string(error.log_text())}});
    return std::unexpected(ImageError::storage());
}

void log_not_downloaded(const std::string& error) {
    log::info(kTarget, "a imagem da lousa não desceu", {{"error", error}});
}
void log_not_uploaded(const std::string& error) {
    log::info(kTarget, "a imagem da lousa não chegou ao armazenamento", {{"error", error}});
}
void log_store_refused(long status) {
    log::warn(kTarget, "o armazenamento recusou a imagem da lousa", {{"status", std::to_string(status)}});
}

// The upload goes to the owner's "/files" route, while reading and deleting use that route plus
// "/" and the encoded file id. If either id cannot be made into a path segment there are no routes
// at all, so no request is built from half an address.
std::optional<FileRoutes> routes_under(std::string_view prefix, std::string_view owner_id, std::string_view file_id) {
    auto owner = backend::route_with_id(prefix, owner_id, "/files");
    auto file = http::path_segment(file_id);
    if (!owner || !file) return std::nullopt;
    return FileRoutes{*owner, *owner + "/" + *file};
}

// Visible ASCII and tabs only: what may go into a header and into a data URL as it is.
bool plain_header_text(std::string_view text) {
    // Line breaks fall below 0x20 and are refused, so the text cannot end a header early. Bytes of
    // non-ASCII characters lie above 0x7e and are refused too. An empty text passes.
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The prefix is matched in lower case: "image/webp" is kept as given, while "Image/WebP", a
// missing header or one with odd characters becomes "image/png". The result therefore begins with
// "image/", as the data URL reader requires.
std::string media_type_of(const http::Head& head) {
    auto type = head.header("Content-Type");
    if (type && type->starts_with("image/") && plain_header_text(*type)) return *type;
    return std::string(kDefaultMime);
}

// The address the backend handed out for a transfer, from its answer's `key`.
std::optional<std::string> address_in(const json& answer, std::string_view key) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The object store is reached with a client of its own: no token, no redirects, no total
// time-out (the low-speed limit still ends a stalled transfer).
http::ClientOptions store_options(std::size_t max_body) {
    http::ClientOptions options;
    options.max_body = max_body;
    options.follow_redirects = false;
    options.url_rule = http::UrlRule::https_or_loopback;
    return options;
}

// The size announced is that of the decoded bytes, the same bytes the upload later sends, not the
// length of the base64 text. For "AA==" it is 1, not 4.
json upload_request(std::string_view file_id, const DataUrl& image) {
    json body = json::object();
    body["fileId"] = file_id;
    body["mimeType"] = image.mime;
    body["size"] = image.bytes.size();
    return body;
}

std::expected<DataUrl, ImageError> read_image(std::string_view data_url) {
    auto image = ler_data_url(data_url);
    if (!image) return std::unexpected(ImageError::invalid_file());
    // The limit counts decoded bytes and is inclusive: 10,485,760 bytes pass and one more is
    // refused. Base64 text for an image at the limit is about a third longer, so the text length
    // must not be compared with it.
    if (image->bytes.size() > kMaxImageBytes) return std::unexpected(ImageError::too_large());
    return std::move(*image);
}

}  // namespace

std::expected<std::vector<std::string>, ImageError> listar_imagens_da_lousa(Store& store, std::string_view key) {
    auto ids = list_whiteboard_files(store, key);
    if (!ids) return local_failure<std::vector<std::string>>("não deu para listar as imagens da nota", ids.error());
    return std::move(*ids);
}

std::expected<std::optional<std::string>, ImageError> ler_imagem_da_lousa(Store& store, std::string_view key,
                                                                          std::string_view file_id) {
    auto image = whiteboard_file(store, key, file_id);
    if (!image) return local_failure<std::optional<std::string>>("não deu para ler a imagem da lousa", image.error());
    // Two layers are unwrapped here: the outer one failed if the database did, the inner one is
    // empty if there is no such image. The second case is a successful answer with no value.
    if (!*image) return std::optional<std::string>{};
    return escrever_data_url((*image)->mime, (*image)->bytes);
}

std::expected<void, ImageError> guardar_imagem_da_lousa(Store& store, std::string_view key, std::string_view file_id,
                                                        std::string_view data_url) {
    // The image is decoded and measured before the store is touched, so a refused one leaves what
    // was stored under the same key and id as it was.
    auto image = read_image(data_url);
    if (!image) return std::unexpected(image.error());
    auto stored = put_whiteboard_file(store, key, file_id, image->mime, image->bytes);
    if (!stored) return local_failure<void>("não deu para guardar a imagem da lousa", stored.error());
    return {};
}

std::expected<void, ImageError> apagar_imagem_da_lousa(Store& store, std::string_view key, std::string_view file_id) {
    auto deleted = delete_whiteboard_file(store, key, file_id);
    if (!deleted) return local_failure<void>("não deu para apagar a imagem da lousa", deleted.error());
    return {};
}

std::optional<FileRoutes> rotas_do_board(std::string_view board_id, std::string_view file_id) {
    return routes_under("/boards/", board_id, file_id);
}

std::optional<FileRoutes> rotas_da_reuniao(std::string_view live_meeting_id, std::string_view file_id) {
    return routes_under("/live/meetings/", live_meeting_id, file_id);
}

// Parameters are taken by value because the coroutine outlives the call expression that starts it;
// a reference to a temporary would dangle after the first suspension. The three outcomes are a
// data URL, an empty optional when the backend says there is no such file, and an error.
asio::awaitable<std::expected<std::optional<std::string>, ImageError>> baixar_imagem_da_lousa(App& app,
                                                                                              FileRoutes routes) {
    auto answer = co_await quadros::pedido_aos_boards(app, "GET", std::move(routes.file), std::nullopt);
    if (!answer) {
        // This test must come before the general mapping below, which would otherwise report a
        // missing image as a failure of the boards request.
        if (answer.error().code() == kMissing) co_return std::optional<std::string>{};
        co_return std::unexpected(ImageError::board(answer.error()));
    }
    auto address = address_in(*answer, "url");
    if (!address) co_return std::unexpected(ImageError::board(quadros::BoardError::invalid_answer()));

    http::Client client(app, store_options(kMaxDownloadBytes));
    auto stream = co_await client.open(http::Request::get(std::move(*address)));
    if (!stream) {
        log_not_downloaded(http::describe_http_error(stream.error()));
        co_return std::unexpected(ImageError::board(quadros::BoardError::offline()));
    }
    // The status is tested before the body is read, so the text of an error page never ends up
    // inside a data URL as if it were an image.
    if (!stream->head().success()) co_return std::unexpected(ImageError::store_refused(stream->status()));
    auto mime = media_type_of(stream->head());
    auto body = co_await stream->read_all(kMaxDownloadBytes);
    if (!body) {
        // Only going over the size cap gets a code of its own; other failures while reading, such
        // as a connection lost midway, are reported as being offline.
        if (body.error().kind == http::Failure::Kind::too_large) co_return std::unexpected(ImageError::too_large());
        co_return std::unexpected(ImageError::board(quadros::BoardError::offline()));
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    co_return escrever_data_url(mime, bytes);
}

// The checks run before the backend is asked for an address, so an image that would be refused
// causes no request. The backend's answer only grants the address: the upload has succeeded once
// the object store itself replies with a success status.
asio::awaitable<std::expected<void, ImageError>> subir_imagem_da_lousa(App& app, FileRoutes routes, std::string file_id,
                                                                       std::string data_url) {
    auto image = read_image(data_url);
    if (!image) co_return std::unexpected(image.error());
    // The media type becomes the upload's Content-Type: one that could not be a header value is
    // no image type.
    if (!plain_header_text(image->mime)) co_return std::unexpected(ImageError::invalid_file());
    auto request_body = upload_request(file_id, *image);
    auto answer = co_await quadros::pedido_aos_boards(app, "POST", std::move(routes.upload), std::move(request_body));
    if (!answer) co_return std::unexpected(ImageError::board(answer.error()));
    auto address = address_in(*answer, "uploadUrl");
    if (!address) co_return std::unexpected(ImageError::board(quadros::BoardError::invalid_answer()));

    http::Request put{http::Method::put, std::move(*address), {}, std::nullopt};
    put.header("Content-Type", image->mime);
    // The raw bytes are sent, not the base64 text, so the body matches the size and media type
    // announced to the backend.
    put.body.emplace(reinterpret_cast<const char*>(image->bytes.data()), image->bytes.size());
    http::Client client(app, store_options(backend::kSmallBodyCap));
    // The status ends the upload; whatever body the store sends with it is not read.
    auto sent = co_await client.open(std::move(put));
    // No response at all is reported as being offline; a response with a refusing status is
    // handled below and keeps its number, so a 403 reaches the caller as "http_403".
    if (!sent) {
        log_not_uploaded(http::describe_http_error(sent.error()));
        co_return std::unexpected(ImageError::board(quadros::BoardError::offline()));
    }
    if (sent->head().success()) co_return std::expected<void, ImageError>{};
    log_store_refused(sent->status());
    co_return std::unexpected(ImageError::store_refused(sent->status()));
}

// Only the backend is contacted; the object store and the local copy are not touched from here.
// Unlike the download, a file the backend reports as missing comes back as an error with that
// code.
asio::awaitable<std::expected<void, ImageError>> apagar_imagem_no_servidor(App& app, FileRoutes routes) {
    auto answer = co_await quadros::pedido_aos_boards(app, "DELETE", std::move(routes.file), std::nullopt);
    if (!answer) co_return std::unexpected(ImageError::board(answer.error()));
    co_return std::expected<void, ImageError>{};
}

}  // namespace zub::lousa_imagens
