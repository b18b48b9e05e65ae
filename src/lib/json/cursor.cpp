#include "lib/json/cursor.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "lib/json/lexing.hpp"
#include "lib/json/strict.hpp"

namespace zub::json {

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
    start = p_;
    if (!lexing::number_token(p_, end_, integral)) return false;
    stop = p_;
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

bool Cursor::string(std::string& s) {
    return take('"') && lexing::string_body(p_, end_, s);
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
