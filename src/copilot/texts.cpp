/*
 * Turns heard turns and speaker names into the text of a copilot round, and swaps voice marks in a
 * text back for names. One rule for what counts as a voice mark ties the steps together: the same
 * run of capitals is tested when a turn is labelled, when the speakers block is gathered and when
 * marks are replaced. Names come from the map passed in, and nothing is kept between calls.
 */
#include "copilot/texts.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::copilot {
namespace {

// Kept in lower case because the search runs on lower-cased text; an entry with a capital would
// not match it.
constexpr std::array<std::string_view, 10> kDeferredPhrases{
    "depois eu",         "depois a gente", "vou ver",      "vou olhar", "fico de",
    "qualquer coisa eu", "mais tarde eu",  "na sequência", "te mando",  "te retorno"};

constexpr std::string_view kSpeakersHeading = "QUEM FALA NESTA REUNIÃO";
constexpr std::string_view kSpeakersRule =
    "Nas dicas, cite quem falou SEMPRE pela marca da voz — @A, @B —, exatamente assim, e nunca pelo nome: a tela "
    "troca a marca pelo nome certo, inclusive quando a voz é identificada depois do alerta.";

std::optional<std::string> name_of(const SpeakerNames& names, std::string_view label) {
    auto it = names.find(std::string(label));
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// The result is a view into the argument, so it lives no longer than that text. An accented
// capital ends the run, as its bytes lie outside A to Z.
std::string_view leading_capitals(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= 'A' && text[n] <= 'Z') ++n;
    return text.substr(0, n);
}

bool is_voice_mark(std::string_view text) {
    // Counting bytes is enough here, since a text that passes holds only one-byte letters: "AB"
    // passes, "A1" and "ABCD" do not.
    return !text.empty() && text.size() <= 3 && leading_capitals(text).size() == text.size();
}

std::size_t count_words(const std::vector<Fala>& turns) {
    std::size_t words = 0;
    for (const auto& turn : turns) {
        // Reset for each turn, so the last word of one turn and the first of the next count as
        // two.
        bool in_word = false;
        std::size_t i = 0;
        while (i < turn.text.size()) {
            // The call also moves i past the code point it read, which is what ends the loop.
            bool space = is_white_space(next_code_point(turn.text, i));
            if (!space && !in_word) ++words;
            in_word = !space;
        }
    }
    return words;
}

bool compromisso_adiado(std::string_view text) {
    auto trimmed = trim_white_space(text);
    if (trimmed.ends_with('?')) return true;
    // When lower-casing gives no result, the phrases are sought in the trimmed text as it stands.
    auto lower = to_lower_unicode(trimmed).value_or(std::string(trimmed));
    return std::ranges::any_of(kDeferredPhrases,
                               [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::string linha_da_fala(const Fala& fala, const SpeakerNames& names) {
    // A negative time counts as zero, which keeps minus signs out of the stamp.
    std::int64_t at = std::max<std::int64_t>(fala.at, 0);
    std::string who;
    // A blank name is treated as no name, so it can't yield an empty speaker.
    auto own_name = fala.name && !is_blank(*fala.name) ? fala.name : std::nullopt;
    if (fala.label && is_voice_mark(*fala.label)) {
        auto name = name_of(names, *fala.label);
        if (!name) name = own_name;
        who = name ? fmt::format("@{} ({})", *fala.label, *name) : "@" + *fala.label;
    } else if (own_name) {
        who = *own_name;
    } else {
        who = "Participante";
    }
    // Minutes don't roll over into hours: 3725000 ms gives 62 minutes and 5 seconds, written
    // [62:05].
    return fmt::format("[{:02}:{:02}] {}: {}", at / 60000, (at / 1000) % 60, who, fala.text);
}

std::optional<std::string> quem_fala(const std::vector<Fala>& recent, const SpeakerNames& names) {
    // The set drops repeated marks and sorts them, so the block doesn't depend on who spoke first.
    std::set<std::string> marks;
    for (const auto& turn : recent) {
        if (turn.label && is_voice_mark(*turn.label)) marks.insert(*turn.label);
    }
    // Named voices are listed even when they have no turn among the recent ones.
    for (const auto& [label, name] : names) {
        if (is_voice_mark(label)) marks.insert(label);
    }
    if (marks.empty()) return std::nullopt;
    std::string lines;
    for (const auto& mark : marks) {
        if (!lines.empty()) lines += '\n';
        auto name = name_of(names, mark);
        lines += fmt::format("- @{}: {}", mark, name ? *name : std::string("ainda sem nome"));
    }
    return fmt::format("{}\n{}\n\n{}", kSpeakersHeading, lines, kSpeakersRule);
}

std::string cortar_dica(std::string_view text) {
    if (count_chars(text) <= kTipCharsForRound) return std::string(text);
    // The ellipsis comes on top of the limit, so a cut text has 281 characters.
    return take_chars(text, kTipCharsForRound) + "\u2026";
}

std::string trocar_marcas_por_nomes(std::string_view text, const SpeakerNames& names) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto at = text.find('@', i);
        if (at == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, at - i);
        auto mark = leading_capitals(text.substr(at + 1));
        std::size_t after = at + 1 + mark.size();
        bool ends_well = true;
        // A mark at the very end of the text is complete; otherwise the next code point decides.
        // With "@Ana" the run is "A" and the "n" after it rejects the mark.
        if (after < text.size()) {
            std::size_t j = after;
            char32_t next = next_code_point(text, j);
            ends_well =
                !(u_isalpha(static_cast<UChar32>(next)) || u_isdigit(static_cast<UChar32>(next)) || next == U'_');
        }
        if (!mark.empty() && mark.size() <= 3 && ends_well) {
            auto name = name_of(names, mark);
            out += name ? *name : "Participante " + std::string(mark);
            // Scanning resumes after the mark in the source text, so an "@" inside an inserted
            // name is not expanded again.
            i = after;
        } else {
            out += '@';
            // Only the "@" is passed over, so in "@@A" the second one is still tried as a mark.
            i = at + 1;
        }
    }
    return out;
}

}  // namespace zub::copilot
