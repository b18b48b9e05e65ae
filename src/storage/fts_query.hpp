#pragma once
// Full-text query building. What the user typed never reaches the engine as query syntax: the
// text is cut into words (runs of letters and digits), and every word is written as a quoted
// prefix phrase, so quotes, operators (AND, OR, NOT, NEAR), column filters, "^", "*", "+" and
// parentheses in the text are plain separators or plain words. Pure text work; no database.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub {

/// The words of `text`: maximal runs of Alphabetic or numeric (Nd, Nl, No) characters, at most
/// `max_words` of them, each lower-cased with the full Unicode mapping (accents kept).
std::vector<std::string> fts_words(std::string_view text, std::size_t max_words);

/// The MATCH expression for a search box: the first 8 words, each `"word"*`, joined by single
/// spaces (every word must match as a token prefix); none when the text holds no word.
std::optional<std::string> fts_query(std::string_view text);

/// The same phrases joined by " OR " (any word may match), for searches that rank by any of
/// several words; at most `max_words` words; none when the text holds no word.
std::optional<std::string> fts_query_any(std::string_view text, std::size_t max_words);

}  // namespace zub
