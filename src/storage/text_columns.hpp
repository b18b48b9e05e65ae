#pragma once
// Strict reads of TEXT columns without a copy, for writers that pass each row's text straight on
// (a listing written as JSON text): the text stays in SQLite's buffer, valid until the statement
// steps again or is reset. The same rule as `get<std::string>`: anything but TEXT (or NULL for
// the optional read) is Query.
#include <optional>
#include <string_view>

#include "storage/sqlite.hpp"

namespace zub::db {

StorageResult<std::string_view> text_view(const Statement& st, int column);
StorageResult<std::optional<std::string_view>> optional_text_view(const Statement& st, int column);

}  // namespace zub::db
