#pragma once
// Around the note proposals the assistant writes into its answers and around the notebook: the
// proposals of a text, a stored message as one history entry of a chat request (proposals as
// one-line markers, attachments named), and the notebook context every chat request carries (an
// index of folders and notes and up to three whole notes). Holds no state; logs nothing.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/chats.hpp"
#include "storage/storage_error.hpp"

namespace zub {
class Store;
}

namespace zub::chat {

/// One proposal block "`````zub-anotacao" … "\n`````" of a text.
struct PropostaDeAnotacao {
    std::size_t start = 0;  ///< the opening fence
    std::size_t end = 0;    ///< just after the closing fence
    std::string acao;
    std::string titulo;
    std::optional<std::string> id;
    bool operator==(const PropostaDeAnotacao&) const = default;
};

/// The opening fence of a proposal block.
inline constexpr std::string_view kAberturaDaProposta = "`````zub-anotacao";
inline constexpr std::size_t kMaxHistoryChars = 100'000;
inline constexpr std::size_t kMaxIndexedNotes = 150;
inline constexpr std::size_t kMaxContextNotes = 3;
inline constexpr std::size_t kMaxContextNoteChars = 20'000;

/// The proposals of a text, in text order. Pure.
std::vector<PropostaDeAnotacao> blocos_de_anotacao(std::string_view text);
/// {"role", "content"} of a stored message, proposals as markers and attachments named; none when
/// the content is blank. Pure.
std::optional<nlohmann::json> historico_com_propostas(const ChatMessage& message);
/// Full Unicode lower case with the accents folded, ñ kept. Pure.
std::string normalizar_para_comparar(std::string_view text);

/// A notebook folder as `caminho_da_pasta` reads it.
struct PastaDoCaderno {
    std::string name;
    std::optional<std::string> parent_id;
};
/// "Outer / … / Folder", the 50 folders nearest the given one at most; "" for none or unknown.
std::string caminho_da_pasta(const std::map<std::string, PastaDoCaderno, std::less<>>& folders,
                             const std::optional<std::string>& folder_id);

/// {"index", "notes"}: the index of the notebook and up to three notes the conversation points at
/// (the last proposal id of the latest assistant message that has one, notes named by title in the
/// message, the search's note references). Blocking; a storage failure (a missing note is none)
/// is the error.
StorageResult<nlohmann::json> contexto_das_anotacoes(Store& store, std::string_view message,
                                                     const std::vector<ChatMessage>& earlier,
                                                     const std::vector<std::string>& references);
/// The id the last proposal of `text` that names one gives; none without one.
std::optional<std::string> id_da_ultima_proposta(std::string_view text);
/// `contexto_das_anotacoes` with the conversation's pointer already found: `proposta`, the id
/// `id_da_ultima_proposta` gives for the latest assistant message that has one.
StorageResult<nlohmann::json> contexto_com_proposta(Store& store, std::string_view message,
                                                    const std::optional<std::string>& proposta,
                                                    const std::vector<std::string>& references);

}  // namespace zub::chat
