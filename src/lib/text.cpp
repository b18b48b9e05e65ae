#include "lib/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace zub {
namespace {

// Length of the UTF-8 sequence that starts at text[i]; 1 for a byte that starts none
// (stray continuation bytes and truncated sequences count as one character each).
std::size_t sequence_length(std::string_view text, std::size_t i) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0 && lead <= 0xF4)
        len = 4;
    else if (lead >= 0xE0)
        len = lead <= 0xEF ? 3 : 1;
    else if (lead >= 0xC2)
        len = 2;
    if (i + len > text.size()) return 1;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return len;
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) i += sequence_length(text, i);
    return std::string(text.substr(0, i));
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += sequence_length(text, i);
    return count;
}

}  // namespace zub

namespace zub {
namespace {

// The 29 code points U+00E0..U+00FC: which of them fold (bit set) and the letter each becomes.
constexpr std::uint32_t kFoldFirst = 0xE0;
constexpr std::uint32_t kFoldLast = 0xFC;
constexpr std::uint32_t kFoldMask = 0x1E7EFF9Fu;  // bits 0-4, 7-15, 17-22, 25-28
constexpr std::string_view kFoldLetters = "aaaaa??ceeeeiiii?nooooo??uuuu";
static_assert(kFoldLetters.size() == kFoldLast - kFoldFirst + 1);

// True when `text` holds no byte that could start a character NFC might change: plain ASCII.
bool is_nfc_ascii_fast(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string to_nfc(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii || text.size() > static_cast<std::size_t>(INT32_MAX) || !is_utf8(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // Most stored text is already composed; the check is much cheaper than a normalisation.
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

std::string fold_accents(std::string_view text) {
    // Decomposed letters ("a" + U+0303) are composed first, so that they fold like the
    // precomposed ones.
    std::string composed;
    if (!is_nfc_ascii_fast(text)) {
        composed = to_nfc(text);
        text = composed;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // U+00E0..U+00FC are the two-byte sequences C3 A0..C3 BC.
        if (b == 0xC3 && i + 1 < text.size()) {
            std::uint32_t cp = 0xC0u + (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            auto second = static_cast<unsigned char>(text[i + 1]);
            if ((second & 0xC0) == 0x80 && cp >= kFoldFirst && cp <= kFoldLast &&
                ((kFoldMask >> (cp - kFoldFirst)) & 1u) != 0) {
                out.push_back(kFoldLetters[cp - kFoldFirst]);
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::optional<std::string> to_lower_unicode(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_len = 0;
    u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    status = U_ZERO_ERROR;
    std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
    u_strFromUTF8(wide.data(), wide_len, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;

    // Full lower-casing can grow the text (e.g. İ gives i + combining dot); retry with the size
    // ICU asks for.
    std::u16string lower(wide.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                 static_cast<int32_t>(wide.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        lower.resize(static_cast<std::size_t>(n));
        break;
    }
    status = U_ZERO_ERROR;
    int32_t out_len = 0;
    u_strToUTF8(nullptr, 0, &out_len, lower.data(), static_cast<int32_t>(lower.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(out_len), '\0');
    u_strToUTF8(out.data(), out_len, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

}  // namespace zub

namespace zub {
namespace {

// Decodes the code point at text[i] and advances i; a byte that starts no valid sequence gives
// -1 and advances past the maximal invalid subpart (the Unicode "substitution of maximal
// subparts" rule that lossy decoders follow).
std::int32_t decode_or_invalid(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t need = 0;
    std::int32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return -1;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 0; n < need; ++n, ++k) {
        if (k >= text.size()) {
            i = k;
            return -1;
        }
        unsigned char b = byte(k);
        unsigned char min = n == 0 ? lo : 0x80, max = n == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            i = k;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t start = i;
        if (decode_or_invalid(bytes, i) < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Eight ASCII bytes at a time: text is mostly ASCII.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (decode_or_invalid(bytes, i) < 0) return false;
    }
    return true;
}

std::string excerpt(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() <= max_bytes) return utf8_lossy(bytes);
    std::size_t cut = max_bytes;
    // Back off over continuation bytes so a character is never split.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80 && max_bytes - cut < 3) --cut;
    return utf8_lossy(bytes.substr(0, cut)) + "\u2026";
}

}  // namespace zub
