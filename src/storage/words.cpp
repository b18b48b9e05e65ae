/*
 * Prepares UTF-8 text for storage queries, walking it by code point so that no character is cut in
 * half. trim, split and lower share next_char, which steps over one character or one invalid
 * sequence at a time. Invalid bytes count as text, not as white space.
 */
#include "storage/words.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "lib/text.hpp"

namespace zub {
namespace {

// Decodes the character at `i`; answers its code point (negative for an invalid sequence) and
// moves `i` past it.
UChar32 next_char(std::string_view text, std::size_t& i) {
    UChar32 c = 0;
    // ICU offsets are 32-bit, so the text must be shorter than 2 GiB. Callers check that `i` is
    // inside the text first, since the macro reads a byte at once.
    auto length = static_cast<std::int32_t>(text.size());
    auto at = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
    i = static_cast<std::size_t>(at);
    return c;
}

bool is_white_space(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string char_slice(std::string_view text, std::size_t start, std::size_t count) {
    std::string_view rest = text;
    // Characters vary in length, so the byte size of the skipped part locates the slice: for "éab"
    // and start 1 it is 2.
    auto skipped = take_chars(rest, start).size();
    rest.remove_prefix(skipped);
    return take_chars(rest, count);
}

}  // namespace zub

namespace zub::words {

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    std::size_t i = 0;
    bool seen_text = false;
    while (i < text.size()) {
        std::size_t at = i;
        UChar32 c = next_char(text, i);
        if (is_white_space(c)) continue;
        if (!seen_text) begin = at;
        seen_text = true;
        // Moves on with each non-space character, so inner spaces stay: " a b " ends with begin 1
        // and end 4, giving "a b".
        end = i;
    }
    if (!seen_text) return {};
    // A view into the caller's text, valid only as long as that text.
    return text.substr(begin, end - begin);
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t at = i;
        UChar32 c = next_char(text, i);
        if (is_white_space(c)) {
            if (word_start != std::string_view::npos) out.emplace_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) out.emplace_back(text.substr(word_start));
    return out;
}

std::string lower(std::string_view text) {
    // Lower-case valid runs through ICU and keep invalid bytes as they are, so a damaged stored
    // text still compares byte for byte where it cannot be decoded.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    std::size_t run_start = 0;
    auto flush = [&](std::size_t end) {
        if (end <= run_start) return;
        // Whole runs are mapped, not single characters, because some mappings depend on
        // neighbours, such as the Greek final sigma.
        auto piece = icu::UnicodeString::fromUTF8(
            icu::StringPiece(text.data() + run_start, static_cast<std::int32_t>(end - run_start)));
        piece.toLower(icu::Locale::getRoot());
        piece.toUTF8String(out);
    };
    while (i < text.size()) {
        std::size_t at = i;
        UChar32 c = next_char(text, i);
        if (c < 0) {
            flush(at);
            out.append(text.substr(at, i - at));
            run_start = i;
        }
    }
    // The last valid run has no invalid byte after it to flush it.
    flush(text.size());
    return out;
}

}  // namespace zub::words
