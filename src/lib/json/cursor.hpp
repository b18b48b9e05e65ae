#pragma once
// Cursor: a strict pull reader over JSON text, for readers that fill a record straight from the
// text without building a JSON tree first (the long lists of a backend's answers).
//
// It vouches, never judges: every step answers false when the text is not what the caller asked
// for, is not JSON, or is JSON it cannot read exactly as `parse_strict` would (a byte-order mark,
// a number that under- or overflows a double). A reader built on it gives up on the first false
// and reads the text the general way (`parse_strict`, then `RecordReader`), which decides and
// says why. So a cursor-based reader accepts only text that the general way accepts, with the
// same values: the same strings (escapes decoded, UTF-8 checked, no raw control characters), the
// same integers, a key given twice refused at every depth, nesting up to kMaxDepth.
//
//   json::Cursor c(text);
//   if (!c.enter('{')) return std::nullopt;
//   ... c.key(k) / c.string(s) / c.i64(n) / c.skip(depth) / c.next_member('}') ...
//   if (!c.at_end()) return std::nullopt;
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zub::json {

class Cursor {
public:
    /// Reads `text`, which must outlive the cursor.
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    /// The first byte of the next value after white space, or '\0' at the end of the text.
    char peek();
    /// Takes `c` (after white space) when it is next; false otherwise, and nothing is taken.
    bool take(char c);
    /// True when only white space is left.
    bool at_end();

    /// Opens an array or object: takes `open` ('[' or '{'). With `empty` set, also takes the
    /// matching close when the container is empty and reports it.
    bool enter(char open, bool& empty);
    /// After a member or element: true when a ',' follows (another one comes), false when the
    /// `close` byte follows (taken, `closed` set) or anything else does (`closed` unset: give up).
    bool next(char close, bool& closed);

    /// An object's key and its ':' into `out` (replaced).
    bool key(std::string& out);
    /// A string value into `out` (replaced).
    bool string(std::string& out);
    /// An integer within i64 (no fraction, no exponent).
    bool i64(std::int64_t& out);
    /// true or false.
    bool boolean(bool& out);
    /// Takes a null when one is next; false (nothing taken) otherwise.
    bool null();
    /// Any one value, checked as `parse_strict` checks it; `depth` is the number of arrays and
    /// objects that hold it.
    bool skip(std::size_t depth);

private:
    void skip_space();
    bool literal(std::string_view word);
    bool number_token(const char*& start, const char*& stop, bool& integral);

    const char* p_;
    const char* end_;
};

}  // namespace zub::json
