#pragma once
// The chat turn's local steps, before its request leaves; compiled apart from the turn's
// coroutine. Inside the chat only.
#include <expected>
#include <string>
#include <vector>

#include "agents/ai_error.hpp"
#include "chat/records.hpp"
#include "lib/http/client.hpp"
#include "storage/chats.hpp"

namespace zub {
class App;
}

namespace zub::chat {

/// What the local steps hand to the request: the body (JSON text in parts), the answer's sources.
struct TurnoPreparado {
    http::BodyParts body;
    std::vector<ChatSource> sources;
};

/// Everything before the request leaves: the attachments checked, the user's message stored (an
/// untitled chat titled from it), the search, the notebook context and the request's body.
/// `images` is moved into the body, which sends their Base64 texts from where they are. Blocking.
std::expected<TurnoPreparado, AiError> preparar_turno(App& app, const std::string& chat_id, const std::string& text,
                                                      std::vector<ImagemNova>& images,
                                                      const std::vector<DocumentoNovo>& documents,
                                                      const std::vector<std::string>& scopes_given);

}  // namespace zub::chat
