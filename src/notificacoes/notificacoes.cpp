/*
 * Reads notices and categories sent by the interface, hands notices to the toast code and keeps
 * the answers until the interface collects them. Start-up data and categories live in one registry
 * per App, while answers wait in the separate `Fila` state. An incoming answer is queued first and
 * announced by an event afterwards; the event carries no answer, so the listener has to take it
 * from the queue.
 */
#include "notificacoes/notificacoes.hpp"

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "notificacoes/toasts.hpp"

namespace zub::notificacoes {
namespace {

using Json = nlohmann::json;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

}  // namespace

std::expected<Acao, std::string> Acao::from_json(const Json& value) {
    // The 4 is the length of the array form and each number below is a position in it, so ["a",
    // "Abrir", true, false] fills the fields in that order.
    auto r = json::RecordReader::open(value, "Acao", 4);
    Acao a;
    a.id = r.required<std::string>("id", 0);
    a.rotulo = r.required<std::string>("rotulo", 1);
    a.primeiro_plano = r.flag("primeiroPlano", false, 2);
    a.destrutiva = r.flag("destrutiva", false, 3);
    return r.finish(std::move(a));
}

std::expected<Categoria, std::string> Categoria::from_json(const Json& value) {
    auto r = json::RecordReader::open(value, "Categoria", 2);
    Categoria c;
    c.id = r.required<std::string>("id", 0);
    c.acoes = r.list<Acao>("acoes", 1);
    return r.finish(std::move(c));
}

std::expected<Aviso, std::string> Aviso::from_json(const Json& value) {
    auto r = json::RecordReader::open(value, "Aviso", 7);
    Aviso a;
    a.id = r.required<std::string>("id", 0);
    a.titulo = r.required<std::string>("titulo", 1);
    a.subtitulo = r.optional<std::string>("subtitulo", 2);
    a.corpo = r.optional<std::string>("corpo", 3);
    a.grupo = r.optional<std::string>("grupo", 4);
    a.categoria = r.optional<std::string>("categoria", 5);
    // A notice that leaves this out gets true, unlike the button flags, which default to false.
    a.som = r.flag("som", true, 6);
    return r.finish(std::move(a));
}

nlohmann::ordered_json to_json(const RespostaDeNotificacao& resposta) {
    auto out = nlohmann::ordered_json::object();
    out["id"] = resposta.id;
    out["acao"] = resposta.acao;
    return out;
}

NativeToastRegistry& native_toasts(App& app) {
    return app.ensure<NativeToastRegistry>();
}

void remember_app_config(App& app) {
    auto& avisos = native_toasts(app);
    avisos.toast_app_id.set(app.settings().identifier);
    // Set after the identifier: a thread that sees the handle through `get` also sees the
    // identifier stored before it.
    avisos.toast_app_handle.set(&app);
}

bool notifications_native(App& app) {
    return native_toasts(app).toast_app_handle.get() != nullptr;
}

void show_notice(App& app, const Aviso& aviso) {
    log::debug(kTarget, "aviso nativo pedido", {{"categoria", aviso.categoria.value_or("nenhuma")}});
    show_windows_toast(app, aviso);
}

void register_categories(App& app, const std::vector<Categoria>& categorias) {
    // One lock covers the whole list, so a reader under the same lock never sees it half
    // registered.
    auto categories = native_toasts(app).toast_categories.lock();
    if (categories.poisoned()) return;
    // An existing category is replaced whole; its old buttons are not merged with the new ones.
    for (const auto& categoria : categorias) (*categories)[categoria.id] = categoria;
}

std::vector<RespostaDeNotificacao> take_notification_responses(App& app, const std::optional<std::string>& so,
                                                               const std::optional<std::string>& exceto) {
    auto fila = app.state<Fila>();
    if (!fila) return {};
    // Held until the remaining answers are put back, so one arriving during the split waits and is
    // not overwritten.
    auto respostas = fila->respostas.lock();
    if (respostas.poisoned()) return {};
    std::vector<RespostaDeNotificacao> handed_out;
    // With `so` "nota:" and `exceto` "nota:1", the queue "nota:1", "nota:2", "sala:3" hands out
    // only "nota:2"; the other two stay, in order.
    std::vector<RespostaDeNotificacao> staying;
    for (auto& resposta : *respostas) {
        bool stays = (so && !starts_with(resposta.id, *so)) || (exceto && starts_with(resposta.id, *exceto));
        (stays ? staying : handed_out).push_back(std::move(resposta));
    }
    *respostas = std::move(staying);
    return handed_out;
}

void on_toast_response(App& app, RespostaDeNotificacao resposta) {
    log::info(kTarget, "resposta de notificação", {{"acao", resposta.acao}});
    if (auto fila = app.state<Fila>()) {
        // This lock ends with the block, before the event goes out, so a listener that takes the
        // answers at once does not meet it still held.
        auto respostas = fila->respostas.lock();
        if (!respostas.poisoned()) respostas->push_back(std::move(resposta));
    }
    emit_event(app, kResponseEvent);
}

}  // namespace zub::notificacoes
