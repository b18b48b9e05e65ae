#pragma once
// A JSON reading or writing failure with its class and the place where the reader stopped, and
// the one-call reader of a record from a text (strict parse, then the record's own from_json).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::json {

/// Io: the underlying reader or writer failed; Syntax: not JSON; Data: JSON of the wrong shape
/// or values; Eof: the text ends too early.
enum class ErrorClass { Io, Syntax, Data, Eof };

struct ReadError {
    ErrorClass kind = ErrorClass::Syntax;
    std::size_t line = 0;    ///< 1-based; 0 when no position applies (writing)
    std::size_t column = 0;  ///< 1-based; 0 when no position applies
    std::string message;     ///< the reader's own description (never shown to the user)
};

/// "Io", "Syntax", "Data" or "Eof".
std::string_view error_class_name(ErrorClass kind);

/// The class and position of a strict-parse failure of `text`.
ReadError read_error_from(const ParseError& error);

/// A shape failure found after parsing `text`: class Data, positioned at the end of the text.
ReadError data_error_at_end(std::string_view text, std::string message);

/// Parses `text` strictly and reads it as T (T::from_json). Never throws.
template <HasFromJson T>
std::expected<T, ReadError> read_text(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return std::unexpected(read_error_from(value.error()));
    auto record = T::from_json(*value);
    if (!record) return std::unexpected(data_error_at_end(text, std::move(record.error())));
    return std::move(*record);
}

}  // namespace zub::json
