#include "lib/json/strict.hpp"

#include <set>
#include <vector>

#include "lib/text.hpp"

namespace zub::json {
namespace {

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

template <class Json>
std::expected<Json, ParseError> parse_with(std::string_view text) {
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
    if (nests_deeper_than(text, kMaxDepth)) return json(json::value_t::discarded);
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

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace zub::json
