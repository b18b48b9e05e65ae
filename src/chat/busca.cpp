/*
 * Finds passages in meetings, notes, notebook entries and whiteboards that fit a chat message, and
 * returns them as numbered sources. The message, with an earlier one if given, is reduced to
 * search terms, which become one full-text query; its hits are then loaded from the store and
 * shaped into a heading and an excerpt. Transcript hits grow into windows of neighbouring lines,
 * while document hits give the best paragraphs or the board's text. The two lists are finally
 * interleaved under a shared byte budget, and the numbers are given only then. Hits whose record
 * is gone are skipped, while other storage errors end the search.
 */
#include "chat/busca.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "enhance/contexto.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/fulltext.hpp"
#include "storage/meetings.hpp"
#include "storage/notebook.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"

namespace zub::chat {
namespace {

// The words are compared after normalizar_para_busca, so they must be written in lower case and
// without accents: "não" is found here as "nao". An entry spelled with its accent would not match.
constexpr std::array<std::string_view, 149> kStopWords{
    "a",      "o",        "as",        "os",          "um",          "uma",        "uns",     "umas",     "de",
    "do",     "da",       "dos",       "das",         "em",          "no",         "na",      "nos",      "nas",
    "por",    "pelo",     "pela",      "para",        "pra",         "com",        "sem",     "que",      "qual",
    "quais",  "quando",   "onde",      "como",        "quem",        "porque",     "se",      "e",        "ou",
    "mas",    "foi",      "ser",       "sao",         "era",         "tem",        "ter",     "tinha",    "ha",
    "eu",     "voce",     "ele",       "ela",         "eles",        "elas",       "meu",     "minha",    "meus",
    "minhas", "seu",      "sua",       "seus",        "suas",        "isso",       "isto",    "aquilo",   "esse",
    "essa",   "este",     "esta",      "sobre",       "entre",       "ate",        "mais",    "menos",    "muito",
    "ja",     "nao",      "sim",       "ao",          "aos",         "fiz",        "fez",     "foram",    "estava",
    "estao",  "tambem",   "algum",     "alguma",      "alguns",      "algumas",    "coisa",   "coisas",   "quero",
    "saber",  "lembra",   "lembrar",   "encontrar",   "achar",       "procurar",   "busque",  "mostre",   "falamos",
    "falou",  "falei",    "disse",     "dissemos",    "conversamos", "combinamos", "reuniao", "reunioes", "nota",
    "notas",  "anotacao", "anotacoes", "transcricao", "the",         "an",         "of",      "to",       "in",
    "on",     "for",      "with",      "what",        "which",       "who",        "when",    "where",    "how",
    "is",     "are",      "was",       "were",        "be",          "does",       "did",     "you",      "we",
    "they",   "it",       "my",        "our",         "your",        "me",         "about",   "and",      "or",
    "but",    "not",      "meeting",   "meetings",    "notes",
};

constexpr std::string_view kNoTitle = "sem título";
constexpr std::string_view kDrawingOnly = "(só desenho à mão livre, sem texto: veja a imagem)";
constexpr std::int64_t kTranscriptHits = 24;
constexpr std::int64_t kDocumentHits = 10;
// Lines taken on each side of a hit, so one hit brings up to seven lines.
constexpr int kWindowReach = 3;
constexpr std::size_t kNoMatchChars = 600;

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Decides where words end for termos_da_busca. Quotes, operators and other punctuation are not
// word characters, so they cannot reach the query text.
bool is_word_char(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// The replacement is for headings only; the source itself keeps the title as stored, even when
// blank.
std::string heading_title(std::string_view title) {
    return is_blank(title) ? std::string(kNoTitle) : std::string(title);
}

std::string meeting_heading(const Meeting& m, std::string_view what) {
    return fmt::format("Reunião «{}» · {} · {}", heading_title(m.title), data_da_reuniao(m.startedAtMs), what);
}

// The note excerpt: the two best paragraphs by the scoring terms, or the start of the note.
std::string note_excerpt(std::string_view text, const std::vector<std::string>& scoring) {
    std::vector<std::string> paragraphs;
    std::size_t pos = 0;
    // Splits at blank lines and drops empty pieces. Three line feeds in a row do no harm: the
    // third starts the next piece and is trimmed away.
    while (pos <= text.size()) {
        auto end = text.find("\n\n", pos);
        if (end == std::string_view::npos) end = text.size();
        auto piece = trim_white_space(text.substr(pos, end - pos));
        if (!piece.empty()) paragraphs.emplace_back(piece);
        if (end == text.size()) break;
        pos = end + 2;
    }
    struct Candidate {
        std::size_t index;
        std::size_t score;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        auto normal = normalizar_para_busca(paragraphs[i]);
        // Counts the scoring entries found in the paragraph, not how often each occurs. A term
        // listed twice counts twice, which gives weight to words that both messages share. The
        // test is by substring, so "plano" is also found in "planos".
        std::size_t score = 0;
        for (const auto& term : scoring)
            if (normal.find(term) != std::string::npos) ++score;
        if (score > 0) candidates.push_back({i, score});
    }
    // No paragraph holds a term, so the start of the note stands in, cut to kNoMatchChars without
    // an ellipsis.
    if (candidates.empty()) {
        std::string all;
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            if (i > 0) all += "\n\n";
            all += paragraphs[i];
        }
        return take_chars(all, kNoMatchChars);
    }
    // The sort must be stable: among equal scores the earlier paragraph keeps its place and wins
    // one of the two slots.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (candidates.size() > 2) candidates.resize(2);
    // Puts the chosen paragraphs back in reading order. With scores 2, 1 and 3 the first sort
    // picks paragraphs 2 and 0, and this one shows them as 0, then 2.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
    std::string out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) out += "\n…\n";
        out += paragraphs[candidates[i].index];
    }
    return recortar_trecho(out);
}

// Leaves the number unset, since alternar_fontes gives it once the source has found a place, and
// the offset too, which transcript_sources adds.
ChatSource meeting_source(std::string kind, const Meeting& m) {
    ChatSource s;
    s.kind = std::move(kind);
    s.refId = m.id;
    s.title = m.title;
    s.atMs = m.startedAtMs;
    return s;
}

ChatSource note_source(std::string kind, const NotebookNote& note) {
    ChatSource s;
    s.kind = std::move(kind);
    s.refId = note.id;
    s.title = note.title;
    // A notebook entry has no start time, so its date is that of the last change.
    s.atMs = note.updated_at_ms;
    return s;
}

// Groups the hits by meeting, loads each transcript once, and turns the hits into merged windows
// of lines. A meeting with hits far apart gives several sources, in the order of the transcript.
StorageResult<std::vector<FonteDaBusca>> transcript_sources(Store& store, const std::vector<TranscriptHit>& hits) {
    std::vector<FonteDaBusca> out;
    // A list of pairs and not a map, so that meetings keep the order in which their first hits
    // came and the earliest ones fill the limited places.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> by_meeting;
    for (const auto& hit : hits) {
        auto it = std::find_if(by_meeting.begin(), by_meeting.end(),
                               [&](const auto& entry) { return entry.first == hit.meeting_id; });
        if (it == by_meeting.end()) {
            by_meeting.push_back({hit.meeting_id, {}});
            it = by_meeting.end() - 1;
        }
        it->second.push_back(hit.segment_id);
    }
    for (const auto& [meeting_id, segment_ids] : by_meeting) {
        if (out.size() >= kMaxSourcesPerList) break;
        auto meeting = ZUB_TRY(meeting_by_id(store, meeting_id));
        // The hit points to a meeting that the store no longer has; the other meetings still
        // count.
        if (!meeting) continue;
        auto segments = ZUB_TRY(transcript(store, meeting_id));
        std::vector<std::pair<int, int>> windows;
        const int count = static_cast<int>(segments.size());
        for (auto id : segment_ids) {
            auto at = std::find_if(segments.begin(), segments.end(), [&](const auto& s) { return s.id == id; });
            // A hit whose segment is not in the loaded transcript is passed over. If this leaves
            // no window, the meeting gives no source.
            if (at == segments.end()) continue;
            int i = static_cast<int>(at - segments.begin());
            // Both ends are held inside the transcript: in one of 10 lines, a hit at index 1 gives
            // 0 to 4 and a hit at index 8 gives 5 to 9.
            windows.emplace_back(std::max(i - kWindowReach, 0), std::min(i + kWindowReach, count - 1));
        }
        // The merge below compares each window with the last merged one only, which is enough only
        // when they are sorted by start.
        std::sort(windows.begin(), windows.end());
        std::vector<std::pair<int, int>> merged;
        for (const auto& w : windows) {
            // The "+ 1" also joins windows that touch without overlapping. Hits at 3 and 10 give 0
            // to 6 and 7 to 13, which become one excerpt from 0 to 13, so no line appears twice.
            if (!merged.empty() && w.first <= merged.back().second + 1) {
                merged.back().second = std::max(merged.back().second, w.second);
            } else {
                merged.push_back(w);
            }
        }
        for (const auto& [first, last] : merged) {
            // Tested again here because a single meeting can fill the list by itself.
            if (out.size() >= kMaxSourcesPerList) break;
            std::string lines;
            for (int i = first; i <= last; ++i) {
                if (i > first) lines += '\n';
                lines += enhance::linha_da_transcricao(segments[static_cast<std::size_t>(i)]);
            }
            // The time of the first line shown, not of the line that matched; the heading and the
            // source carry the same value.
            const auto offset = segments[static_cast<std::size_t>(first)].atMs;
            FonteDaBusca f;
            f.source = meeting_source("transcript", *meeting);
            f.source.offsetMs = offset;
            f.cabecalho = meeting_heading(*meeting, "transcrição " + rotulo_do_tempo(offset));
            f.trecho = recortar_trecho(lines);
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Gives none for a hit that is no longer a source, such as a deleted owner or an empty text, and
// an error only when the store fails. The caller skips none and goes on with the next hit.
StorageResult<std::optional<FonteDaBusca>> document_source(Store& store, const DocumentHit& hit,
                                                           const std::vector<std::string>& scoring) {
    using None = std::optional<FonteDaBusca>;
    if (hit.kind == "notes" || hit.kind == "shared") {
        auto meeting = ZUB_TRY(meeting_by_id(store, hit.ref_id));
        if (!meeting) return None{};
        const bool own = hit.kind == "notes";
        FonteDaBusca f;
        f.source = meeting_source(hit.kind, *meeting);
        f.cabecalho = meeting_heading(*meeting, own ? "sua nota privada" : "nota compartilhada");
        f.trecho = note_excerpt(enhance::nota_para_ia(own ? meeting->notes : meeting->sharedNotes), scoring);
        // The note may be blank once nota_para_ia has converted it, and a heading without an
        // excerpt would be of no use.
        if (is_blank(f.trecho)) return None{};
        return f;
    }
    if (hit.kind == "notebook") {
        // Not wrapped in ZUB_TRY, because not_found must become none here instead of ending the
        // whole search.
        auto note = notebook_note(store, hit.ref_id);
        if (!note && note.error() == StorageError::not_found) return None{};
        if (!note) return std::unexpected(note.error());
        FonteDaBusca f;
        f.source = note_source("notebook", *note);
        f.cabecalho = fmt::format("Anotação «{}»", heading_title(note->title));
        f.trecho = note_excerpt(enhance::nota_para_ia(note->body), scoring);
        if (is_blank(f.trecho)) return None{};
        return f;
    }
    if (!hit.kind.starts_with("lousa_")) return None{};
    auto snapshot = ZUB_TRY(whiteboard_snapshot(store, hit.ref_id));
    if (!snapshot) return None{};
    const bool has_text = !is_blank(snapshot->texto);
    // A board needs text or an image to count. With an image alone, the excerpt is the fixed
    // phrase that points to it; with both, the text is the excerpt and the image goes along.
    if (!has_text && !snapshot->imagem) return None{};
    FonteDaBusca f;
    f.trecho = has_text ? recortar_trecho(snapshot->texto) : std::string(kDrawingOnly);
    f.imagem = snapshot->imagem;
    // From here on the owner recorded in the snapshot decides, not the kind of the hit.
    if (snapshot->owner_kind == "notes" || snapshot->owner_kind == "shared") {
        auto meeting = ZUB_TRY(meeting_by_id(store, snapshot->owner_id));
        if (!meeting) return None{};
        const bool own = snapshot->owner_kind == "notes";
        const auto& note = own ? meeting->notes : meeting->sharedNotes;
        // A board removed from its note is still indexed; it is no source any more.
        if (note.find(hit.ref_id) == std::string::npos) return None{};
        f.source = meeting_source("lousa_" + snapshot->owner_kind, *meeting);
        f.cabecalho = meeting_heading(*meeting, own ? "lousa da sua nota privada" : "lousa da nota compartilhada");
        return f;
    }
    if (snapshot->owner_kind == "notebook") {
        auto note = notebook_note(store, snapshot->owner_id);
        if (!note && note.error() == StorageError::not_found) return None{};
        if (!note) return std::unexpected(note.error());
        // The same test as for meeting notes: the board counts only while the entry's body still
        // holds its id.
        if (note->body.find(hit.ref_id) == std::string::npos) return None{};
        f.source = note_source("lousa_notebook", *note);
        f.cabecalho = fmt::format("Lousa na anotação «{}»", heading_title(note->title));
        return f;
    }
    return None{};
}

}  // namespace

// Query terms, stop words and paragraphs must all pass through this one form to be comparable:
// "Reunião" becomes "reuniao". When lower-casing gives no result, the text is used as it came and
// only its accents are folded.
std::string normalizar_para_busca(std::string_view text) {
    return fold_accents(to_lower_unicode(text).value_or(std::string(text)));
}

// Returns distinct terms in order of first appearance, and buscar_para_o_chat relies on that order
// when it cuts the list. "Reunião 42 com Ana sobre Q3" gives "42" and "ana": three words are stop
// words and "q3" is too short.
std::vector<std::string> termos_da_busca(std::string_view text) {
    auto normal = normalizar_para_busca(text);
    std::vector<std::string> terms;
    std::size_t i = 0;
    std::string word;
    std::size_t chars = 0;
    bool digits_only = true;
    auto flush = [&] {
        if (!word.empty()) {
            // Numbers may be shorter than words: "42" stays, while "7" and "de" go. The length is
            // counted in characters, not bytes, so letters that take several bytes count once.
            const bool keep = digits_only ? chars >= 2 : chars >= 3;
            if (keep && !is_stop_word(word) && std::find(terms.begin(), terms.end(), word) == terms.end())
                terms.push_back(word);
        }
        // The state is reset even when the word was dropped or empty, as with two separators in a
        // row.
        word.clear();
        chars = 0;
        digits_only = true;
    };
    while (i < normal.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(normal, i);
        if (!is_word_char(c)) {
            flush();
            continue;
        }
        word.append(normal, start, i - start);
        ++chars;
        // Only ASCII digits keep the flag. One other character makes the whole word subject to the
        // limit of three.
        if (c < U'0' || c > U'9') digits_only = false;
    }
    // A word that reaches the end of the text has no separator after it, so it is closed here.
    flush();
    return terms;
}

std::string recortar_trecho(std::string_view text) {
    auto cut = take_chars(text, kMaxExcerptChars);
    // Equal byte sizes mean that nothing was cut, and then no ellipsis is added. A cut excerpt is
    // kMaxExcerptChars characters plus the ellipsis.
    if (cut.size() == text.size()) return cut;
    return cut + "…";
}

std::string data_da_reuniao(std::int64_t at_ms) {
    using namespace std::chrono;
    // Rounds down and not toward zero, so times before 1970 fall on the right day: 0 gives
    // 01/01/1970 and -1 gives 31/12/1969. The day is the UTC one; no time zone is applied.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(at_ms)));
    const year_month_day ymd(day);
    return fmt::format("{:02}/{:02}/{}", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                       static_cast<int>(ymd.year()));
}

// Shows hours only from one hour up: 3,599,999 ms gives "59:59" and 5,025,000 ms gives "01:23:45".
// A negative offset is shown as "00:00".
std::string rotulo_do_tempo(std::int64_t offset_ms) {
    const std::int64_t ms = std::max<std::int64_t>(offset_ms, 0);
    const auto hours = ms / 3'600'000;
    const auto minutes = (ms / 60'000) % 60;
    const auto seconds = (ms / 1'000) % 60;
    if (ms < 3'600'000) return fmt::format("{:02}:{:02}", minutes, seconds);
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
}

StorageResult<std::vector<FonteDaBusca>> buscar_para_o_chat(Store& store, std::string_view message,
                                                            std::optional<std::string_view> earlier,
                                                            const std::vector<std::string>& kinds) {
    auto terms = termos_da_busca(message);
    // Two lists are kept: terms, without duplicates, goes into the query, while scoring ranks the
    // paragraphs and may hold a word twice.
    auto scoring = terms;
    if (earlier) {
        for (auto& t : termos_da_busca(*earlier)) {
            // Must come before the next line, which may move the word away.
            scoring.push_back(t);
            if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
        }
    }
    // The message's own terms stand first, so the cut falls on the earlier message's terms before
    // it touches them. The scoring list is not cut.
    if (terms.size() > kMaxQueryTerms) terms.resize(kMaxQueryTerms);
    if (terms.empty()) return std::vector<FonteDaBusca>{};

    // Terms hold letters and digits only, so quoting them is safe.
    std::string query;
    // For the terms "42" and "ana" the query reads "42"* OR "ana"*, so a hit needs just one of
    // them.
    for (const auto& t : terms) {
        if (!query.empty()) query += " OR ";
        query += "\"" + t + "\"*";
    }
    bool transcripts = false;
    std::vector<std::string> types;
    for (const auto& kind : kinds) {
        if (kind == "transcript") transcripts = true;
        // Asking for a kind of note also brings in the boards drawn in it, under the same name
        // with "lousa_" in front. Other words in the list are ignored.
        if (kind == "notes" || kind == "shared" || kind == "notebook") {
            types.push_back(kind);
            types.push_back("lousa_" + kind);
        }
    }
    // A limit of 0 switches the transcript side off when it was not asked for.
    auto hits = ZUB_TRY(search_hits(store, query, transcripts ? kTranscriptHits : 0, kDocumentHits, types));

    auto from_transcripts = ZUB_TRY(transcript_sources(store, hits.transcripts));
    std::vector<FonteDaBusca> from_documents;
    for (const auto& hit : hits.documents) {
        // Only hits that became sources count toward the limit, so skipped ones make room for
        // those after them.
        if (from_documents.size() >= kMaxSourcesPerList) break;
        auto source = ZUB_TRY(document_source(store, hit, scoring));
        if (source) from_documents.push_back(std::move(*source));
    }

    return alternar_fontes(std::move(from_documents), std::move(from_transcripts));
}

// Takes from the two lists in turn, documents first: two documents and three transcripts come out
// as D1, T1, D2, T2, T3 if all fit.
std::vector<FonteDaBusca> alternar_fontes(std::vector<FonteDaBusca> documents, std::vector<FonteDaBusca> transcripts) {
    std::vector<FonteDaBusca> out;
    std::size_t total = 0;
    auto offer = [&](FonteDaBusca& f) {
        // A source that would pass the budget is left out, but the loop goes on, so a shorter one
        // later may still fit. Only the bytes of the excerpts count, not headings or images.
        if (total + f.trecho.size() > kMaxExcerptBytesTotal) return;
        total += f.trecho.size();
        // Numbered by the place in the result, starting at 1, so sources left out make no gaps.
        f.source.n = out.size() + 1;
        out.push_back(std::move(f));
    };
    for (std::size_t i = 0; i < std::max(documents.size(), transcripts.size()); ++i) {
        if (i < documents.size()) offer(documents[i]);
        if (i < transcripts.size()) offer(transcripts[i]);
    }
    return out;
}

}  // namespace zub::chat
