/*
 * Turns the minutes commands into backend requests or into calls that generate and edit documents.
 * The request commands share one path: read the arguments, build the route from the id, await the
 * typed answer, and reduce it to the JSON the caller needs. The editing commands carry a ticket
 * taken at dispatch and hand it on with the work. Errors from the minutes layer pass through one
 * helper that turns them into their code.
 */
#include "commands/ata.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ata/edicao.hpp"
#include "ata/geracao.hpp"
#include "ata/pedido_da_ata.hpp"
#include "ata/records.hpp"
#include "context/states.hpp"
#include "lib/base64.hpp"
#include "lib/http/multipart.hpp"
#include "lib/unicode.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using ata::ErroDaAta;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kNotDocx = "nao_e_docx";

std::unexpected<Error> fail_with(const ErroDaAta& error) {
    return fail(ata::codigo_do_erro_da_ata(error));
}

// Keeps the order of `atas`, and gives [] for an empty list.
ordered_json atas_to_json(const std::vector<ata::AtaGerada>& atas) {
    auto out = ordered_json::array();
    for (const auto& a : atas) out.push_back(ata::serialize_ata(a));
    return out;
}

// The upload's form: "name", "file", then "description" only when it holds more than blanks.
backend::Body upload_form(std::string name, std::string bytes, const std::optional<std::string>& description) {
    std::vector<http::FormPart> parts;
    parts.push_back(http::FormPart::text("name", std::move(name)));
    parts.push_back(
        http::FormPart::file("file", std::move(bytes), std::string(ata::kDocxPartName), std::string(ata::kDocxType)));
    // A missing description and one of only blanks, such as "  ", send the same form, without that
    // part.
    if (description && !is_blank(*description)) parts.push_back(http::FormPart::text("description", *description));
    // The body and its content type must come from the same `multipart` call, since the type names
    // the boundary that separates the parts in the body.
    auto form = http::multipart(parts);
    return backend::Body::raw(std::move(form.body), std::move(form.content_type));
}

// Only given keys are written, so a key left out says nothing about that field. An empty string
// counts as given: name "A" with description "" yields both keys, while a null argument was
// already read as absent and is left out. With neither, the body is {}.
json rename_body(const std::optional<std::string>& name, const std::optional<std::string>& description) {
    json body = json::object();
    if (name) body["name"] = *name;
    if (description) body["description"] = *description;
    return body;
}

}  // namespace

asio::awaitable<Result<json>> generate_ata(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto template_id = ZUB_CO_TRY(args.required<std::string>("templateId"));
    auto done = co_await ata::gerar_ata(args.app(), std::move(meeting_id), std::move(template_id));
    if (!done) co_return fail_with(done.error());
    // Success carries no value of its own; reaching this line means the generation call returned
    // without an error.
    co_return json(nullptr);
}

asio::awaitable<Result<ordered_json>> list_atas(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    // The id is checked while the route is built, so a bad one returns before the request is made.
    auto path = ata::rota_com_id("/meetings/", meeting_id, "/ata");
    if (!path) co_return fail_with(path.error());
    auto lista = co_await ata::pedido_da_ata_como<ata::Lista<ata::AtaGerada>>(
        args.app(), http::Method::get, std::move(*path), backend::Body(), backend::RouteKind::list);
    if (!lista) co_return fail_with(lista.error());
    co_return atas_to_json(lista->items);
}

asio::awaitable<Result<json>> delete_ata(Args args) {
    auto ata_id = ZUB_CO_TRY(args.required<std::string>("ataId"));
    auto path = ata::rota_com_id("/atas/", ata_id);
    if (!path) co_return fail_with(path.error());
    // The answer is read as JSON only so that a failed request or an unreadable reply shows up as
    // an error; its value is not used.
    auto answer = co_await ata::pedido_da_ata_como<json>(args.app(), http::Method::del, std::move(*path));
    if (!answer) co_return fail_with(answer.error());
    co_return json(nullptr);
}

asio::awaitable<Result<ordered_json>> list_ata_templates(Args args) {
    auto type_id = ZUB_CO_TRY(args.required<std::string>("meetingTypeId"));
    auto path = ata::rota_com_id("/meeting-types/", type_id, "/ata-templates");
    if (!path) co_return fail_with(path.error());
    // `Lista` wraps the typed items, and only `items` is passed on to the caller.
    auto lista = co_await ata::pedido_da_ata_como<ata::Lista<ata::Modelo>>(
        args.app(), http::Method::get, std::move(*path), backend::Body(), backend::RouteKind::list);
    if (!lista) co_return fail_with(lista.error());
    co_return ata::serialize_modelos(lista->items);
}

asio::awaitable<Result<ordered_json>> upload_ata_template(Args args) {
    auto type_id = ZUB_CO_TRY(args.required<std::string>("meetingTypeId"));
    auto name = ZUB_CO_TRY(args.required<std::string>("name"));
    auto description = ZUB_CO_TRY(args.optional<std::string>("description"));
    auto content = ZUB_CO_TRY(args.required<std::string>("content"));
    // Decoding comes before the route, so when both the content and the type id are bad the caller
    // gets the content's code. Only the encoding is tested here: any valid base64 passes, whatever
    // its bytes hold.
    auto bytes = base64::decode(content);
    if (!bytes) co_return fail(kNotDocx);
    auto path = ata::rota_com_id("/meeting-types/", type_id, "/ata-templates");
    if (!path) co_return fail_with(path.error());
    // The decoded bytes are copied into a string as they are, zeros included, because the form
    // part takes its content as a string.
    auto form = upload_form(std::move(name), std::string(bytes->begin(), bytes->end()), description);
    auto uma = co_await ata::pedido_da_ata_como<ata::Uma>(args.app(), http::Method::post, std::move(*path),
                                                          std::move(form), backend::RouteKind::upload);
    if (!uma) co_return fail_with(uma.error());
    co_return ata::ata_template_to_json(uma->template_);
}

asio::awaitable<Result<ordered_json>> rename_ata_template(Args args) {
    auto template_id = ZUB_CO_TRY(args.required<std::string>("templateId"));
    auto name = ZUB_CO_TRY(args.optional<std::string>("name"));
    auto description = ZUB_CO_TRY(args.optional<std::string>("description"));
    auto path = ata::rota_com_id("/ata-templates/", template_id);
    if (!path) co_return fail_with(path.error());
    // Wrapped before the await, so the coroutine owns the body that is moved into the request.
    auto body = backend::Body(rename_body(name, description));
    auto uma =
        co_await ata::pedido_da_ata_como<ata::Uma>(args.app(), http::Method::patch, std::move(*path), std::move(body));
    if (!uma) co_return fail_with(uma.error());
    co_return ata::ata_template_to_json(uma->template_);
}

asio::awaitable<Result<json>> delete_ata_template(Args args) {
    auto template_id = ZUB_CO_TRY(args.required<std::string>("templateId"));
    auto path = ata::rota_com_id("/ata-templates/", template_id);
    if (!path) co_return fail_with(path.error());
    auto answer = co_await ata::pedido_da_ata_como<json>(args.app(), http::Method::del, std::move(*path));
    if (!answer) co_return fail_with(answer.error());
    co_return json(nullptr);
}

// Must be called when the command is dispatched, not inside its coroutine: the turn's place
// follows the order of these calls, and coroutines may start or resume in another order.
std::optional<async::Turns::Ticket> ata_edit_ticket(App& app) {
    return ata::tomar_vez(app);
}

// The live-edit state is looked up only to fail early when it was never registered; the object
// itself is not used here.
asio::awaitable<Result<ordered_json>> open_ata_template(Args args) {
    (void)ZUB_CO_TRY(args.state<AtaAoVivo>());
    auto template_id = ZUB_CO_TRY(args.required<std::string>("templateId"));
    // Taken after the argument checks, so a bad argument returns with the ticket still held by
    // `args`. It can be taken only once, and is empty when the dispatcher set none; either way it
    // goes on to the edit.
    auto ticket = args.take_ticket();
    auto opened = co_await ata::abrir_modelo(args.app(), std::move(template_id), std::move(ticket));
    if (!opened) co_return fail_with(opened.error());
    // The result is moved out of `opened`, which avoids copying the whole JSON tree.
    co_return std::move(*opened);
}

asio::awaitable<Result<json>> open_ata(Args args) {
    (void)ZUB_CO_TRY(args.state<AtaAoVivo>());
    auto ata_id = ZUB_CO_TRY(args.required<std::string>("ataId"));
    auto url = ZUB_CO_TRY(args.required<std::string>("url"));
    auto name = ZUB_CO_TRY(args.required<std::string>("name"));
    auto base_hash = ZUB_CO_TRY(args.required<std::string>("baseHash"));
    // The ticket moves into the call below, so the callee decides how long this edit keeps its
    // turn.
    auto ticket = args.take_ticket();
    auto opened = co_await ata::abrir_ata(args.app(), std::move(ata_id), std::move(url), std::move(name),
                                          std::move(base_hash), std::move(ticket));
    if (!opened) co_return fail_with(opened.error());
    co_return json(nullptr);
}

asio::awaitable<Result<json>> close_ata_template(Args args) {
    (void)ZUB_CO_TRY(args.state<AtaAoVivo>());
    auto ticket = args.take_ticket();
    // No outcome is examined: once the close has run, the caller gets null.
    co_await ata::fechar_edicao_do_modelo(args.app(), std::move(ticket));
    co_return json(nullptr);
}

}  // namespace zub::commands
