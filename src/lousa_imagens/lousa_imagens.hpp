#pragma once
// Images pasted on whiteboards. Those of a notebook note or of a meeting's private note live in
// the local database under a key that names the note; those of a meeting's shared note and of a
// shared board live on the backend, whose routes hand out an object-store address per transfer.
// The bytes go to and come from that address with a fresh client, without the session's token;
// the address is never logged (it is pre-signed). Log lines go to
// zub_desktop_lib::lousa_imagens.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lousa_imagens/image_error.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::lousa_imagens {

inline constexpr std::string_view kTarget = "zub_desktop_lib::lousa_imagens";

// ---- the local images (Store lock for one statement; blocks; any thread) ----

/// The file ids stored under `key`, ascending. storage (WARN) on failure.
std::expected<std::vector<std::string>, ImageError> listar_imagens_da_lousa(Store& store, std::string_view key);
/// The image as a data URL; none when absent. storage (WARN) on failure.
std::expected<std::optional<std::string>, ImageError> ler_imagem_da_lousa(Store& store, std::string_view key,
                                                                          std::string_view file_id);
/// Stores the image once (an existing pair keeps its first image). invalid_file, too_large,
/// storage (WARN).
std::expected<void, ImageError> guardar_imagem_da_lousa(Store& store, std::string_view key, std::string_view file_id,
                                                        std::string_view data_url);
/// Deletes the image; success also when it was absent. storage (WARN).
std::expected<void, ImageError> apagar_imagem_da_lousa(Store& store, std::string_view key, std::string_view file_id);

// ---- the images on the backend ----

/// The routes of one image: the upload route of its owner and the image's own route.
struct FileRoutes {
    std::string upload;  ///< ".../files"
    std::string file;    ///< ".../files/{fileId}"
};
/// The routes under "/boards/{boardId}"; none when an id cannot be one path segment.
std::optional<FileRoutes> rotas_do_board(std::string_view board_id, std::string_view file_id);
/// The routes under "/live/meetings/{liveMeetingId}"; none as above.
std::optional<FileRoutes> rotas_da_reuniao(std::string_view live_meeting_id, std::string_view file_id);

/// Downloads the image of `routes.file` as a data URL; none when the backend answers
/// "arquivo_ausente". Failures: the boards request's codes, invalid answer (no "url"), offline
/// (the store gave no answer: INFO; or the body broke off), the store's "http_N". Runs in the
/// caller's coroutine.
boost::asio::awaitable<std::expected<std::optional<std::string>, ImageError>> baixar_imagem_da_lousa(App& app,
                                                                                                     FileRoutes routes);
/// Uploads the data URL's bytes: the upload route hands out the store's address, the bytes go
/// there with their media type. invalid_file, too_large (nothing sent), the boards request's
/// codes, invalid answer (no "uploadUrl"), offline (INFO), the store's "http_N" (WARN {status}).
boost::asio::awaitable<std::expected<void, ImageError>> subir_imagem_da_lousa(App& app, FileRoutes routes,
                                                                              std::string file_id,
                                                                              std::string data_url);
/// Deletes the image of `routes.file` on the backend; any 2xx answer is success.
boost::asio::awaitable<std::expected<void, ImageError>> apagar_imagem_no_servidor(App& app, FileRoutes routes);

}  // namespace zub::lousa_imagens
