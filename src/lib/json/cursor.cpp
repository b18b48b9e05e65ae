#include "lib/json/cursor.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "lib/json/strict.hpp"

namespace zub::json {
namespace {

// The length of one well-formed multi-byte UTF-8 sequence at the start of `text` (its lead byte
// is not ASCII), or 0 for anything the Unicode table of well-formed sequences refuses.
// FIXME: the strict reader's one-pass reader in strict.cpp holds the same lexing (strings,
// numbers, UTF-8); it could be built on this cursor.
std::size_t utf8_length(const char* p, const char* end) {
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

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& s, std::uint32_t cp) {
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

// Past the bytes from `p` that a string takes as they stand (printable ASCII other than the
// quote and the backslash), eight at a time: most of a string's text is such a run. In each
// word, a byte below 0x20, a quote, a backslash (a zero byte after the xor) or a byte from 0x80
// sets its high bit; a borrow can only mark bytes above the first one that stops the run, so the
// lowest mark (the lowest address, little-endian) is that byte.
const char* plain_run(const char* p, const char* end) {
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

bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void Cursor::skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

char Cursor::peek() {
    skip_space();
    return p_ == end_ ? '\0' : *p_;
}

bool Cursor::take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
}

bool Cursor::at_end() {
    skip_space();
    return p_ == end_;
}

bool Cursor::enter(char open, bool& empty) {
    if (!take(open)) return false;
    empty = take(open == '[' ? ']' : '}');
    return true;
}

bool Cursor::next(char close, bool& closed) {
    skip_space();
    closed = false;
    if (p_ == end_) return false;
    if (*p_ == ',') {
        ++p_;
        return true;
    }
    if (*p_ == close) {
        ++p_;
        closed = true;
    }
    return false;
}

bool Cursor::literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool Cursor::null() {
    return literal("null");
}

bool Cursor::boolean(bool& out) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == 't') {
        out = true;
        return literal("true");
    }
    out = false;
    return literal("false");
}

bool Cursor::key(std::string& out) {
    return string(out) && take(':');
}

// The JSON number grammar at p_; [start, stop) is the token, `integral` when it has neither a
// fraction nor an exponent.
bool Cursor::number_token(const char*& start, const char*& stop, bool& integral) {
    skip_space();
    const char* q = p_;
    start = q;
    if (q != end_ && *q == '-') ++q;
    if (q == end_ || !digit(*q)) return false;
    if (*q == '0') {
        ++q;
    } else {
        while (q != end_ && digit(*q)) ++q;
    }
    integral = true;
    if (q != end_ && *q == '.') {
        integral = false;
        ++q;
        if (q == end_ || !digit(*q)) return false;
        while (q != end_ && digit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
        integral = false;
        ++q;
        if (q != end_ && (*q == '+' || *q == '-')) ++q;
        if (q == end_ || !digit(*q)) return false;
        while (q != end_ && digit(*q)) ++q;
    }
    stop = q;
    p_ = q;
    return true;
}

// An integer as the strict reader reads it: negative ones as i64, the others as u64, and only
// those within i64 pass. Anything else is a double there, which an i64 field refuses.
bool Cursor::i64(std::int64_t& out) {
    const char* start = nullptr;
    const char* stop = nullptr;
    bool integral = false;
    if (!number_token(start, stop, integral) || !integral) return false;
    if (*start == '-') {
        auto r = std::from_chars(start, stop, out);
        return r.ec == std::errc() && r.ptr == stop;
    }
    std::uint64_t u = 0;
    auto r = std::from_chars(start, stop, u);
    if (r.ec != std::errc() || r.ptr != stop || u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
}

bool Cursor::code_unit(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex(p_[i]);
        if (h < 0) return false;
        unit = (unit << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
}

bool Cursor::escape(std::string& s) {
    if (p_ == end_) return false;
    const char c = *p_++;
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
    if (!code_unit(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(s, unit);
    return true;
}

bool Cursor::string(std::string& s) {
    if (!take('"')) return false;
    s.clear();
    const char* run = p_;  // the bytes not yet copied, taken as they stand
    for (;;) {
        if (p_ == end_) return false;
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"') {
            s.append(run, p_);
            ++p_;
            return true;
        }
        if (b == '\\') {
            s.append(run, p_);
            ++p_;
            if (!escape(s)) return false;
            run = p_;
            continue;
        }
        if (b < 0x20) return false;
        if (b < 0x80) {
            ++p_;
            p_ = plain_run(p_, end_);
            continue;
        }
        const std::size_t length = utf8_length(p_, end_);
        if (length == 0) return false;
        p_ += length;
    }
}

bool Cursor::skip(std::size_t depth) {
    switch (peek()) {
        case '"': {
            std::string ignored;
            return string(ignored);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '[': {
            if (depth >= kMaxDepth) return false;
            bool closed = false;
            if (!enter('[', closed)) return false;
            while (!closed) {
                if (!skip(depth + 1)) return false;
                if (!next(']', closed) && !closed) return false;
            }
            return true;
        }
        case '{': {
            if (depth >= kMaxDepth) return false;
            bool closed = false;
            if (!enter('{', closed)) return false;
            std::set<std::string, std::less<>> keys;
            std::string k;
            while (!closed) {
                if (!key(k) || !keys.insert(k).second) return false;
                if (!skip(depth + 1)) return false;
                if (!next('}', closed) && !closed) return false;
            }
            return true;
        }
        default: {
            const char* start = nullptr;
            const char* stop = nullptr;
            bool integral = false;
            if (!number_token(start, stop, integral)) return false;
            // The strict reader keeps integers within i64 or u64 as they are and reads every
            // other number as a double, refusing one beyond a double's range; one that underflows
            // is left to it.
            if (integral) {
                std::int64_t i = 0;
                std::uint64_t u = 0;
                if (*start == '-' ? std::from_chars(start, stop, i).ec == std::errc()
                                  : std::from_chars(start, stop, u).ec == std::errc())
                    return true;
            }
            double d = 0;
            auto r = std::from_chars(start, stop, d);
            return r.ec == std::errc() && r.ptr == stop && std::isfinite(d);
        }
    }
}

}  // namespace zub::json
