#pragma once
// The chat turn: one message of the user answered by the backend's chat route. The attachments
// are checked, the user's message is stored (an untitled chat takes its title from it), one
// request is built from the recent conversation, the attachments, files attached earlier, the
// local search and the notebook context, the streamed answer goes to the interface
// ("chat:phase", "chat:delta") and is stored with its sources ("chat:done"). "chats:changed"
// follows the request's building and the answer's storing. Logs under zub_desktop_lib::chat.
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_error.hpp"
#include "chat/busca.hpp"
#include "chat/records.hpp"
#include "lib/json/instances.hpp"
#include "storage/chats.hpp"

namespace zub {
class App;
}

namespace zub::chat {

inline constexpr std::string_view kChatRoute = "/chat";
inline constexpr std::size_t kMaxImages = 6;
inline constexpr std::size_t kMaxDocuments = 5;
inline constexpr std::size_t kHistoryMessages = 12;
inline constexpr std::size_t kMaxFileEntries = 8;
inline constexpr std::size_t kMaxFileChars = 200'000;
inline constexpr std::size_t kMaxBoardImages = 2;
inline constexpr std::size_t kTitleChars = 60;

/// The scopes the search knows ("transcript", "notes", "shared", "notebook"), in order, repeats kept.
std::vector<std::string> escopos_de_busca(const std::vector<std::string>& scopes);
/// The first line, trimmed; past 60 characters its first 60 (end trimmed) and "…".
std::string titulo_da_conversa(std::string_view text);
/// "chat_too_many_images" from 7 on, else each image checked in order.
std::expected<std::vector<NewChatImage>, std::string> validar_imagens(const std::vector<ImagemNova>& images);
/// "chat_too_many_files" from 6 on, else each document checked in order.
std::expected<std::vector<NewChatDocument>, std::string> validar_documentos(
    const std::vector<DocumentoNovo>& documents);
/// {"name", "mime", "text"}: the new documents, then the earlier files, at most 8 and 200,000
/// characters, a repeat of name and text sent once; a candidate past the budget is skipped.
nlohmann::json arquivos_para_a_ia(const std::vector<NewChatDocument>& documents,
                                  const std::vector<ChatFileText>& earlier);
/// {"n", "label", "text"} per hit, the label naming the attached board image where there is one.
nlohmann::json fontes_para_a_ia(const std::vector<FonteDaBusca>& hits, const std::vector<std::uint64_t>& image_numbers);

/// An image as the request carries it; `base64` holds only Base64 characters (it is written as
/// it stands).
struct ImagemParaAIa {
    std::string_view name;
    std::string_view mime;
    std::string_view base64;
};

/// The request's body in parts: the texts written for it (a deque, so a text stays where it is
/// while more are added) and, in order, the parts to send: views of those texts and, between
/// them, of the images' Base64 texts as given.
struct CorpoEmPartes {
    std::deque<std::string> texts;
    std::vector<std::string_view> parts;
};

/// `corpo_do_turno` written as parts into `out` (their concatenation is its text).
void escrever_corpo_do_turno(CorpoEmPartes& out, std::string_view message, const nlohmann::json& history,
                             const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                             const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                             const nlohmann::json& notebook);

/// The request's body as compact JSON text with the keys in ascending order at every level (the
/// text `json::compact` writes for the same tree), written once: "files" (the images as
/// {"content", "mime", "name"}, then `documents`, then the board images), "history", "message",
/// "notebook", and "search" ({"sources"}) only when there are `sources`.
std::string corpo_do_turno(std::string_view message, const nlohmann::json& history,
                           const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                           const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                           const nlohmann::json& notebook);

/// The turn. Runtime thread; local work on the blocking pool. Fails with the error whose code
/// the command answers (and "chat:failed" carries).
boost::asio::awaitable<std::expected<ChatMessage, AiError>> turno_do_chat(App& app, std::string chat_id,
                                                                          std::string text,
                                                                          std::vector<ImagemNova> images,
                                                                          std::vector<DocumentoNovo> documents,
                                                                          std::vector<std::string> scopes);

}  // namespace zub::chat
