#include "vtt/vtt.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>

#include "lib/unicode.hpp"

namespace zub::vtt {
namespace {

constexpr std::int64_t kMergeGapMs = 2000;
constexpr std::size_t kMaxItemChars = 699;

constexpr bool is_ascii_space(unsigned char b) {
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

// trim_white_space, with the common all-ASCII ends handled here and only other bytes left to the
// Unicode reader.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto b = static_cast<unsigned char>(text[begin]);
        if (b >= 0x80) return trim_white_space(text.substr(begin));
        if (!is_ascii_space(b)) break;
        ++begin;
    }
    std::size_t end = text.size();
    while (end > begin) {
        auto b = static_cast<unsigned char>(text[end - 1]);
        if (b >= 0x80) return trim_white_space(text.substr(begin, end - begin));
        if (!is_ascii_space(b)) break;
        --end;
    }
    return text.substr(begin, end - begin);
}

// is_blank, deciding ASCII lines without decoding.
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) return is_blank(text.substr(i));
        if (!is_ascii_space(b)) return false;
    }
    return true;
}

// The lines of the text, read in place: CR LF, lone CR and LF each end a line. The text after the
// last line end is one more line, empty when the text ends with a line end.
class LineReader {
public:
    explicit LineReader(std::string_view text)
        : text_(text), has_cr_(!text.empty() && std::memchr(text.data(), '\r', text.size()) != nullptr) {}

    bool next(std::string_view& line) {
        if (done_) return false;
        const std::size_t size = text_.size();
        std::size_t end = size;
        if (!has_cr_) {
            if (pos_ < size) {
                const void* nl = std::memchr(text_.data() + pos_, '\n', size - pos_);
                if (nl != nullptr) end = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
            }
        } else {
            end = pos_;
            while (end < size && text_[end] != '\n' && text_[end] != '\r') ++end;
        }
        line = text_.substr(pos_, end - pos_);
        if (end == size) {
            done_ = true;
            return true;
        }
        pos_ = end + 1;
        if (text_[end] == '\r' && pos_ < size && text_[pos_] == '\n') ++pos_;
        return true;
    }

private:
    std::string_view text_;
    bool has_cr_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

// A decimal integer with an optional sign; none for anything else or on overflow.
std::optional<std::int64_t> read_integer(std::string_view piece) {
    piece = trim(piece);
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
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The identifier's base: the part before a last "-" that is followed only by ASCII digits.
std::string_view identifier_base(std::string_view identifier) {
    identifier = trim(identifier);
    auto dash = identifier.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == identifier.size()) return identifier;
    for (char c : identifier.substr(dash + 1))
        if (c < '0' || c > '9') return identifier;
    return identifier.substr(0, dash);
}

// Feeds characters through the "&rlm;" and "&amp;" stages that the first pass leaves to them,
// into `out`. Like a replace-all over the whole text, a stage never looks again at what it
// produced. Its entity begins with "&" and holds no other, so on a mismatch no occurrence can
// begin inside what was held back except at a new "&". Each stage holds back at most one
// entity's length, so the whole costs linear time.
class LateEntities {
public:
    explicit LateEntities(std::string& out) : out_(out) {}

    void put(char c) { rlm(c); }
    void put(std::string_view text) {
        while (!text.empty()) {
            if (rlm_held_ == 0 && amp_held_ == 0) {
                // Nothing held: the run up to the next "&" passes straight through.
                auto amp = text.find('&');
                out_.append(text.substr(0, amp));
                if (amp == std::string_view::npos) return;
                text.remove_prefix(amp);
            }
            put(text.front());
            text.remove_prefix(1);
        }
    }
    // Hands on what the stages still hold; call once at the end of the text.
    void finish() {
        for (std::size_t i = 0; i < rlm_held_; ++i) amp(kRlm[i]);
        rlm_held_ = 0;
        out_.append(kAmp, amp_held_);
        amp_held_ = 0;
    }

private:
    static constexpr char kRlm[] = {'&', 'r', 'l', 'm', ';'};
    static constexpr char kAmp[] = {'&', 'a', 'm', 'p', ';'};

    // "&rlm;" is removed; what is left goes on to the "&amp;" stage.
    void rlm(char c) {
        if (c == kRlm[rlm_held_]) {
            if (++rlm_held_ == sizeof kRlm) rlm_held_ = 0;
            return;
        }
        for (std::size_t i = 0; i < rlm_held_; ++i) amp(kRlm[i]);
        rlm_held_ = 0;
        if (c == '&') {
            rlm_held_ = 1;
            return;
        }
        amp(c);
    }

    // "&amp;" becomes "&", which is final.
    void amp(char c) {
        if (c == kAmp[amp_held_]) {
            if (++amp_held_ == sizeof kAmp) {
                out_ += '&';
                amp_held_ = 0;
            }
            return;
        }
        out_.append(kAmp, amp_held_);
        amp_held_ = 0;
        if (c == '&') {
            amp_held_ = 1;
            return;
        }
        out_ += c;
    }

    std::string& out_;
    std::size_t rlm_held_ = 0;
    std::size_t amp_held_ = 0;
};

// Decodes the entities of `in` into `out` in one pass of linear time, with the result of replacing
// each kind everywhere in turn ("&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;", "&lrm;", "&rlm;",
// "&amp;"). Every entity runs from "&" to ";" with neither inside, so no two overlap, and each of
// the first five becomes one character that can start or continue none; these and "&lrm;" are
// therefore decoded in one scan from the left. Removing a mark joins its neighbours, which may
// then spell an entity of a later kind (never an earlier one): the joined text goes through the
// "&rlm;" and "&amp;" stages, which see it as the later replace-alls would.
void decode_entities(std::string_view in, std::string& out) {
    struct Entity {
        std::string_view name;
        std::string_view text;
    };
    static constexpr Entity kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&lrm;", ""},
    };
    out.clear();
    out.reserve(in.size());
    LateEntities late(out);
    std::size_t i = 0;
    for (;;) {
        auto amp = in.find('&', i);
        if (amp == std::string_view::npos) {
            late.put(in.substr(i));
            break;
        }
        late.put(in.substr(i, amp - i));
        std::string_view rest = in.substr(amp);
        i = amp + 1;
        std::string_view decoded = "&";
        for (const auto& entity : kEntities) {
            if (rest.starts_with(entity.name)) {
                decoded = entity.text;
                i = amp + entity.name.size();
                break;
            }
        }
        late.put(decoded);
    }
    late.finish();
}

// Removes the tags of one cue line into `out`; the first voice tag that names someone sets
// `speaker` (a view into the line).
void strip_tags(std::string_view line, std::string& out, std::optional<std::string_view>& speaker) {
    out.clear();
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
        auto name = trim(tag.substr(blank + 1));
        if (!name.empty()) speaker = name;
    }
}

// A cue's text, built line by line: every run of white space (line ends included) becomes one
// blank, none at either end. Counts its characters as count_chars would.
class CueText {
public:
    void clear() {
        text_.clear();
        chars_ = 0;
        pending_blank_ = false;
    }

    // Lines are joined by white space.
    void line_end() { pending_blank_ = !text_.empty(); }

    void append(std::string_view visible) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(visible.data());
        const std::size_t size = visible.size();
        std::size_t i = 0;
        while (i < size) {
            std::size_t run = i;
            while (run < size && bytes[run] < 0x80 && !is_ascii_space(bytes[run])) ++run;
            if (run > i) {
                write_blank_if_pending();
                text_.append(visible.substr(i, run - i));
                chars_ += run - i;
                i = run;
                continue;
            }
            if (bytes[i] < 0x80) {  // ASCII white space
                pending_blank_ = !text_.empty();
                ++i;
                continue;
            }
            std::size_t start = i;
            char32_t c = next_code_point(visible, i);
            if (is_white_space(c)) {
                pending_blank_ = !text_.empty();
                continue;
            }
            write_blank_if_pending();
            text_.append(visible.substr(start, i - start));
            ++chars_;
        }
    }

    const std::string& text() const { return text_; }
    std::size_t chars() const { return chars_; }

private:
    void write_blank_if_pending() {
        if (!pending_blank_) return;
        text_ += ' ';
        ++chars_;
        pending_blank_ = false;
    }

    std::string text_;
    std::size_t chars_ = 0;
    bool pending_blank_ = false;
};

bool starts_block_to_skip(std::string_view trimmed) {
    return trimmed.starts_with("NOTE") || trimmed.starts_with("STYLE") || trimmed.starts_with("REGION");
}

// Skips a NOTE, STYLE or REGION block: every line up to and including the blank line that ends
// it (or the end of the text).
void skip_block(LineReader& lines) {
    std::string_view line;
    while (lines.next(line) && !blank(line)) {
    }
}

struct Timing {
    std::int64_t start = 0;
    std::int64_t end = 0;  ///< never before start
};

// The times of a trimmed timing line whose first "-->" is at `arrow`; none when its start does not
// parse (the line is then ignored).
std::optional<Timing> read_timing(std::string_view trimmed, std::size_t arrow) {
    auto start = parse_vtt_time(trimmed.substr(0, arrow));
    if (!start) return std::nullopt;
    auto end_word = first_word(trimmed.substr(arrow + 3));
    std::int64_t end = *start;
    if (!end_word.empty()) {
        if (auto parsed = parse_vtt_time(end_word)) end = *parsed;
    }
    return Timing{*start, std::max(end, *start)};
}

// Reads the text lines of one cue, with their tags, voices and entities dealt with.
class CueReader {
public:
    // Reads the lines after a timing line up to a blank one or to a line holding "-->" (the
    // timing line of a cue that follows without a blank line between). Answers whether such a line
    // was read (left in `line` for the caller); false at the end of the text.
    bool read(LineReader& lines, std::string_view& line) {
        speaker_.reset();
        text_.clear();
        bool has_line = false;
        while ((has_line = lines.next(line)) && !blank(line) && line.find("-->") == std::string_view::npos) {
            std::string_view visible = line;
            if (visible.find('<') != std::string_view::npos) {
                strip_tags(visible, without_tags_, speaker_);
                visible = without_tags_;
            }
            if (visible.find('&') != std::string_view::npos) {
                decode_entities(visible, decoded_);
                visible = decoded_;
            }
            text_.line_end();
            text_.append(visible);
        }
        return has_line;
    }

    const std::string& text() const { return text_.text(); }
    std::size_t chars() const { return text_.chars(); }
    /// The name of the cue's first voice that names someone (a view into the file).
    std::optional<std::string_view> speaker() const { return speaker_; }

private:
    CueText text_;
    std::optional<std::string_view> speaker_;
    std::string without_tags_;
    std::string decoded_;
};

// The speech items, built cue by cue: a cue joins the last item when it follows the cue before it
// in the same group (the same identifier base, or no bases and within kMergeGapMs), names the same
// speaker and the item stays within kMaxItemChars.
class ItemBuilder {
public:
    void add(const CueReader& cue, const Timing& timing, std::optional<std::string_view> base) {
        auto speaker = cue.speaker();
        bool merge = false;
        if (has_previous_) {
            const auto& last = items_.back();
            bool grouped = (base && previous_base_ && *base == *previous_base_) ||
                           (!base && !previous_base_ && saturating_sub(timing.start, previous_end_) <= kMergeGapMs);
            bool same_speaker =
                last.speaker.has_value() == speaker.has_value() && (!speaker || *last.speaker == *speaker);
            bool fits = item_chars_ + cue.chars() <= kMaxItemChars;
            merge = grouped && same_speaker && fits;
        }
        if (merge) {
            auto& text = items_.back().text;
            text += ' ';
            text += cue.text();
            item_chars_ += cue.chars();
        } else {
            FalaDoVtt item{cue.text(), std::nullopt, timing.start};
            if (speaker) item.speaker.emplace(*speaker);
            items_.push_back(std::move(item));
            item_chars_ = cue.chars();
        }
        has_previous_ = true;
        previous_base_ = base;
        previous_end_ = timing.end;
    }

    bool empty() const { return items_.empty(); }
    std::vector<FalaDoVtt> take() { return std::move(items_); }

private:
    std::vector<FalaDoVtt> items_;
    std::size_t item_chars_ = 0;  // characters of the last item's text
    // The last cue that had text, for grouping.
    bool has_previous_ = false;
    std::optional<std::string_view> previous_base_;
    std::int64_t previous_end_ = 0;
};

}  // namespace

std::string_view VttError::log_text() const {
    return kind_ == not_webvtt ? "o arquivo não parece ser uma transcrição WebVTT"
                               : "nenhuma fala encontrada no arquivo";
}

std::string_view VttError::code() const {
    return kind_ == not_webvtt ? "vtt_invalid" : "vtt_empty";
}

void PrintTo(VttError e, std::ostream* out) {
    *out << e.code();
}

std::string digits_only(std::string_view text, std::size_t n) {
    std::string out;
    for (char c : text) {
        if (out.size() == n) break;
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

std::optional<std::int64_t> parse_vtt_time(std::string_view text) {
    text = trim(text);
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

    // The fraction's first three digits, padded on the right with zeros.
    std::int64_t millis = 0;
    std::int64_t scale = 100;
    for (char c : fraction) {
        if (scale == 0) break;
        if (c < '0' || c > '9') continue;
        millis += (c - '0') * scale;
        scale /= 10;
    }

    auto total_minutes = checked_mul_add(hours, 60, minutes);
    if (!total_minutes) return std::nullopt;
    auto total_seconds = checked_mul_add(*total_minutes, 60, seconds);
    if (!total_seconds) return std::nullopt;
    return checked_mul_add(*total_seconds, 1000, millis);
}

std::expected<std::vector<FalaDoVtt>, VttError> parse_vtt(std::string_view input) {
    while (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);

    // Every line, cue text and identifier is read in place; only the items' texts are copied.
    LineReader lines(input);
    std::string_view line;
    lines.next(line);  // there is always a first line, maybe empty
    if (!trim(line).starts_with("WEBVTT")) return std::unexpected(VttError::not_webvtt);

    ItemBuilder items;
    CueReader cue;
    std::string_view pending;  // the pending identifier line, trimmed
    bool has_pending = false;

    bool has_line = lines.next(line);
    while (has_line) {
        std::string_view trimmed = trim(line);
        if (trimmed.empty()) {
            has_pending = false;
            has_line = lines.next(line);
            continue;
        }
        if (starts_block_to_skip(trimmed)) {
            skip_block(lines);
            has_pending = false;
            has_line = lines.next(line);
            continue;
        }
        auto arrow = trimmed.find("-->");
        if (arrow == std::string_view::npos) {
            // An identifier for the cue that may follow.
            pending = trimmed;
            has_pending = true;
            has_line = lines.next(line);
            continue;
        }
        std::optional<std::string_view> base;
        if (has_pending) base = identifier_base(pending);
        has_pending = false;
        auto timing = read_timing(trimmed, arrow);
        if (!timing) {
            has_line = lines.next(line);
            continue;
        }
        // Leaves `line` at the blank line that ended the text, or at the next cue's timing line.
        has_line = cue.read(lines, line);
        if (cue.text().empty()) continue;  // a cue without text is dropped with its identifier
        items.add(cue, *timing, base);
    }

    if (items.empty()) return std::unexpected(VttError::no_speech);
    return items.take();
}

}  // namespace zub::vtt
