#pragma once
// The local work of a backup and of a restore, between the database and the blob: what runs on
// the blocking pool before the upload and after the download. Each form is let go (its buffer
// freed, not only emptied) as soon as the next one exists, so a restore holds about twice its
// document at its peak (the inflated text beside the parsed document) and never more.
#include <cstddef>
#include <string>

#include "backup/backup_error.hpp"
#include "backup/chamar_backups.hpp"
#include "storage/store.hpp"

namespace zub::backup {

/// Export, serialise and compress the local-only tables: the gzip stream a blob is sealed from.
/// Storage on an export failure, unreadable when the document does not serialise, other
/// ("backup_too_large") as soon as the text would pass `max_bytes` (a document the restore would
/// refuse), without building that text. Blocks; any thread.
BackupResult<std::string> compressed_local_document(Store& store, std::size_t max_bytes);

/// Open the blob with `key` (in the blob's own buffer), inflate it (at most `max_bytes`), parse
/// the document and import it (one transaction). The blob and the key are taken over; the key is
/// wiped once the blob is open. Unreadable for a blob, stream or text that does not read; Storage
/// with the import's error. Blocks; any thread.
BackupResult<void> restore_local_blob(Store& store, std::string blob, BackupKey key, std::size_t max_bytes);

}  // namespace zub::backup
