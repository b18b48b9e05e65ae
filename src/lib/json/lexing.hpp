#pragma once
// The lexing the strict reader's one-pass reader and json::Cursor share: strings (escapes
// decoded, UTF-8 checked, no raw control characters), the number grammar, and one well-formed
// UTF-8 sequence. Each step answers false for anything the strict reader refuses; `p` moves only
// forward, over what was read. For src/lib/json's own readers and writers only.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zub::json::lexing {

// The length of one well-formed multi-byte UTF-8 sequence at `p` (its lead byte is not ASCII),
// or 0 for anything the Unicode table of well-formed sequences refuses.
inline std::size_t utf8_length(const char* p, const char* end) {
    const auto lead = static_cast<unsigned char>(*p);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= need) return 0;
    for (std::size_t n = 1; n <= need; ++n) {
        const auto b = static_cast<unsigned char>(p[n]);
        if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) return 0;
    }
    return need + 1;
}

inline bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The JSON number grammar at `p`: moves `p` past the token; `integral` when it has neither a
// fraction nor an exponent. On false `p` is where the token stopped being a number.
inline bool number_token(const char*& p, const char* end, bool& integral) {
    const char* q = p;
    if (q != end && *q == '-') ++q;
    if (q == end || !digit(*q)) return false;
    if (*q == '0') {
        ++q;
    } else {
        while (q != end && digit(*q)) ++q;
    }
    integral = true;
    if (q != end && *q == '.') {
        integral = false;
        ++q;
        if (q == end || !digit(*q)) return false;
        while (q != end && digit(*q)) ++q;
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
        integral = false;
        ++q;
        if (q != end && (*q == '+' || *q == '-')) ++q;
        if (q == end || !digit(*q)) return false;
        while (q != end && digit(*q)) ++q;
    }
    p = q;
    return true;
}

namespace detail {

inline int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool code_unit(const char*& p, const char* end, std::uint32_t& unit) {
    if (end - p < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex(p[i]);
        if (h < 0) return false;
        unit = (unit << 4) | static_cast<std::uint32_t>(h);
    }
    p += 4;
    return true;
}

inline void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The escape after a backslash at `p`, decoded onto `s`; a surrogate only as a well-formed pair.
inline bool escape(const char*& p, const char* end, std::string& s) {
    if (p == end) return false;
    const char c = *p++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            s.push_back(c);
            return true;
        case 'b':
            s.push_back('\b');
            return true;
        case 'f':
            s.push_back('\f');
            return true;
        case 'n':
            s.push_back('\n');
            return true;
        case 'r':
            s.push_back('\r');
            return true;
        case 't':
            s.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    std::uint32_t unit = 0;
    if (!code_unit(p, end, unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        if (!code_unit(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(s, unit);
    return true;
}

// Past the bytes from `p` that a string takes as they stand (printable ASCII other than the
// quote and the backslash), eight at a time: most of a string's text is such a run. In each
// word, a byte below 0x20, a quote, a backslash (a zero byte after the xor) or a byte from 0x80
// sets its high bit; a borrow can only mark bytes above the first one that stops the run, so the
// lowest mark (the lowest address, little-endian) is that byte.
inline const char* plain_run(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            const std::uint64_t quote = x ^ (ones * '"');
            const std::uint64_t backslash = x ^ (ones * '\\');
            const std::uint64_t stops =
                (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) & highs;
            if (stops != 0) return p + (std::countr_zero(stops) >> 3);
            p += 8;
        }
    }
    while (p != end) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return p;
        ++p;
    }
    return p;
}

}  // namespace detail

// A string's text from just after its opening quote to its closing quote (taken) into `s`
// (replaced).
inline bool string_body(const char*& p, const char* end, std::string& s) {
    s.clear();
    const char* run = p;  // the bytes not yet copied, taken as they stand
    for (;;) {
        if (p == end) return false;
        const auto b = static_cast<unsigned char>(*p);
        if (b == '"') {
            s.append(run, p);
            ++p;
            return true;
        }
        if (b == '\\') {
            s.append(run, p);
            ++p;
            if (!detail::escape(p, end, s)) return false;
            run = p;
            continue;
        }
        if (b < 0x20) return false;
        if (b < 0x80) {
            p = detail::plain_run(p + 1, end);
            continue;
        }
        const std::size_t length = utf8_length(p, end);
        if (length == 0) return false;
        p += length;
    }
}

}  // namespace zub::json::lexing
