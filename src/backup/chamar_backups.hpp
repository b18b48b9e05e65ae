#pragma once
// The backup routes of the backend and the object store behind them. Every backend request goes
// through `backend::call` with the bearer header; the object store's addresses come from the
// backend (pre-signed), get no Authorization header, must be https (plain http only to loopback
// under the test setting), follow no redirect and never reach a log line. Nothing is retried.
// Refusals log WARN "o servidor recusou o backup" {status, codigo, caminho} under
// zub_desktop_lib::backup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/backup_error.hpp"
#include "backup/records.hpp"
#include "lib/http/client.hpp"

namespace zub {
class App;
}

namespace zub::backup {

inline constexpr std::string_view kCollection = "/backups";
inline constexpr std::string_view kKeyRoute = "/backups/key";

/// "/backups/" + `id` as one encoded path segment; none for "", "." and "..".
std::optional<std::string> backup_path(std::string_view id);

/// One backup route (`path` under backend_url + "/api/v1"), its 2xx body read as `Record`.
/// Failures: unauthorized (no token, 401), network (no answer, a 2xx body that does not read),
/// other("backup_outdated") for a 404 on a path outside "/backups/", else other(the refusal's
/// "error" text, or the status digits) with its WARN. Runs in the caller's coroutine.
template <class Record>
boost::asio::awaitable<BackupResult<Record>> chamar_backups(App& app, http::Method method, std::string path);

/// The backend's current backup key: the 32 bytes and their version. The bytes are wiped when
/// the value goes; the route's body and the base64 text are wiped once read.
struct BackupKey {
    std::vector<std::uint8_t> bytes;
    std::uint8_t version = 0;

    BackupKey() = default;
    BackupKey(BackupKey&&) noexcept = default;
    BackupKey& operator=(BackupKey&&) noexcept;
    BackupKey(const BackupKey&) = delete;
    BackupKey& operator=(const BackupKey&) = delete;
    ~BackupKey();
};

/// GET /backups/key by the route rules above; a key that is not canonical base64 of exactly 32
/// bytes is unreadable (a "version" outside 0 to 255 is an unreadable answer: network).
boost::asio::awaitable<BackupResult<BackupKey>> buscar_chave_do_backup(App& app);

/// PUT of the blob to the object store's `url` (content type application/octet-stream, no
/// Authorization). A refused address or no answer: network (nothing sent for the former); a
/// status outside 2xx: WARN "o MinIO recusou o envio do backup" {status} and
/// other("backup_upload").
boost::asio::awaitable<BackupResult<void>> enviar_blob(App& app, const std::string& url, std::string blob);

/// GET of the blob at the object store's `url` (no Authorization), up to the setting
/// `backup_max_bytes`. A refused address, no answer, a status outside 2xx or a body that breaks
/// off: network; a larger blob: unreadable.
boost::asio::awaitable<BackupResult<std::string>> baixar_blob(App& app, const std::string& url);

}  // namespace zub::backup
