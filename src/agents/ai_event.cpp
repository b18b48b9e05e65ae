#include "agents/ai_event.hpp"

#include <charconv>

#include "lib/json/strict.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::agents {
namespace {

using nlohmann::json;

// The first line that begins with "data:", without its "\r"; none when there is none.
std::optional<std::string_view> first_data_line(std::string_view text) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) return line.substr(5);
    }
    return std::nullopt;
}

std::string text_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// The event of a parsed data line.
std::optional<AiEvent> event_from_json(json object) {
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto type_it = object.find("type");
    if (type_it == object.end() || !type_it->is_string()) return std::nullopt;
    const std::string type = type_it->get<std::string>();

    if (type == "status") {
        auto phase = object.find("phase");
        if (phase == object.end() || !phase->is_string()) return std::nullopt;
        return AiStatus{phase->get<std::string>()};
    }
    if (type == "delta") {
        std::string text = text_or_empty(object, "text");
        if (text.empty()) return std::nullopt;
        return AiDelta{std::move(text)};
    }
    if (type == "done") return AiDone{text_or_empty(object, "text")};
    if (type == "error") {
        auto code = object.find("code");
        if (code != object.end() && code->is_string()) return AiErrorEvent{code->get<std::string>()};
        return AiErrorEvent{"ai_failed"};
    }
    if (type == "usage") {
        auto cost = object.find("costUsd");
        return AiUsage{cost != object.end() && cost->is_number() ? cost->get<double>() : 0.0};
    }
    if (type == "tool_draft") {
        auto index = object.find("index");
        std::uint64_t value = index != object.end() && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
        return AiToolDraft{value, text_or_empty(object, "name"), text_or_empty(object, "delta")};
    }
    if (type == "client_tools") return AiClientTools{std::move(object)};
    return std::nullopt;
}

// ---- The quick reader ----
//
// Nearly every event is a small flat object such as {"type":"delta","text":"..."}, and building
// a whole JSON tree for each one costs more than the rest of the stream's decoding. The quick
// reader walks such an object once (the caller has checked that it is UTF-8), checking it as
// strictly as the full parser does, and notes where the members an event reads lie. Whatever
// falls outside that shape (nested values, exponents, integers of more than 18 digits, keys with
// escapes, anything malformed) makes it give up, and the full parser reads the text instead. So
// the quick reader only answers for text that the full parser reads the same way, and every
// refusal comes from the full parser.

enum class Kind : std::uint8_t { absent, text, whole, negative, fraction, other };

struct Member {
    Kind kind = Kind::absent;
    std::string_view raw;  // a text's bytes between its quotes, or a number as written
    bool escaped = false;  // the text holds backslash escapes
};

struct EventMembers {
    Member type, phase, text, code, cost_usd, index, name, delta;

    Member* slot(std::string_view key) {
        if (key == "type") return &type;
        if (key == "text") return &text;
        if (key == "phase") return &phase;
        if (key == "code") return &code;
        if (key == "costUsd") return &cost_usd;
        if (key == "index") return &index;
        if (key == "name") return &name;
        if (key == "delta") return &delta;
        return nullptr;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The UTF-16 unit of four hex digits; none when they are not four hex digits.
std::optional<char32_t> hex_unit(std::string_view digits) {
    if (digits.size() < 4) return std::nullopt;
    char32_t unit = 0;
    for (char c : digits.substr(0, 4)) {
        unit <<= 4;
        if (is_digit(c))
            unit |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            unit |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            unit |= static_cast<char32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return unit;
}

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text a string's raw bytes stand for; its escapes were checked while it was read.
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t backslash = std::min(raw.find('\\', i), raw.size());
        out.append(raw.substr(i, backslash - i));
        i = backslash;
        if (i == raw.size()) break;
        char escape = raw[i + 1];
        i += 2;
        switch (escape) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t cp = *hex_unit(raw.substr(i));
                i += 4;
                if (is_high_surrogate(cp)) {
                    char32_t low = *hex_unit(raw.substr(i + 2));  // past the "\u" of the pair's second half
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                out += escape;
                break;  // '"', '\\' or '/'
        }
    }
    return out;
}

class QuickReader {
public:
    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    /// Reads one flat object and nothing after it but blanks; false leaves the text to the full
    /// parser.
    bool read_object(EventMembers& members) {
        skip_blanks();
        if (!eat('{')) return false;
        skip_blanks();
        if (!eat('}')) {
            for (;;) {
                std::string_view key;
                bool escaped = false;
                if (!eat('"') || !read_text(key, escaped) || escaped) return false;
                skip_blanks();
                if (!eat(':')) return false;
                skip_blanks();
                Member value;
                if (!read_value(value)) return false;
                // A key given twice counts with its last value, as in the full parser.
                if (Member* slot = members.slot(key)) *slot = value;
                skip_blanks();
                if (eat(',')) {
                    skip_blanks();
                    continue;
                }
                if (eat('}')) break;
                return false;
            }
        }
        skip_blanks();
        return p_ == end_;
    }

private:
    bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool read_value(Member& value) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
                ++p_;
                value.kind = Kind::text;
                return read_text(value.raw, value.escaped);
            case 't':
                value.kind = Kind::other;
                return read_word("true");
            case 'f':
                value.kind = Kind::other;
                return read_word("false");
            case 'n':
                value.kind = Kind::other;
                return read_word("null");
            default:
                return read_number(value);
        }
    }

    bool read_word(std::string_view word) {
        if (std::string_view(p_, end_).substr(0, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // From just past the opening quote to just past the closing one. The text holds no control
    // character, and a \u escape names a character (a surrogate only as one half of a pair).
    // The caller has checked that the whole text is UTF-8.
    bool read_text(std::string_view& raw, bool& escaped) {
        const char* start = p_;
        while (p_ != end_) {
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                raw = std::string_view(start, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!skip_escape()) return false;
                continue;
            }
            if (c < 0x20) return false;
            ++p_;
        }
        return false;
    }

    bool skip_escape() {
        ++p_;  // the backslash
        if (p_ == end_) return false;
        char escape = *p_++;
        if (escape != 'u') return std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos;
        auto unit = read_hex_unit();
        if (!unit || is_low_surrogate(*unit)) return false;
        if (!is_high_surrogate(*unit)) return true;
        if (!eat('\\') || !eat('u')) return false;
        auto low = read_hex_unit();
        return low && is_low_surrogate(*low);
    }

    std::optional<char32_t> read_hex_unit() {
        auto unit = hex_unit(std::string_view(p_, end_));
        if (unit) p_ += 4;
        return unit;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 18 whole digits, which no 64-bit integer or
    // double reading can overflow; exponents and longer numbers are left to the full parser.
    bool read_number(Member& value) {
        const char* start = p_;
        const bool negative = eat('-');
        const char* whole = p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0')
            ++p_;
        else
            while (p_ != end_ && is_digit(*p_)) ++p_;
        if (p_ - whole > 18) return false;
        bool fraction = false;
        if (eat('.')) {
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            fraction = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        value.raw = std::string_view(start, p_);
        value.kind = fraction ? Kind::fraction : negative ? Kind::negative : Kind::whole;
        return true;
    }

    const char* p_;
    const char* end_;
};

std::string text_of(const Member& member) {
    return member.escaped ? unescape(member.raw) : std::string(member.raw);
}

std::string text_or_empty(const Member& member) {
    return member.kind == Kind::text ? text_of(member) : std::string();
}

// A number as the full parser converts it: whole numbers exactly, then to double.
double number_of(const Member& member) {
    const char* first = member.raw.data();
    const char* last = first + member.raw.size();
    if (member.kind == Kind::whole) {
        std::uint64_t value = 0;
        std::from_chars(first, last, value);
        return static_cast<double>(value);
    }
    if (member.kind == Kind::negative) {
        std::int64_t value = 0;
        std::from_chars(first, last, value);
        return static_cast<double>(value);
    }
    double value = 0.0;
    std::from_chars(first, last, value);
    return value;
}

// The event of a quickly read object whose type is a text without escapes, other than
// "client_tools" (which carries the whole object).
std::optional<AiEvent> event_from_members(const EventMembers& members) {
    const std::string_view type = members.type.raw;
    if (type == "status") {
        if (members.phase.kind != Kind::text) return std::nullopt;
        return AiStatus{text_of(members.phase)};
    }
    if (type == "delta") {
        std::string text = text_or_empty(members.text);
        if (text.empty()) return std::nullopt;
        return AiDelta{std::move(text)};
    }
    if (type == "done") return AiDone{text_or_empty(members.text)};
    if (type == "error") {
        if (members.code.kind == Kind::text) return AiErrorEvent{text_of(members.code)};
        return AiErrorEvent{"ai_failed"};
    }
    if (type == "usage") {
        const Kind kind = members.cost_usd.kind;
        bool number = kind == Kind::whole || kind == Kind::negative || kind == Kind::fraction;
        return AiUsage{number ? number_of(members.cost_usd) : 0.0};
    }
    if (type == "tool_draft") {
        std::uint64_t index = 0;
        if (members.index.kind == Kind::whole)
            std::from_chars(members.index.raw.data(), members.index.raw.data() + members.index.raw.size(), index);
        return AiToolDraft{index, text_or_empty(members.name), text_or_empty(members.delta)};
    }
    return std::nullopt;
}

// The event of a data line's payload (already trimmed), which must be UTF-8.
std::optional<AiEvent> event_of_payload(std::string_view payload) {
    EventMembers members;
    if (QuickReader(payload).read_object(members)) {
        if (members.type.kind != Kind::text) return std::nullopt;
        if (!members.type.escaped && members.type.raw != "client_tools") return event_from_members(members);
    }
    return event_from_json(zub::json::parse_lenient(payload));
}

}  // namespace

std::optional<AiEvent> parse_ai_event(std::string_view event_text) {
    auto data = first_data_line(event_text);
    if (!data) return std::nullopt;
    std::string_view payload = trim_white_space(*data);
    // Text that is not UTF-8 is never JSON; the full parser says so.
    if (!is_utf8(payload)) return event_from_json(zub::json::parse_lenient(payload));
    return event_of_payload(payload);
}

std::optional<AiEvent> parse_ai_event_bytes(std::string_view event_bytes) {
    // Replacing bad bytes never adds, removes or moves an ASCII byte, so the data line is found
    // in the bytes as in their text, and only that line needs converting.
    auto data = first_data_line(event_bytes);
    if (!data) return std::nullopt;
    if (is_utf8(*data)) return event_of_payload(trim_white_space(*data));
    const std::string text = utf8_lossy(*data);
    return event_of_payload(trim_white_space(text));
}

std::string collect_split_chars(std::string& buffer, std::size_t n) {
    n = std::min(n, buffer.size());
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    return head;
}

nlohmann::json with_meeting_context(const nlohmann::json& body, std::string_view meeting_id,
                                    std::optional<std::string> live_meeting_id) {
    json copy = body;
    if (!copy.is_object()) return copy;
    copy["meetingId"] = std::string(meeting_id);
    if (live_meeting_id) copy["liveMeetingId"] = std::move(*live_meeting_id);
    return copy;
}

}  // namespace zub::agents
