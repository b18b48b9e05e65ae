#pragma once
// What the speaker suggestion sends the AI: a bounded excerpt of the transcript that puts the
// passages mentioning the meeting's people and the candidate voices' own words first, and the
// meeting's people in the short form the AI reads. Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "meetings/records.hpp"
#include "storage/segments.hpp"

namespace zub::falantes {

/// Bytes of the excerpt's text, line feeds and gap marks included.
inline constexpr std::size_t kExcerptBudgetBytes = 16000;
/// Characters of a segment's text kept in its line.
inline constexpr std::size_t kLineTextChars = 600;
/// Segments of each candidate voice taken for their own words, longest first.
inline constexpr std::size_t kOwnWordsPerLabel = 3;
/// Segments taken before and after a mention of a person.
inline constexpr std::size_t kMentionWindow = 2;
/// The line that stands for the segments left out between two kept ones ("…").
inline constexpr std::string_view kGapLine = "\u2026\n";

/// Maps each accented lower-case Latin letter à-ä, ç, è-ë, ì-ï, ò-ö, ù-ü of already lower-cased
/// text to its ASCII letter; every other character (ñ, å, æ, ð, ÷, ø, upper case) stays.
std::string fold_accents_for_names(std::string_view text);

/// "[Eu] " for the local side, else "[Voz <label>] " or "[Participante] " without a label,
/// followed by the text trimmed at both ends and cut to its first 600 characters.
std::string linha_da_voz(const TranscriptSegment& segment);

/// The excerpt: lines (`linha_da_voz`, each ending in a line feed) of the segments picked first
/// around mentions of the people's first names, then the three longest segments of each
/// candidate label, then the most recent ones, as long as the whole text stays within
/// `kExcerptBudgetBytes`; written in time order, each run of left-out segments between two kept
/// ones marked by a line "…". No segments give "".
std::string transcricao_para_vozes(const std::vector<TranscriptSegment>& segments,
                                   const std::vector<std::string>& names, const std::vector<std::string>& candidates);

/// {"name", "role": the trimmed job title and project role that are not empty, joined by
/// " · " ("" when neither), "side": "client" or "internal"}.
nlohmann::json pessoa_para_ia(const AttendanceEntry& entry);

}  // namespace zub::falantes
