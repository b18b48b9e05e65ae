#pragma once
// The minutes commands: generation, the generated minutes of a meeting, the templates of a
// meeting type, and editing a template or generated minutes in this machine's word processor.
// Every failure answers the code of its `ErroDaAta` ("unauthorized", "fetch", "outro_editando",
// "versao_mudou", "disco" or the server's refusal text); an id that cannot be one path segment
// answers "caminho_invalido" before anything is sent.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `generate_ata {meetingId, templateId}` → null once the stream ended; each "data:" value of
/// the stream went out as "ata:geracao".
boost::asio::awaitable<Result<nlohmann::json>> generate_ata(Args args);
/// `list_atas {meetingId}` → the meeting's generated minutes in the backend's order.
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_atas(Args args);
/// `delete_ata {ataId}` → null (the answer must be JSON: an empty 2xx is "fetch").
boost::asio::awaitable<Result<nlohmann::json>> delete_ata(Args args);

/// `list_ata_templates {meetingTypeId}` → the type's templates in the backend's order.
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_ata_templates(Args args);
/// `upload_ata_template {meetingTypeId, name, description?, content}` → the created template.
/// "nao_e_docx" (nothing sent) when "content" is not strict padded base64.
boost::asio::awaitable<Result<nlohmann::ordered_json>> upload_ata_template(Args args);
/// `rename_ata_template {templateId, name?, description?}` → the template; PATCH with the keys
/// given.
boost::asio::awaitable<Result<nlohmann::ordered_json>> rename_ata_template(Args args);
/// `delete_ata_template {templateId}` → null.
boost::asio::awaitable<Result<nlohmann::json>> delete_ata_template(Args args);

/// The ticket of `open_ata_template`, `open_ata` and `close_ata_template`, taken at dispatch:
/// they run one at a time, in the order they were sent.
std::optional<async::Turns::Ticket> ata_edit_ticket(App& app);
/// `open_ata_template {templateId}` → the template as the edit started.
boost::asio::awaitable<Result<nlohmann::ordered_json>> open_ata_template(Args args);
/// `open_ata {ataId, url, name, baseHash}` → null.
boost::asio::awaitable<Result<nlohmann::json>> open_ata(Args args);
/// `close_ata_template` → null, always.
boost::asio::awaitable<Result<nlohmann::json>> close_ata_template(Args args);

}  // namespace zub::commands
