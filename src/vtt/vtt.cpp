#include "vtt/vtt.hpp"

#include <charconv>
#include <limits>

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::vtt {
namespace {

constexpr std::int64_t kMergeGapMs = 2000;
constexpr std::size_t kMaxItemChars = 699;

struct Cue {
    std::string text;
    std::optional<std::string> base;
    std::optional<std::string> speaker;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// A decimal integer with an optional sign; none for anything else or on overflow.
std::optional<std::int64_t> read_integer(std::string_view piece) {
    piece = trim_white_space(piece);
    if (piece.empty()) return std::nullopt;
    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> checked_mul_add(std::int64_t a, std::int64_t mul, std::int64_t add) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(a, mul, &product) || __builtin_add_overflow(product, add, &sum)) return std::nullopt;
    return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The identifier's base: the part before a last "-" that is followed only by ASCII digits.
std::string identifier_base(std::string_view identifier) {
    identifier = trim_white_space(identifier);
    auto dash = identifier.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == identifier.size()) return std::string(identifier);
    for (char c : identifier.substr(dash + 1))
        if (c < '0' || c > '9') return std::string(identifier);
    return std::string(identifier.substr(0, dash));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

void decode_entities(std::string& text) {
    if (text.find('&') == std::string::npos) return;
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&nbsp;", " ");
    replace_all(text, "&lrm;", "");
    replace_all(text, "&rlm;", "");
    replace_all(text, "&amp;", "&");
}

// Removes the tags of one cue line; the first voice tag that names someone sets `speaker`.
std::string visible_text(std::string_view line, std::optional<std::string>& speaker) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        auto open = line.find('<', i);
        if (open == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, open - i));
        i = open;
        auto close = line.find('>', i + 1);
        if (close == std::string_view::npos) break;  // an unclosed tag drops the rest of the line
        std::string_view tag = line.substr(i + 1, close - i - 1);
        i = close + 1;
        if (speaker || tag.size() < 2 || tag[0] != 'v' || (tag[1] != ' ' && tag[1] != '.')) continue;
        auto blank = tag.find(' ');
        if (blank == std::string_view::npos) continue;
        auto name = trim_white_space(tag.substr(blank + 1));
        if (!name.empty()) speaker = std::string(name);
    }
    decode_entities(out);
    return out;
}

bool starts_block_to_skip(std::string_view trimmed) {
    return trimmed.starts_with("NOTE") || trimmed.starts_with("STYLE") || trimmed.starts_with("REGION");
}

}  // namespace

std::string_view vtt_error_text(VttError e) {
    return e == VttError::not_webvtt ? "o arquivo não parece ser uma transcrição WebVTT"
                                     : "nenhuma fala encontrada no arquivo";
}

std::string_view vtt_error_code(VttError e) { return e == VttError::not_webvtt ? "vtt_invalid" : "vtt_empty"; }

std::string digits_only(std::string_view text, std::size_t n) {
    std::string out;
    for (char c : text) {
        if (out.size() == n) break;
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

std::optional<std::int64_t> parse_vtt_time(std::string_view text) {
    text = trim_white_space(text);
    auto sep = text.find_first_of(".,");
    std::string_view whole = text.substr(0, sep);
    std::string_view fraction = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);

    // Pieces from the right: seconds, then minutes, then hours; a fourth piece gives none.
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t end = whole.size();
    for (;;) {
        auto colon = end == 0 ? std::string_view::npos : whole.rfind(':', end - 1);
        std::size_t start = colon == std::string_view::npos ? 0 : colon + 1;
        if (count == 3) return std::nullopt;
        auto value = read_integer(whole.substr(start, end - start));
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (colon == std::string_view::npos) break;
        end = colon;
    }
    auto [seconds, minutes, hours] = parts;
    if (seconds >= 60 || minutes >= 60) return std::nullopt;

    std::string digits = digits_only(fraction, 3);
    digits.resize(3, '0');
    std::int64_t millis = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');

    auto total_minutes = checked_mul_add(hours, 60, minutes);
    if (!total_minutes) return std::nullopt;
    auto total_seconds = checked_mul_add(*total_minutes, 60, seconds);
    if (!total_seconds) return std::nullopt;
    return checked_mul_add(*total_seconds, 1000, millis);
}

std::expected<std::vector<FalaDoVtt>, VttError> parse_vtt(std::string_view input) {
    while (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);

    // CR LF and lone CR end lines like LF.
    std::string text;
    if (input.find('\r') != std::string_view::npos) {
        text.reserve(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (input[i] == '\r') {
                text += '\n';
                if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
            } else {
                text += input[i];
            }
        }
        input = text;
    }
    std::vector<std::string_view> lines;
    {
        std::string_view all(input);
        std::size_t start = 0;
        for (;;) {
            auto nl = all.find('\n', start);
            lines.push_back(all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }
    if (!trim_white_space(lines[0]).starts_with("WEBVTT")) return std::unexpected(VttError::not_webvtt);

    std::vector<Cue> cues;
    std::string_view pending;  // the pending identifier line, trimmed
    bool has_pending = false;
    std::size_t i = 1;
    while (i < lines.size()) {
        std::string_view line = lines[i];
        std::string_view trimmed = trim_white_space(line);
        if (trimmed.empty()) {
            has_pending = false;
            ++i;
            continue;
        }
        if (starts_block_to_skip(trimmed)) {
            while (i < lines.size() && !is_blank(lines[i])) ++i;
            ++i;  // the blank line that ends the block
            has_pending = false;
            continue;
        }
        auto arrow = trimmed.find("-->");
        if (arrow == std::string_view::npos) {
            pending = trimmed;
            has_pending = true;
            ++i;
            continue;
        }
        ++i;
        auto start = parse_vtt_time(trimmed.substr(0, arrow));
        if (!start) {
            has_pending = false;
            continue;
        }
        auto end_word = first_word(trimmed.substr(arrow + 3));
        std::int64_t end = *start;
        if (!end_word.empty()) {
            if (auto parsed = parse_vtt_time(end_word)) end = *parsed;
        }
        if (end < *start) end = *start;

        Cue cue;
        cue.start = *start;
        cue.end = end;
        if (has_pending) cue.base = identifier_base(pending);
        has_pending = false;

        std::string joined;
        while (i < lines.size() && !is_blank(lines[i])) {
            std::string visible = visible_text(lines[i], cue.speaker);
            if (!is_blank(visible)) {
                if (!joined.empty()) joined += ' ';
                joined += visible;
            }
            ++i;
        }
        cue.text = collapse_white_space(joined);
        if (!cue.text.empty()) cues.push_back(std::move(cue));
    }

    std::vector<FalaDoVtt> items;
    std::size_t item_chars = 0;
    const Cue* previous = nullptr;
    for (const auto& cue : cues) {
        std::size_t cue_chars = count_chars(cue.text);
        bool merge = false;
        if (previous != nullptr) {
            bool grouped = (cue.base && previous->base && *cue.base == *previous->base) ||
                           (!cue.base && !previous->base && saturating_sub(cue.start, previous->end) <= kMergeGapMs);
            bool same_speaker = items.back().speaker == cue.speaker;
            bool fits = item_chars + cue_chars <= kMaxItemChars;
            merge = grouped && same_speaker && fits;
        }
        if (merge) {
            items.back().text += ' ';
            items.back().text += cue.text;
            item_chars += cue_chars;
        } else {
            items.push_back({cue.text, cue.speaker, cue.start});
            item_chars = cue_chars;
        }
        previous = &cue;
    }
    if (items.empty()) return std::unexpected(VttError::no_speech);
    return items;
}

}  // namespace zub::vtt
