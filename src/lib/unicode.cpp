/*
 * Finds, trims and collapses white space directly in UTF-8 text. The work rests on
 * next_code_point, which decodes one character and moves the index, and on is_white_space, which
 * judges the result. leading_space scans forwards with this pair and serves the trimming, the
 * blank test and the word search. Trimmed text and first words are views into the caller's buffer,
 * which must outlive them.
 */
#include "lib/unicode.hpp"

#include <unicode/uchar.h>

namespace zub {

// Needs i < text.size(). Each path moves i by at least one byte, so the loops built on it end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh: C3 41 gives U+FFFD, then "A".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // Outside these ranges no code point has the property; ask ICU only inside them.
    bool candidate = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x3000);
    return candidate && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

namespace {
// Length in bytes of white space at the start of `text`.
std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A trial index: i follows it only past white space, so i ends at the start of the first
        // other character.
        std::size_t next = i;
        if (!is_white_space(next_code_point(text, next))) break;
        i = next;
    }
    return i;
}
}  // namespace

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(leading_space(text));
    // Step back one character at a time while it is white space.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Backs up over at most three continuation bytes, the most a character has: for E3 80 80
        // (U+3000) start moves back two bytes to E3.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t i = start;
        char32_t c = next_code_point(text, i);
        if (i != text.size()) {
            // Not one well-formed character up to the end: an invalid byte, never white space.
            break;
        }
        if (!is_white_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool is_blank(std::string_view text) {
    return leading_space(text) == text.size();
}

std::string_view first_word(std::string_view text) {
    text.remove_prefix(leading_space(text));
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (is_white_space(next_code_point(text, next))) break;
        i = next;
    }
    return text.substr(0, i);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy a run of plain ASCII non-space bytes at once.
        std::size_t run = i;
        while (run < text.size()) {
            auto b = static_cast<unsigned char>(text[run]);
            if (b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
            ++run;
        }
        if (run > i) {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        std::size_t start = i;
        char32_t c = next_code_point(text, i);
        if (is_white_space(c)) {
            // The blank is owed, not written: it comes out only before further text, so a trailing
            // run adds nothing, and a run met while the output is empty is dropped.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace zub
