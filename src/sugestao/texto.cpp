/*
 * Brings titles, names and addresses to comparable forms and measures how alike two titles are.
 * Title text is composed, lower-cased, stripped of Latin accents and split by `normalizar_texto`;
 * `palavras_do_texto` turns that into a sorted set of words, the form that the counting and
 * similarity functions depend on. Addresses take a separate path that only trims and lower-cases,
 * so their punctuation and accents survive. All functions are free of shared state.
 */
#include "sugestao/texto.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::sugestao {
namespace {

// Stop words, compared after normalisation ("reunião" is "reuniao").
constexpr std::array<std::string_view, 31> kStopWords = {
    "de",  "da", "do",  "das",  "dos",     "e",       "a",    "o",     "as",   "os",  "em",
    "no",  "na", "nos", "nas",  "para",    "pra",     "com",  "por",   "um",   "uma", "the",
    "and", "of", "to",  "with", "reuniao", "meeting", "call", "teams", "sobre"};

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// The accented lower-case letters of Latin-1 that fold to an ASCII letter; 0 for the others.
char folded_latin1(char32_t c) {
    if (c >= 0xE0 && c <= 0xE4) return 'a';
    if (c == 0xE7) return 'c';
    if (c >= 0xE8 && c <= 0xEB) return 'e';
    if (c >= 0xEC && c <= 0xEF) return 'i';
    if (c == 0xF1) return 'n';
    if (c >= 0xF2 && c <= 0xF6) return 'o';
    if (c >= 0xF9 && c <= 0xFC) return 'u';
    return 0;
}

// Alphabetic covers the letters of every script; the three number categories add digits and signs
// such as "²" and "½".
bool is_letter_or_number(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The full lower-case form of one character (one or more characters). Latin-1 is mapped here,
// the rest by ICU's root locale.
template <class Emit>
void lower_case(char32_t c, Emit&& emit) {
    if (c < 0x100) {
        // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case. In
        // the rest of the range the small letter is 0x20 higher: "É" 0xC9 gives "é" 0xE9.
        const bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
        emit(upper ? c + 0x20 : c);
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // A character that ICU cannot map is passed on as it is, so normalisation still completes.
    if (U_FAILURE(status)) {
        emit(c);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 one;
        U16_NEXT(lowered, i, length, one);
        emit(static_cast<char32_t>(one));
    }
}

bool only_ascii_digits(std::string_view word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string normalizar_texto(std::string_view text) {
    // Composed first, so that a letter written with a combining accent folds like its
    // precomposed form.
    std::string composed;
    if (has_non_ascii(text)) {
        // `composed` is declared outside this block because `text` becomes a view into it and is
        // read until the end.
        composed = to_nfc(text);
        text = composed;
    }
    std::string out;
    out.reserve(text.size());
    bool separated = false;
    // Takes one lower-cased character, folds it and either appends it or notes a separator. The
    // space is written only when the next kept character arrives, so a run of separators gives one
    // space and none is left at either end: "Ação – V2" becomes "acao v2".
    auto keep = [&](char32_t c) {
        if (char folded = c < 0x100 ? folded_latin1(c) : 0) c = static_cast<char32_t>(folded);
        const bool kept = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) : is_letter_or_number(c);
        if (!kept) {
            separated = true;
            return;
        }
        if (separated && !out.empty()) out += ' ';
        separated = false;
        append_utf8(out, c);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            keep(byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte);
            continue;
        }
        // One character may lower to several, and each goes through `keep`. The index moves on
        // inside `next_code_point`; the loop has no other step for non-ASCII text.
        lower_case(next_code_point(text, i), keep);
    }
    return out;
}

Palavras palavras_do_texto(std::string_view text) {
    const std::string normal = normalizar_texto(text);
    Palavras words;
    std::string_view rest = normal;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Length is counted in characters, so a single two-byte letter is still too short. "2024"
        // is dropped as all digits, while "3d" stays.
        if (count_chars(word) < 2 || is_stop_word(word) || only_ascii_digits(word)) continue;
        words.emplace_back(word);
    }
    // Sorting puts equal words side by side for `unique`, and `words_in_common` needs both the
    // order and the absence of repeats.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

std::size_t words_in_common(const Palavras& a, const Palavras& b) {
    std::size_t common = 0;
    auto i = a.begin();
    auto j = b.begin();
    // Walks both sorted lists once, moving past the smaller word each time. An unsorted list would
    // make it step over matches.
    while (i != a.end() && j != b.end()) {
        const int order = i->compare(*j);
        if (order == 0) {
            ++common;
            ++i;
            ++j;
        } else if (order < 0) {
            ++i;
        } else {
            ++j;
        }
    }
    return common;
}

double semelhanca_de_palavras(const Palavras& a, const Palavras& b) {
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t both = words_in_common(a, b);
    // Shared words are counted in both sizes, so they are taken off once. {"api", "vendas"} and
    // {"loja", "vendas"} share 1 word, giving 1 / (2 + 2 - 1), or one third. The early return also
    // keeps the divisor above zero.
    return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

std::string normalized_email(std::string_view address) {
    const std::string_view trimmed = trim_white_space(address);
    // If Unicode lower-casing fails, the trimmed address is returned with its case unchanged.
    if (has_non_ascii(trimmed)) return to_lower_unicode(trimmed).value_or(std::string(trimmed));
    std::string out(trimmed);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

std::optional<std::string> dominio_do_email(std::string_view address) {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string domain = normalized_email(address.substr(at + 1));
    // A host name without a dot, such as "localhost", gives no domain, and neither does an address
    // that ends in "@".
    if (domain.find('.') == std::string::npos) return std::nullopt;
    return domain;
}

std::string without_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough, as 0x20 never occurs inside a longer UTF-8 character.
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

}  // namespace zub::sugestao
