#pragma once
// The SQL function sem_acento(x): NULL for NULL; for text, its full Unicode lower-case form with
// the accents of fold_accents removed; an error for any other type or for invalid UTF-8.
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace zub {

/// Registers sem_acento (one argument, UTF-8, deterministic) on the connection, and search_fold,
/// search_terms, search_word_grams, search_long_word, search_title_document, search_segment_rowid and
/// search_meeting_rowid_base: the total folding, and the words,
/// grams and title documents the meeting search index is written with. Open on failure.
StorageResult<void> register_sem_acento(db::Connection& db);
/// The same on a bare handle, for code that opens the file without a Store (fixtures, tools):
/// the index triggers call search_terms, so a write to meetings or segments needs it. Answers the
/// library's result code.
int register_text_functions(sqlite3* db);

/// The folding of sem_acento (full lower case, NFC, accents) for any bytes: invalid UTF-8 is read
/// lossily instead of failing. Pure; any thread.
std::string search_fold(std::string_view text);

}  // namespace zub
