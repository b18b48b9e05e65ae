/*
 * Turns free text into lower-cased words and into full-text MATCH expressions made of them. One
 * pass over the UTF-8 bytes cuts the words, and join_phrases quotes them; the two query builders
 * differ only in the separator and the word limit.
 */
#include "storage/fts_query.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zub {
namespace {

constexpr std::size_t kSearchBoxWords = 8;

bool is_word_character(UChar32 c) {
    if (c < 0) return false;  // an invalid byte separates words
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower_case(std::string_view word) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    // The root locale keeps the result the same whatever the user's language; Turkish rules would
    // map "I" to a dotless letter.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<std::string> join_phrases(const std::vector<std::string>& words, std::string_view separator) {
    // No words gives no expression at all, so callers can tell that there is nothing to search.
    if (words.empty()) return std::nullopt;
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out.append(separator);
        // A word holds letters and digits only, never a double quote, so the phrase is closed.
        out.push_back('"');
        out.append(word);
        out.append("\"*");
    }
    return out;
}

}  // namespace

std::vector<std::string> fts_words(std::string_view text, std::size_t max_words) {
    std::vector<std::string> words;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::int32_t word_start = -1;
    auto close_word = [&](std::int32_t end) {
        if (word_start >= 0 && words.size() < max_words) {
            words.push_back(lower_case(
                text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(end - word_start))));
        }
        // -1 means no word is open, so a run of separators adds nothing.
        word_start = -1;
    };
    while (i < length && words.size() < max_words) {
        // U8_NEXT moves i past the character, so its start is kept here: a word must end before
        // the separator, not after it.
        std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (is_word_character(c)) {
            if (word_start < 0) word_start = at;
        } else {
            close_word(at);
        }
    }
    // Text that ends inside a word has no separator to close it; after a stop at the limit no word
    // is open and this does nothing.
    close_word(i);
    return words;
}

std::optional<std::string> fts_query(std::string_view text) {
    // "Big map" becomes "big"* "map"* here, and "big"* OR "map"* in fts_query_any.
    return join_phrases(fts_words(text, kSearchBoxWords), " ");
}

std::optional<std::string> fts_query_any(std::string_view text, std::size_t max_words) {
    return join_phrases(fts_words(text, max_words), " OR ");
}

}  // namespace zub
