/*
 * Takes a chat turn from the user's input to a body ready to send, stopping at the first error.
 * The attachments are checked before storage is touched; then the earlier conversation is read,
 * the new message stored, and the search and notebook context run last. That order keeps the new
 * message out of its own history. An error after the message is stored returns without removing
 * it. Everything the body points into lives in one shared owner that travels with the body.
 */
#include "chat/preparo.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "chat/anotacoes.hpp"
#include "chat/attachments.hpp"
#include "chat/turno.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/base64.hpp"
#include "lib/unicode.hpp"
#include "storage/store.hpp"

namespace zub::chat {
namespace {

// What the request's body points into: the turn's images (their Base64 texts go out as they
// came), the board images' texts and the texts written around them.
struct CorpoDoTurno {
    std::vector<ImagemNova> images;
    // Must be complete before views of its strings are taken, since growth may move them.
    std::vector<std::string> boards;
    CorpoEmPartes corpo;
};

std::unexpected<AiError> refused(std::string code) {
    return std::unexpected(AiError::refused(std::move(code)));
}
std::unexpected<AiError> storage(StorageError e) {
    return std::unexpected(AiError::storage(e));
}

}  // namespace

// `images` is emptied only once the message is stored and titled; an error before that leaves the
// caller's list as it was.
std::expected<TurnoPreparado, AiError> preparar_turno(App& app, const std::string& chat_id, const std::string& text,
                                                      std::vector<ImagemNova>& images,
                                                      const std::vector<DocumentoNovo>& documents,
                                                      const std::vector<std::string>& scopes_given) {
    auto scopes = escopos_de_busca(scopes_given);
    const std::string trimmed(trim_white_space(text));
    auto checked_images = validar_imagens(images);
    if (!checked_images) return refused(checked_images.error());
    auto checked_documents = validar_documentos(documents);
    if (!checked_documents) return refused(checked_documents.error());
    // Text of white space alone counts as empty, but one attachment is enough to go on.
    if (trimmed.empty() && checked_images->empty() && checked_documents->empty()) return refused("chat_empty");

    auto store = app.state<Store>();
    if (!store) return storage(StorageError::query);
    // Of the conversation before, the turn reads what it uses: the last messages for the history,
    // the latest user text the search goes back to, the latest proposal the notebook context
    // points at.
    std::optional<std::string> earlier_text;
    std::optional<std::string> proposta;
    std::vector<ChatTextScan> scans;
    // Only the search uses the earlier user text, so it is not looked for without scopes.
    if (!scopes.empty()) {
        scans.push_back({"user", "", [&](std::string_view text) {
                             // Blank texts are turned down, so a message that held only an
                             // attachment does not become the earlier text.
                             if (is_blank(text)) return false;
                             earlier_text = std::string(text);
                             return true;
                         }});
    }
    scans.push_back({"assistant", kAberturaDaProposta, [&](std::string_view text) {
                         proposta = id_da_ultima_proposta(text);
                         return proposta.has_value();
                     }});
    // Read before the new message is appended; afterwards the message could appear both in
    // "history" and in "message".
    auto earlier = last_chat_messages(*store, chat_id, kHistoryMessages, scans);
    if (!earlier) return storage(earlier.error());
    auto earlier_files = chat_file_texts(*store, chat_id);
    if (!earlier_files) return storage(earlier_files.error());

    auto stored = append_chat_message(*store, chat_id, "user", trimmed, *checked_images, *checked_documents, {});
    if (!stored) return storage(stored.error());
    // A message without text leaves the chat untitled, so a later one with text can still name it.
    if (!trimmed.empty()) {
        auto title = chat_title(*store, chat_id);
        if (!title) return storage(title.error());
        if (title->empty()) {
            if (auto r = rename_chat(*store, chat_id, titulo_da_conversa(trimmed)); !r) return storage(r.error());
        }
    }

    TurnoPreparado out;
    const std::string_view message = !trimmed.empty()          ? std::string_view(trimmed)
                                     : checked_images->empty() ? std::string_view("(arquivo anexado, sem texto)")
                                                               : std::string_view("(imagem anexada, sem texto)");
    auto history = nlohmann::json::array();
    for (const auto& m : *earlier)
        if (auto entry = historico_com_propostas(m)) history.push_back(std::move(*entry));

    // A checked image's text is canonical Base64 (the strict decoding accepts one text per byte
    // string), so it is the very text encoding its bytes would give: it is sent as it came, from
    // where it is (the body keeps the images).
    auto owner = std::make_shared<CorpoDoTurno>();
    // Moved before the views below are taken, so that they point into strings the owner keeps.
    owner->images = std::move(images);
    std::vector<ImagemParaAIa> attached;
    for (std::size_t i = 0; i < checked_images->size(); ++i)
        attached.push_back(
            {(*checked_images)[i].name, (*checked_images)[i].mime, trim_white_space(owner->images[i].data)});
    const auto documents_sent = arquivos_para_a_ia(*checked_documents, *earlier_files);

    std::vector<std::string>& board_texts = owner->boards;
    std::vector<ImagemParaAIa> boards;
    std::vector<std::string> board_names;
    std::optional<nlohmann::json> sources;
    if (!scopes.empty()) {
        emit_event(app, kChatPhase, chat_phase_payload(chat_id, "searching"));
        auto hits = buscar_para_o_chat(
            *store, trimmed, earlier_text ? std::optional<std::string_view>(*earlier_text) : std::nullopt, scopes);
        if (!hits) return storage(hits.error());
        // The subtraction cannot wrap below zero, because `validar_imagens` has refused more than
        // `kMaxImages`. A full set of attached images leaves a budget of 0.
        const std::size_t budget = std::min(kMaxBoardImages, kMaxImages - checked_images->size());
        std::vector<std::uint64_t> image_numbers;
        // The first boards in the order of the hits get the places; later ones still go as text
        // sources.
        for (const auto& hit : *hits)
            if (image_numbers.size() < budget && hit.imagem) image_numbers.push_back(hit.source.n);
        for (const auto& hit : *hits) {
            if (std::find(image_numbers.begin(), image_numbers.end(), hit.source.n) == image_numbers.end()) continue;
            board_names.push_back(fmt::format("lousa-{}.png", hit.source.n));
            board_texts.push_back(base64::encode(std::span<const std::uint8_t>(*hit.imagem)));
        }
        // A second loop on purpose: pointing at `board_texts` while it was still growing could
        // leave views of moved strings.
        for (std::size_t i = 0; i < board_texts.size(); ++i)
            boards.push_back({board_names[i], "image/png", board_texts[i]});
        // Takes the same numbers as the loop above, so a label mentions an image only when that
        // image is sent.
        sources = fontes_para_a_ia(*hits, image_numbers);
        for (const auto& hit : *hits) out.sources.push_back(hit.source);
    }

    std::vector<std::string> references;
    for (const auto& s : out.sources)
        if (s.kind == "notebook" || s.kind == "lousa_notebook") references.push_back(s.refId);
    // Runs after the search because the references come from the sources it found; without scopes
    // that list is empty.
    auto notebook = contexto_com_proposta(*store, trimmed, proposta, references);
    if (!notebook) return storage(notebook.error());
    escrever_corpo_do_turno(owner->corpo, message, history, attached, documents_sent, boards, sources, *notebook);
    // Copied before the owner is moved on the next line, which leaves `owner` null. Moving the
    // pointer does not move what it owns, so the parts stay valid.
    out.body.parts = owner->corpo.parts;
    out.body.keep = std::move(owner);
    return out;
}

}  // namespace zub::chat
