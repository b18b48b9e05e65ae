#include "falantes/transcricao_para_vozes.hpp"

#include <algorithm>
#include <optional>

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
char folded_latin1(unsigned char second) {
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

bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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

// Whether the segment's first word of more than two characters that begins a name token exists.
bool mentions_someone(std::string_view text, const std::vector<std::string>& tokens) {
    const auto folded = fold_accents_for_names(lowered(text));
    const std::string_view view(folded);
    std::size_t i = 0;
    std::size_t start = 0;
    std::size_t chars = 0;
    auto word_matches = [&](std::size_t end) {
        if (chars <= kShortWordChars) return false;
        auto word = view.substr(start, end - start);
        return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t.starts_with(word); });
    };
    while (i < view.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(view, i);
        if (letter_or_digit(c)) {
            if (chars == 0) start = at;
            ++chars;
            continue;
        }
        if (word_matches(at)) return true;
        chars = 0;
    }
    return word_matches(view.size());
}

std::string_view speaker_word(const TranscriptSegment& segment, std::string& scratch) {
    if (segment.source == SpeakerSource::me) return kLocalSpeaker;
    if (!segment.speakerLabel) return kUnlabelled;
    scratch.assign(kVoice);
    scratch += *segment.speakerLabel;
    return scratch;
}

// The text of the segment's line: trimmed, at most kLineTextChars characters.
std::string_view line_text(const TranscriptSegment& segment) {
    auto text = trim_white_space(segment.text);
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
    if (auto tokens = name_tokens(names); !tokens.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!mentions_someone(segments[i].text, tokens)) continue;
            const std::size_t from = i >= kMentionWindow ? i - kMentionWindow : 0;
            const std::size_t to = std::min(n - 1, i + kMentionWindow);
            for (std::size_t p = from; p <= to; ++p) wanted.push_back(p);
        }
    }
    for (const auto& label : candidates) {
        std::vector<std::size_t> own;
        for (std::size_t i = 0; i < n; ++i) {
            if (segments[i].speakerLabel == label) own.push_back(i);
        }
        std::stable_sort(own.begin(), own.end(), [&](std::size_t a, std::size_t b) {
            return segments[a].text.size() > segments[b].text.size();
        });
        own.resize(std::min(own.size(), kOwnWordsPerLabel));
        wanted.insert(wanted.end(), own.begin(), own.end());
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
