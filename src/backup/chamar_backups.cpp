/*
 * Talks to two servers. Backend routes run through call_route, which turns a failed call into a
 * BackupError by way of from_call_error; a 2xx body then goes to read_backup_answer for its
 * record. Blobs bypass the backend: enviar_blob and baixar_blob open their own client with
 * object_store_options and map failures themselves. Key material is overwritten in each buffer
 * held here once it has been used.
 */
#include "backup/chamar_backups.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "auth/backend_request.hpp"
#include "auth/refusal_bodies.hpp"
#include "context/app.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"

namespace zub::backup {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::backup";

// The overwrite must come before clear(), which sets the size to 0 and would leave nothing to
// cleanse. OPENSSL_cleanse is used because a plain memset before the memory is released may be
// optimised away.
void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void log_refused(long status, const std::string& code, const std::string& path) {
    log::warn(kTarget, "o servidor recusou o backup",
              {{"status", std::to_string(status)}, {"codigo", code}, {"caminho", path}});
}
void log_upload_refused(long status) {
    log::warn(kTarget, "o MinIO recusou o envio do backup", {{"status", std::to_string(status)}});
}

// The trailing slash matters: "/backups/key" matches, the collection "/backups" does not.
bool under_backups(std::string_view path) {
    return path.starts_with("/backups/");
}

// A refusal's code: the body's "error" text, else the status digits (also for a body that does
// not read, or an empty text, which would tell the interface nothing).
std::string refusal_code(long status, std::string_view body) {
    return refusal_text(body).value_or(std::to_string(status));
}

// The path decides what a 404 means. On "/backups" it becomes "backup_outdated" without a log line
// here; on "/backups/abc" it falls through to the refusal case, so a body without an error text
// gives the code "404" and a warning.
BackupError from_call_error(const backend::CallError& e, const std::string& path) {
    using backend::Failure;
    switch (e.failure) {
        case Failure::no_token:
        case Failure::unauthorized:
            return BackupError::unauthorized();
        case Failure::network:
        case Failure::unreadable:
            return BackupError::network();
        case Failure::not_found:
            if (!under_backups(path)) return BackupError::other("backup_outdated");
            [[fallthrough]];
        case Failure::refused: {
            auto code = refusal_code(e.status, e.body);
            log_refused(e.status, code, path);
            return BackupError::other(std::move(code));
        }
    }
    return BackupError::network();
}

// "/backups" and "/backups/abc" count as lists; "/backups/key" lies under the same prefix and has
// to be excluded by name to count as small.
backend::RouteKind kind_of(std::string_view path) {
    // The lists may be long; the other answers are small records.
    return path == kCollection || (under_backups(path) && path != kKeyRoute) ? backend::RouteKind::list
                                                                             : backend::RouteKind::small;
}

// The path is copied into the URL, not moved, because the error mapping still needs it after the
// request.
asio::awaitable<BackupResult<std::string>> call_route(App& app, http::Method method, std::string path) {
    auto answer = co_await backend::call(app, method, backend::route_url(app, path), backend::Body(), kind_of(path));
    if (!answer) co_return std::unexpected(from_call_error(answer.error(), path));
    co_return std::move(answer->body);
}

// The size also selects the direction: above 0 gives upload options for that many bytes, 0 gives
// stream options, which is what the download passes.
http::ClientOptions object_store_options(App& app, std::size_t request_bytes) {
    auto options = backend::route_options(
        app, request_bytes > 0 ? backend::RouteKind::upload : backend::RouteKind::stream, request_bytes);
    options.follow_redirects = false;
    options.url_rule = http::UrlRule::https_or_loopback;
    return options;
}

}  // namespace

std::optional<std::string> backup_path(std::string_view id) {
    return backend::route_with_id("/backups/", id);
}

// The template body lives in this source file, so other files can link just against the record
// types instantiated below; a new record type needs its own line there.
template <class Record>
asio::awaitable<BackupResult<Record>> chamar_backups(App& app, http::Method method, std::string path) {
    auto body = co_await call_route(app, method, std::move(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = read_backup_answer<Record>(*body);
    if (!record) co_return std::unexpected(BackupError::network());
    co_return std::move(*record);
}

template asio::awaitable<BackupResult<Lista>> chamar_backups<Lista>(App&, http::Method, std::string);
template asio::awaitable<BackupResult<Envio>> chamar_backups<Envio>(App&, http::Method, std::string);
template asio::awaitable<BackupResult<Link>> chamar_backups<Link>(App&, http::Method, std::string);

// A defaulted move assignment would release the old buffer with the key still in it, so the old
// bytes are cleansed first. Without the self check, assigning a key to itself would erase it.
BackupKey& BackupKey::operator=(BackupKey&& other) noexcept {
    if (this != &other) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes = std::move(other.bytes);
        version = other.version;
    }
    return *this;
}

BackupKey::~BackupKey() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

asio::awaitable<BackupResult<BackupKey>> buscar_chave_do_backup(App& app) {
    auto body = co_await call_route(app, http::Method::get, std::string(kKeyRoute));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto chave = read_backup_answer<Chave>(*body);
    // Done before the result is checked, so a body that does not read is wiped too.
    wipe(*body);
    if (!chave) co_return std::unexpected(BackupError::network());
    auto decoded = base64::decode(chave->key);
    wipe(chave->key);
    BackupKey key;
    key.version = chave->version;
    if (!decoded) co_return std::unexpected(BackupError::unreadable());
    // Moving the bytes into the BackupKey before the length check means a key of the wrong length
    // is also cleansed, by the destructor, on the early return.
    key.bytes = std::move(*decoded);
    if (key.bytes.size() != 32) co_return std::unexpected(BackupError::unreadable());
    co_return std::move(key);
}

asio::awaitable<BackupResult<void>> enviar_blob(App& app, const std::string& url, std::string blob) {
    // The size has to be taken here, since the next line moves the blob away.
    http::Client client(app, object_store_options(app, blob.size()));
    http::Request request{http::Method::put, url, {}, std::move(blob)};
    request.header("Content-Type", "application/octet-stream");
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(BackupError::network());
    if (!answer->head.success()) {
        log_upload_refused(answer->status());
        co_return std::unexpected(BackupError::other("backup_upload"));
    }
    co_return BackupResult<void>{};
}

// The size limit goes into the client options before the client is built and is passed again to
// read_all. Exceeding it is reported as unreadable, while a read that fails for another reason is
// reported as network.
asio::awaitable<BackupResult<std::string>> baixar_blob(App& app, const std::string& url) {
    auto options = object_store_options(app, 0);
    options.max_body = app.settings().backup_max_bytes;
    http::Client client(app, options);
    auto stream = co_await client.open(http::Request::get(url));
    if (!stream) co_return std::unexpected(BackupError::network());
    if (!stream->head().success()) co_return std::unexpected(BackupError::network());
    auto blob = co_await stream->read_all(options.max_body);
    if (!blob) {
        if (blob.error().kind == http::Failure::Kind::too_large) co_return std::unexpected(BackupError::unreadable());
        co_return std::unexpected(BackupError::network());
    }
    co_return std::move(*blob);
}

}  // namespace zub::backup
