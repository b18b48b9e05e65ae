#pragma once
// The backup commands: list the backups the backend keeps, make one (export the local-only
// tables, compress, seal under the backend's key, upload, confirm) and bring one back (download,
// open, inflate, replace the local-only tables in one transaction). Every failure answers one
// code through `log_backup_error`.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `backup_list` → the backend's backups [{id, createdAt, sizeBytes}] in its order.
boost::asio::awaitable<Result<nlohmann::ordered_json>> backup_list(Args args);
/// `backup_create` → the backend's list once the new backup is confirmed. A document larger
/// than the setting `backup_max_bytes` answers "backup_too_large" before the backend is asked
/// for anything. INFO "backup das anotações e do chat enviado".
boost::asio::awaitable<Result<nlohmann::ordered_json>> backup_create(Args args);
/// `backup_restore {id}` → null once the local-only tables hold the backup's rows, then
/// "notebook:changed" and "chats:changed". An id of anything but ASCII letters, digits, "-" and
/// ".", or one that is "", "." or "..", answers "backup_unreadable" before any request. Any
/// failure changes no table and emits nothing.
boost::asio::awaitable<Result<nlohmann::json>> backup_restore(Args args);

}  // namespace zub::commands
