#pragma once
// The chat turn's search over the user's own material: one full-text query over transcripts and
// documents, excerpts cut around the hits (transcript windows, the best paragraphs of notes, board
// texts), numbered in one list that alternates documents and transcripts within 48,000 bytes.
// Blocking (several storage calls, each under the Store lock for its own length); any thread;
// the first storage failure ends the search. Logs nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chat_source.hpp"
#include "storage/storage_error.hpp"

namespace zub {
class Store;
}

namespace zub::chat {

/// One source found for a chat turn: its ChatSource, the heading and excerpt the request
/// carries, and a board's image.
struct FonteDaBusca {
    ChatSource source;
    std::string cabecalho;
    std::string trecho;
    std::optional<std::vector<std::uint8_t>> imagem;
    bool operator==(const FonteDaBusca&) const = default;
};

inline constexpr std::size_t kMaxQueryTerms = 12;
inline constexpr std::size_t kMaxSourcesPerList = 8;
inline constexpr std::size_t kMaxExcerptChars = 2400;
inline constexpr std::size_t kMaxExcerptBytesTotal = 48'000;

/// Full Unicode lower case, then the accents of `fold_accents` folded (as `sem_acento`).
std::string normalizar_para_busca(std::string_view text);
/// The distinct terms of a text: runs of letters and digits, at least 2 characters for a number
/// and 3 for anything else, stop words left out; in order of first appearance.
std::vector<std::string> termos_da_busca(std::string_view text);
/// The text, or its first 2400 characters and "…".
std::string recortar_trecho(std::string_view text);
/// "dd/mm/yyyy" of a UTC instant.
std::string data_da_reuniao(std::int64_t at_ms);
/// "mm:ss" below an hour, else "hh:mm:ss" (negative offsets count as 0).
std::string rotulo_do_tempo(std::int64_t offset_ms);

/// Documents and transcripts alternated (document first), each source left out that would take
/// the excerpts past 48,000 bytes; numbered from 1.
std::vector<FonteDaBusca> alternar_fontes(std::vector<FonteDaBusca> documents, std::vector<FonteDaBusca> transcripts);

/// The sources for a message (and the earlier user text of the chat) over the given kinds
/// ("transcript", "notes", "shared", "notebook"; others ignored). No terms: [] without a query.
StorageResult<std::vector<FonteDaBusca>> buscar_para_o_chat(Store& store, std::string_view message,
                                                            std::optional<std::string_view> earlier,
                                                            const std::vector<std::string>& kinds);

}  // namespace zub::chat
