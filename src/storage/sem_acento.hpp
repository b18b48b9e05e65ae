#pragma once
// The SQL function sem_acento(x): NULL for NULL; for text, its full Unicode lower-case form with
// the accents of fold_accents removed; an error for any other type or for invalid UTF-8.
#include "storage/sqlite.hpp"

namespace zub {

/// Registers sem_acento (one argument, UTF-8, deterministic) on the connection. Open on failure.
StorageResult<void> register_sem_acento(db::Connection& db);

}  // namespace zub
