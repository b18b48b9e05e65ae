/*
 * Drives backups between the local store and the backend. `create` and `restore` hold the
 * multi-step sequences and return a `BackupError` at the first step that fails; the public
 * commands pass that error through `log_backup_error` to get the interface's code. Blocking work
 * (export, compression, sealing, table replacement) goes to the pool, while requests are awaited
 * directly. The local size limit comes from the `backup_max_bytes` setting in both directions.
 */
#include "commands/backup.hpp"

#include <string>
#include <utility>

#include "backup/backup_error.hpp"
#include "backup/chamar_backups.hpp"
#include "backup/container.hpp"
#include "backup/local_work.hpp"
#include "backup/records.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "zub_desktop_lib::backup";

void log_sent() {
    log::info(kTarget, "backup das anotações e do chat enviado");
}
void log_restored() {
    log::info(kTarget, "backup das anotações e do chat recuperado");
}

// A backup id reaches the route as one path segment of plain characters: ASCII letters, digits,
// "-" and ".". "", "." and ".." would name the collection or climb out of it (curl folds dot
// segments, and the bearer token would go to another route), so they are refused too.
bool usable_backup_id(std::string_view id) {
    // The dot names need their own test because "." is an allowed character: "a.b-1" passes, ".."
    // would pass the loop below, and "a/b" fails on the slash.
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

// Compress, fetch the key, seal, register, upload, confirm. The order matters: local work that can
// fail comes before the backend is asked to register anything, and the confirmation is sent only
// after the upload succeeded.
asio::awaitable<BackupResult<ordered_json>> create(App& app, Store& store) {
    const std::size_t max_bytes = app.settings().backup_max_bytes;
    auto gz = co_await async::on_pool(
        app.blocking(), [&store, max_bytes] { return backup::compressed_local_document(store, max_bytes); });
    if (!gz) co_return std::unexpected(std::move(gz.error()));
    auto key = co_await backup::buscar_chave_do_backup(app);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // `gz` and `key` are captured by reference and live in this coroutine's frame, which stays
    // suspended until the pool work ends. The compressed bytes are moved out, so `gz` must not be
    // read afterwards.
    auto blob = co_await async::on_pool(
        app.blocking(), [&gz, &key] { return lacrar_backup(std::move(*gz), key->bytes, key->version); });
    *key = backup::BackupKey();
    if (!blob) co_return std::unexpected(std::move(blob.error()));

    // The first POST, to the collection, yields the new backup's id and the URL for its bytes.
    auto envio = co_await backup::chamar_backups<Envio>(app, http::Method::post, std::string(backup::kCollection));
    if (!envio) co_return std::unexpected(std::move(envio.error()));
    // An id that cannot be one path segment is an answer that does not read.
    auto confirm_path = backup::backup_path(envio->id);
    // The confirmation path is built before the upload, so an unusable id stops the sequence while
    // nothing has been sent.
    if (!confirm_path) co_return std::unexpected(BackupError::network());
    auto sent = co_await backup::enviar_blob(app, envio->uploadUrl, std::move(*blob));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The second POST, to the backup's own path, confirms it; its answer is already the updated
    // list, so no separate listing request is made.
    auto lista = co_await backup::chamar_backups<Lista>(app, http::Method::post, std::move(*confirm_path));
    if (!lista) co_return std::unexpected(std::move(lista.error()));
    log_sent();
    co_return to_json(lista->backups);
}

// Local tables are touched only by the last step. A failed link request, download or key fetch
// therefore returns with the store as it was.
asio::awaitable<BackupResult<void>> restore(App& app, Store& store, const std::string& id) {
    if (!usable_backup_id(id)) co_return std::unexpected(BackupError::unreadable());
    auto path = backup::backup_path(id);
    if (!path) co_return std::unexpected(BackupError::unreadable());
    auto link = co_await backup::chamar_backups<Link>(app, http::Method::get, std::move(*path));
    if (!link) co_return std::unexpected(std::move(link.error()));
    auto blob = co_await backup::baixar_blob(app, link->url);
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    auto key = co_await backup::buscar_chave_do_backup(app);
    if (!key) co_return std::unexpected(std::move(key.error()));
    const std::size_t max_bytes = app.settings().backup_max_bytes;
    // The size limit is passed along with the blob and the key, both moved into the call. The
    // references stay valid because the coroutine waits for the result.
    co_return co_await async::on_pool(app.blocking(), [&store, &blob, &key, max_bytes] {
        return backup::restore_local_blob(store, std::move(*blob), std::move(*key), max_bytes);
    });
}

}  // namespace

asio::awaitable<Result<ordered_json>> backup_list(Args args) {
    auto lista =
        co_await backup::chamar_backups<Lista>(args.app(), http::Method::get, std::string(backup::kCollection));
    if (!lista) co_return fail(log_backup_error(std::move(lista.error())));
    co_return to_json(lista->backups);
}

asio::awaitable<Result<ordered_json>> backup_create(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto answer = co_await create(args.app(), *store);
    if (!answer) co_return fail(log_backup_error(std::move(answer.error())));
    co_return std::move(*answer);
}

asio::awaitable<Result<json>> backup_restore(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto store = ZUB_CO_TRY(args.state<Store>());
    App& app = args.app();
    auto restored = co_await restore(app, *store, id);
    if (!restored) co_return fail(log_backup_error(std::move(restored.error())));
    log_restored();
    // Both events follow a successful restore only, since the failure path returned above; windows
    // that reload on them find the restored rows.
    emit_notebook_changed(app);
    avisar_chats_mudaram(app);
    co_return nullptr;
}

}  // namespace zub::commands
