#include "falantes/transcricao_para_vozes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

#include <unicode/uchar.h>

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::falantes {
namespace {

constexpr std::string_view kLocalSpeaker = "Eu";
constexpr std::string_view kVoice = "Voz ";
constexpr std::string_view kUnlabelled = "Participante";
constexpr std::string_view kRoleJoin = " \u00b7 ";
// A word or name token must be longer than this (in characters) to count.
constexpr std::size_t kShortWordChars = 2;

// The ASCII letter of the second byte of a two-byte sequence C3 xx (U+00C0..U+00FF), or 0.
constexpr char folded_latin1(unsigned char second) {
    switch (second) {
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA3:
        case 0xA4:
            return 'a';  // à á â ã ä
        case 0xA7:
            return 'c';  // ç
        case 0xA8:
        case 0xA9:
        case 0xAA:
        case 0xAB:
            return 'e';  // è é ê ë
        case 0xAC:
        case 0xAD:
        case 0xAE:
        case 0xAF:
            return 'i';  // ì í î ï
        case 0xB2:
        case 0xB3:
        case 0xB4:
        case 0xB5:
        case 0xB6:
            return 'o';  // ò ó ô õ ö
        case 0xB9:
        case 0xBA:
        case 0xBB:
        case 0xBC:
            return 'u';  // ù ú û ü
        default:
            return 0;
    }
}

// Lower case, ASCII without a detour through ICU (most of a transcript).
std::string lowered(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    if (auto lower = to_lower_unicode(text)) return std::move(*lower);
    return to_lower_unicode(utf8_lossy(text)).value_or(std::string());
}

constexpr bool ascii_letter_or_digit(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool letter_or_digit(char32_t c) {
    if (c < 0x80) return ascii_letter_or_digit(c);
    auto u = static_cast<UChar32>(c);
    return u_isalpha(u) != 0 || u_isdigit(u) != 0;
}

// The first-name tokens of the people: lower-cased, folded, longer than two characters.
std::vector<std::string> name_tokens(const std::vector<std::string>& names) {
    std::vector<std::string> tokens;
    for (const auto& name : names) {
        auto first = first_word(name);
        if (first.empty()) continue;
        auto token = fold_accents_for_names(lowered(first));
        if (count_chars(token) > kShortWordChars) tokens.push_back(std::move(token));
    }
    return tokens;
}

// Lower case of a code point below U+0100 (A-Z, À-Þ without ×); the rest have no other form.
constexpr char32_t lower_latin1(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    return c;
}

// Letters and digits below U+0100: ASCII ones, ª, µ, º and À-ÿ without × and ÷.
constexpr bool latin1_letter_or_digit(char32_t c) {
    if (c < 0x80) return ascii_letter_or_digit(c);
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// The folded form of a lower-case code point below U+0100 (the accents that names lose).
constexpr char32_t fold_latin1(char32_t c) {
    if (c < 0xE0) return c;
    auto ascii = folded_latin1(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    return ascii != 0 ? static_cast<char32_t>(ascii) : c;
}

// Each code point below U+0100 as a name search reads it: lower-cased and folded, and whether it
// is part of a word.
struct Latin1Char {
    std::uint8_t folded = 0;
    bool word = false;
};
constexpr std::array<Latin1Char, 256> kLatin1 = [] {
    std::array<Latin1Char, 256> table{};
    for (char32_t c = 0; c < 256; ++c) {
        const char32_t lower = lower_latin1(c);
        table[c] = {static_cast<std::uint8_t>(fold_latin1(lower)), latin1_letter_or_digit(lower)};
    }
    return table;
}();

// Finds, word by word, whether a word of more than two characters begins one of the name tokens.
// The word's bytes arrive one at a time; the tokens are sorted, so those that begin with the word
// so far are one range, narrowed at each byte, and no word is ever copied.
class NameMatcher {
public:
    explicit NameMatcher(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
        std::sort(tokens_.begin(), tokens_.end());
        std::size_t k = 0;
        for (std::size_t byte = 0; byte < by_first_byte_.size(); ++byte) {
            const std::size_t lo = k;
            while (k < tokens_.size() && static_cast<unsigned char>(tokens_[k][0]) == byte) ++k;
            by_first_byte_[byte] = {lo, k};
        }
    }

    bool empty() const { return tokens_.empty(); }

    // Whether the segment's lower-cased, folded words include one that begins a token.
    bool mentions(std::string_view text) {
        // Most transcripts stay below U+0100, where lower case, folding and letters are a few
        // comparisons. A lead byte of C4 or more means a character beyond it: the text is then
        // lowered by ICU and read again from its start (the words before it had no match).
        bool latin1 = true;
        std::string prepared;
        end_word();
        std::size_t i = 0;
        while (i < text.size()) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b >= 0xC4 && latin1) {
                latin1 = false;
                prepared = fold_accents_for_names(lowered(text));
                text = prepared;
                i = 0;
                end_word();
                continue;
            }
            char bytes[2];
            std::string_view piece;  // the character as it counts in the word
            if (latin1) {
                const char32_t c = latin1_at(text, i);
                if (c < 0x100 && kLatin1[c].word) piece = utf8_latin1(kLatin1[c].folded, bytes);
            } else {
                const std::size_t at = i;
                if (letter_or_digit(next_code_point(text, i))) piece = text.substr(at, i - at);
            }
            if (piece.empty()) {
                if (end_word()) return true;
                continue;
            }
            feed_char(piece);
            // A word that begins no token: its remaining letters only need counting.
            while (lo_ == hi_ && i < text.size()) {
                const std::size_t at = i;
                bool letter = false;
                if (latin1) {
                    const char32_t c = latin1_at(text, i);
                    letter = c < 0x100 && kLatin1[c].word;
                } else {
                    letter = letter_or_digit(next_code_point(text, i));
                }
                if (!letter) {
                    i = at;
                    break;
                }
                ++chars_;
            }
        }
        return end_word();
    }

private:
    // The character at text[i] of a text without characters past U+00FF (advancing i); an
    // invalid byte reads as U+FFFD, one byte.
    static char32_t latin1_at(std::string_view text, std::size_t& i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            return b;
        }
        if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const auto c = static_cast<char32_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            i += 2;
            return c;
        }
        return next_code_point(text, i);
    }
    static std::string_view utf8_latin1(char32_t c, char (&bytes)[2]) {
        if (c < 0x80) {
            bytes[0] = static_cast<char>(c);
            return {bytes, 1};
        }
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        return {bytes, 2};
    }

    // Adds one character (its UTF-8 bytes) to the current word.
    void feed_char(std::string_view piece) {
        for (char byte : piece) {
            const auto b = static_cast<unsigned char>(byte);
            if (length_ == 0) {
                std::tie(lo_, hi_) = by_first_byte_[b];
                ++length_;
                continue;
            }
            // Within the range every token begins with the word so far; the shorter ones come
            // first, then they are in the order of their byte at this position.
            while (lo_ < hi_ &&
                   (tokens_[lo_].size() <= length_ || static_cast<unsigned char>(tokens_[lo_][length_]) < b))
                ++lo_;
            while (hi_ > lo_ && static_cast<unsigned char>(tokens_[hi_ - 1][length_]) > b) --hi_;
            ++length_;
        }
        ++chars_;
    }
    // Ends the current word; true when it counts and begins a token.
    bool end_word() {
        const bool found = chars_ > kShortWordChars && lo_ < hi_;
        length_ = 0;
        chars_ = 0;
        lo_ = hi_ = 0;
        return found;
    }

    std::vector<std::string> tokens_;
    std::array<std::pair<std::size_t, std::size_t>, 256> by_first_byte_{};
    std::size_t lo_ = 0;  // the tokens that begin with the current word: [lo_, hi_)
    std::size_t hi_ = 0;
    std::size_t length_ = 0;  // bytes of the current word
    std::size_t chars_ = 0;   // characters of the current word
};

std::string_view speaker_word(const TranscriptSegment& segment, std::string& scratch) {
    if (segment.source == SpeakerSource::me) return kLocalSpeaker;
    if (!segment.speakerLabel) return kUnlabelled;
    scratch.assign(kVoice);
    scratch += *segment.speakerLabel;
    return scratch;
}

// The text of the segment's line: trimmed, at most kLineTextChars characters.
std::string_view line_text(const TranscriptSegment& segment) {
    // White space at the ends is rare; an ASCII character that is not white space at both ends
    // spares the Unicode trim.
    auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
    };
    const std::string_view whole(segment.text);
    auto text = !whole.empty() && plain(whole.front()) && plain(whole.back()) ? whole : trim_white_space(whole);
    // Each character takes at least one byte, so a text this short has at most that many.
    if (text.size() <= kLineTextChars) return text;
    std::size_t i = 0;
    for (std::size_t n = 0; n < kLineTextChars && i < text.size(); ++n) next_code_point(text, i);
    return text.substr(0, i);
}

// The byte length of `linha_da_voz` without building it.
std::size_t line_bytes(const TranscriptSegment& segment) {
    std::size_t speaker = segment.source == SpeakerSource::me ? kLocalSpeaker.size()
                          : segment.speakerLabel              ? kVoice.size() + segment.speakerLabel->size()
                                                              : kUnlabelled.size();
    return 1 + speaker + 2 + line_text(segment).size();
}

}  // namespace

std::string fold_accents_for_names(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC3 && i + 1 < text.size()) {
            if (char ascii = folded_latin1(static_cast<unsigned char>(text[i + 1]))) {
                out += ascii;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string linha_da_voz(const TranscriptSegment& segment) {
    std::string scratch;
    std::string line = "[";
    line += speaker_word(segment, scratch);
    line += "] ";
    line += line_text(segment);
    return line;
}

std::string transcricao_para_vozes(const std::vector<TranscriptSegment>& segments,
                                   const std::vector<std::string>& names, const std::vector<std::string>& candidates) {
    if (segments.empty()) return {};
    const std::size_t n = segments.size();

    // The wanted positions, best first; a position may come more than once.
    std::vector<std::size_t> wanted;
    wanted.reserve(n + candidates.size() * kOwnWordsPerLabel);
    if (NameMatcher matcher(name_tokens(names)); !matcher.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!matcher.mentions(segments[i].text)) continue;
            const std::size_t from = i >= kMentionWindow ? i - kMentionWindow : 0;
            const std::size_t to = std::min(n - 1, i + kMentionWindow);
            for (std::size_t p = from; p <= to; ++p) wanted.push_back(p);
        }
    }
    // The longest few of each candidate, all in one pass: a segment displaces only strictly
    // shorter ones, so equal lengths keep time order (what a stable sort by length would give).
    std::vector<std::vector<std::size_t>> own(candidates.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!segments[i].speakerLabel) continue;
        const auto k = static_cast<std::size_t>(
            std::find(candidates.begin(), candidates.end(), *segments[i].speakerLabel) - candidates.begin());
        if (k == candidates.size()) continue;
        auto& kept = own[k];
        const auto length = segments[i].text.size();
        auto at =
            std::find_if(kept.begin(), kept.end(), [&](std::size_t p) { return segments[p].text.size() < length; });
        if (at == kept.end() && kept.size() == kOwnWordsPerLabel) continue;
        kept.insert(at, i);
        if (kept.size() > kOwnWordsPerLabel) kept.pop_back();
    }
    for (const auto& label : candidates) {
        // A label named twice takes its segments twice, as its first mention found them.
        const auto k =
            static_cast<std::size_t>(std::find(candidates.begin(), candidates.end(), label) - candidates.begin());
        wanted.insert(wanted.end(), own[k].begin(), own[k].end());
    }
    for (std::size_t i = n; i-- > 0;) wanted.push_back(i);

    // Each selected line costs its bytes and a line feed; every run of selected segments after
    // the first costs a gap line, so the written text as a whole stays within the budget.
    std::vector<bool> selected(n, false);
    std::size_t used = 0;
    std::size_t runs = 0;
    // The least a line can add: "[Eu] " and its line feed, less the gap line it may close.
    constexpr std::size_t kLeastGrowth = 1 + 2 + 2 + 1 - kGapLine.size();
    for (std::size_t p : wanted) {
        if (selected[p]) continue;
        if (kExcerptBudgetBytes - used < kLeastGrowth) break;
        const bool before = p > 0 && selected[p - 1];
        const bool after = p + 1 < n && selected[p + 1];
        const std::size_t new_runs = runs + 1 - (before ? 1 : 0) - (after ? 1 : 0);
        const std::size_t cost = line_bytes(segments[p]) + 1;
        const std::size_t gaps_now = runs > 0 ? (runs - 1) * kGapLine.size() : 0;
        const std::size_t gaps_then = (new_runs - 1) * kGapLine.size();
        if (used - gaps_now + gaps_then + cost > kExcerptBudgetBytes) continue;
        selected[p] = true;
        used = used - gaps_now + gaps_then + cost;
        runs = new_runs;
    }

    std::string out;
    out.reserve(used);
    for (std::size_t i = 0; i < n; ++i) {
        if (!selected[i]) continue;
        if (!out.empty() && i > 0 && !selected[i - 1]) out += kGapLine;
        out += linha_da_voz(segments[i]);
        out += '\n';
    }
    return out;
}

nlohmann::json pessoa_para_ia(const AttendanceEntry& entry) {
    const Person& person = entry.person;
    std::string role;
    for (const auto& part : {person.jobTitle, person.role}) {
        if (!part) continue;
        auto trimmed = trim_white_space(*part);
        if (trimmed.empty()) continue;
        if (!role.empty()) role += kRoleJoin;
        role += trimmed;
    }
    return {{"name", person.name}, {"role", role}, {"side", person_side_text(person.side)}};
}

}  // namespace zub::falantes
