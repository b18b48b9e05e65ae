#pragma once
// The plain-text description of a meeting that every AI request about it carries, and the text
// work that readies a meeting's notes and transcript for an AI route. Everything here is
// synchronous; the functions that take a Store make several storage calls, each under the Store
// lock for its own length only. No state of their own.
#include <map>
#include <string>
#include <string_view>

#include "agents/ai_error.hpp"
#include "lib/json/instances.hpp"
#include "storage/segments.hpp"
#include "storage/storage_error.hpp"

namespace zub {
class Store;
}

namespace zub::enhance {

/// The meeting context in Portuguese, one line feed after every line: title, client, project,
/// the people present of each side (or the attendees), the group, then the meeting-type path
/// with its contexts, the own type's best practices and sections. Empty for a missing or
/// unreadable meeting; a project, group, people list or type path that cannot be read leaves
/// its block out. Blocking; never fails.
std::string contexto_da_reuniao(Store& store, std::string_view meeting_id);

/// The note without its "```lousa" board blocks (fences included; an unclosed block drops the
/// rest) and without the u/span/mark tags that carry nothing or a style. Pure.
std::string nota_para_ia(std::string_view text);

/// Each "```lousa" block replaced by the board map's text for the block's key (its first
/// non-blank line's first word) and a line feed; a block whose key is not in the map is dropped.
/// An empty map gives the text unchanged. Pure.
std::string expandir_lousas(std::string_view text, const std::map<std::string, std::string>& boards);

/// "who: text": the resolved speaker name, else the label, else "Participante" (them) or "Eu" (me).
std::string linha_da_transcricao(const TranscriptSegment& segment);

/// The meeting's transcript lines in time order, joined by line feeds. Blocking; a failed read
/// answers its StorageError.
StorageResult<std::string> transcricao_em_texto(Store& store, std::string_view meeting_id);

/// The input of the enhanced-notes request.
struct EnhanceInput {
    std::string notes;       ///< `nota_para_ia` of the shared notes
    std::string transcript;  ///< `transcricao_em_texto`
    std::string context;     ///< `contexto_da_reuniao`
    bool operator==(const EnhanceInput&) const = default;
};

/// Reads the three texts; a missing meeting is the refusal "not_found", a failed read its
/// StorageError. Blocking.
std::expected<EnhanceInput, AiError> entrada_da_melhoria(Store& store, std::string_view meeting_id);

inline constexpr std::string_view kEnhanceDone = "enhance:done";
/// {"meetingId", "text"}: the payload of "enhance:done".
nlohmann::ordered_json enhance_done_payload(std::string_view meeting_id, std::string_view text);

}  // namespace zub::enhance
