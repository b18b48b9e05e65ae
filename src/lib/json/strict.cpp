#include "lib/json/strict.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "lib/json/lexing.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/text.hpp"

namespace zub::json {
namespace {

constexpr std::string_view kNulByte = "NUL byte in the text";

// Builds a DOM like nlohmann's own builder, but refuses a key given twice.
template <class Json>
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        if (!put(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        const bool at_root = keys_.size() == 1 && stack_.size() == 1 && root_.is_object();
        if (at_root) top_key_ = k;
        if (!keys_.back().insert(k).second) {
            error_.message = "duplicate field `" + k + "`";
            error_.duplicate_key = k;
            error_.top_key = top_key_;
            failed_ = true;
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        return put(Json::array());
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        if (!failed_) {
            failed_ = true;
            error_.message = ex.what();
            // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line L, column C: "
            auto colon = error_.message.find(": ");
            if (colon != std::string::npos) error_.message = error_.message.substr(colon + 2);
            // A number beyond the range of a double.
            if (ex.id == 406) error_.message = "number out of range";
            error_offset_ = position == 0 ? 0 : position - 1;
            (void)last_token;
        }
        return false;
    }

    bool failed() const { return failed_; }
    std::size_t error_offset() const { return error_offset_; }
    ParseError take_error() { return std::move(error_); }
    Json take_root() { return std::move(root_); }

private:
    bool put(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            if (root_.is_structured()) stack_.push_back(&root_);
            return true;
        }
        Json* parent = stack_.back();
        Json* slot;
        if (parent->is_object()) {
            slot = &(*parent)[pending_key_];
            *slot = std::move(v);
        } else {
            parent->push_back(std::move(v));
            slot = &parent->back();
        }
        if (slot->is_structured()) stack_.push_back(slot);
        return true;
    }
    bool fail(std::string message) {
        failed_ = true;
        error_.message = std::move(message);
        return false;
    }

    Json root_;
    std::vector<Json*> stack_;
    std::vector<std::set<string_t>> keys_;
    string_t pending_key_;
    std::string top_key_;
    ParseError error_;
    std::size_t error_offset_ = 0;
    bool failed_ = false;
};

// Line and column (1-based) of the byte offset where reading stopped.
void position_of(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
    line = 1;
    column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

// The common case read in one pass without nlohmann's lexer: a value this reader accepts is
// exactly what the SAX reader above would build (same number types, same strings). Anything it
// does not take (an error of any kind, a byte-order mark, a number that under- or overflows) it
// hands back, and the SAX reader reads the text again for the value or the error it reports, so
// errors keep their messages and positions.
template <class Json>
class FastReader {
public:
    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(Json& out) {
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    using string_t = typename Json::string_t;

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                string_t s;
                if (!string(s)) return false;
                out = Json(std::move(s));
                return true;
            }
            case 't':
                out = Json(true);
                return literal("true");
            case 'f':
                out = Json(false);
                return literal("false");
            case 'n':
                out = Json(nullptr);
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = Json::object();
        auto& members = out.template get_ref<typename Json::object_t&>();
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            string_t key;
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            auto [slot, inserted] = members.emplace(std::move(key), Json());
            if (!inserted) return false;  // a key given twice: the SAX reader tells where
            if (!value(slot->second, depth + 1)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            return true;
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = Json::array();
        auto& items = out.template get_ref<typename Json::array_t&>();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            items.emplace_back();
            if (!value(items.back(), depth + 1)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    // The JSON number grammar; integers as nlohmann reads them (signed when negative, unsigned
    // otherwise, a double beyond either range), the rest as correctly rounded doubles.
    bool number(Json& out) {
        const char* start = p_;
        bool integral = false;
        if (!lexing::number_token(p_, end_, integral)) return false;
        const char* q = p_;
        if (integral) {
            if (*start == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc() && r.ptr == q) {
                    out = Json(static_cast<typename Json::number_integer_t>(v));
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, q, v);
                if (r.ec == std::errc() && r.ptr == q) {
                    out = Json(static_cast<typename Json::number_unsigned_t>(v));
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(start, q, d);
        if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
        out = Json(static_cast<typename Json::number_float_t>(d));
        return true;
    }

    // The string at p_ (on its opening quote): escapes decoded, UTF-8 checked, no raw control
    // characters.
    bool string(string_t& s) {
        ++p_;
        return lexing::string_body(p_, end_, s);
    }

    const char* p_;
    const char* end_;
};

template <class Json>
std::expected<Json, ParseError> parse_with(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so whatever follows one would
    // go unread: a raw NUL is never valid JSON anyway (only "\u0000" is), so refuse it first.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        ParseError err;
        err.message = std::string(kNulByte);
        position_of(text, nul, err.line, err.column);
        return std::unexpected(std::move(err));
    }
    {
        Json fast;
        if (FastReader<Json>(text).read(fast)) return fast;
    }
    StrictBuilder<Json> builder;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        ParseError err;
        err.message = excerpt(e.what());
        return std::unexpected(std::move(err));
    }
    if (!ok || builder.failed()) {
        ParseError err = builder.take_error();
        if (err.line == 0 && !err.duplicate_key.empty()) {
            // Locate the second occurrence of the key for the position.
            std::string quoted = "\"" + err.duplicate_key + "\"";
            auto first = text.find(quoted);
            auto second = first == std::string_view::npos ? first : text.find(quoted, first + 1);
            position_of(text, second == std::string_view::npos ? text.size() : second + quoted.size(), err.line,
                        err.column);
        }
        if (err.line == 0) position_of(text, builder.error_offset(), err.line, err.column);
        if (err.message.empty()) err.message = "invalid JSON";
        // The reader's text quotes what it read last, which can be the whole body: keep a piece.
        err.message = excerpt(err.message);
        return std::unexpected(std::move(err));
    }
    return builder.take_root();
}

}  // namespace

std::expected<json, ParseError> parse_strict(std::string_view text) {
    return parse_with<json>(text);
}

std::expected<ordered_json, ParseError> parse_strict_ordered(std::string_view text) {
    return parse_with<ordered_json>(text);
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

json parse_lenient(std::string_view text) {
    // nlohmann's own parser keeps no recursion limit: the depth is checked on the text first.
    if (nests_deeper_than(text, kMaxDepth) || text.find('\0') != std::string_view::npos) {
        return json(json::value_t::discarded);  // a NUL would end nlohmann's input early
    }
    return json::parse(text.begin(), text.end(), nullptr, false);
}

std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + compact(value) + "`";
        case json::value_t::string: {
            // An error text quotes at most a piece of the value.
            const auto& text = value.get_ref<const std::string&>();
            if (text.size() <= kExcerptBytes) return "string " + compact(value);
            return "string " + compact(json(excerpt(text)));
        }
        case json::value_t::object:
            return "map";
        case json::value_t::array:
            return "sequence";
        default:
            return "value";
    }
}

namespace {

// Marks a binary value as JSON text written beforehand ("zubj"); no reader makes binary values.
constexpr std::uint64_t kPrewrittenSubtype = 0x7a75626a;

template <class Json>
bool prewritten_value(const Json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kPrewrittenSubtype;
}

// nlohmann's compact text, written without its serializer's per-byte output calls: the same
// escapes (see append_string) and the same integers. A value whose text depends on more of
// nlohmann's own rules (a floating-point number, binary or discarded values) is written by
// nlohmann itself, so the text stays byte for byte what `dump` writes. A prewritten value goes
// out as its text stands.
template <class Json>
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null:
                out_ += "null";
                return;
            case Json::value_t::boolean:
                out_ += v.template get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                integer(v.template get<typename Json::number_integer_t>());
                return;
            case Json::value_t::number_unsigned:
                integer(v.template get<typename Json::number_unsigned_t>());
                return;
            case Json::value_t::string:
                append_string(out_, v.template get_ref<const typename Json::string_t&>());
                return;
            case Json::value_t::array: {
                out_.push_back('[');
                bool first = true;
                for (const auto& item : v.template get_ref<const typename Json::array_t&>()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    value(item);
                }
                out_.push_back(']');
                return;
            }
            case Json::value_t::object: {
                out_.push_back('{');
                bool first = true;
                for (const auto& [key, item] : v.template get_ref<const typename Json::object_t&>()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    append_string(out_, key);
                    out_.push_back(':');
                    value(item);
                }
                out_.push_back('}');
                return;
            }
            case Json::value_t::binary:
                if (prewritten_value(v)) {
                    const auto& bytes = v.get_binary();
                    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                    return;
                }
                [[fallthrough]];
            default:
                out_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
        }
    }

private:
    template <class Int>
    void integer(Int n) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out_.append(digits, end);
    }

    std::string& out_;
};

template <class Json>
std::string compact_text(const Json& value) {
    std::string out;
    CompactWriter<Json>(out).value(value);
    return out;
}

}  // namespace

std::string compact(const json& value) {
    return compact_text(value);
}
std::string compact(const ordered_json& value) {
    return compact_text(value);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t mark = out.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    const char* const end = s.data() + s.size();
    for (std::size_t i = 0;;) {
        i = static_cast<std::size_t>(lexing::detail::plain_run(s.data() + i, end) - s.data());
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = lexing::utf8_length(s.data() + i, end);
            if (length == 0) {
                // Not UTF-8: nlohmann's replacement decides the text.
                out.resize(mark);
                out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        out.append(s, run, i - run);
        run = ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
        }
    }
    out.append(s, run, s.size() - run);
    out.push_back('"');
}

void append_integer(std::string& out, std::int64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

ordered_json prewritten(std::string text) {
    // Copied as one block: built from the text's iterators, the bytes would be converted one by one.
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    ordered_json::binary_t::container_type bytes(first, first + text.size());
    return ordered_json::binary(std::move(bytes), kPrewrittenSubtype);
}

bool is_prewritten(const ordered_json& value) {
    return prewritten_value(value);
}

ordered_json expand_prewritten(ordered_json value) {
    if (!prewritten_value(value)) return value;
    const auto& bytes = value.get_binary();
    return ordered_json::parse(bytes.begin(), bytes.end());
}

}  // namespace zub::json
