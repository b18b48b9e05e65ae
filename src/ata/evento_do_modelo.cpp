/*
 * Builds the "ata:template" payloads from a state name or an `ErroDaAta`, and turns them into JSON
 * only when they are emitted.
 */
#include "ata/evento_do_modelo.hpp"

#include <utility>

#include "context/events.hpp"
#include "lib/json/write.hpp"

namespace zub::ata {

EventoDoModelo evento_do_modelo(std::string id, std::string_view estado) {
    return EventoDoModelo{std::move(id), std::string(estado), std::nullopt, std::nullopt, std::nullopt};
}

EventoDoModelo evento_do_modelo_com_erro(std::string id, const ErroDaAta& error) {
    // Recusado with text "x" is no conflict: it gives "erro", codigo "x" and detalhe "o servidor
    // recusou (x)".
    const bool conflict = error.kind == ErroDaAta::Kind::OutroEditando || error.kind == ErroDaAta::Kind::VersaoMudou;
    // The code is copied because its view may point into `error`, which the event can outlive.
    return EventoDoModelo{std::move(id), std::string(conflict ? kConflito : kErro), std::nullopt,
                          std::string(error.code()), error.log_text()};
}

nlohmann::ordered_json serialize_evento_do_modelo(const EventoDoModelo& evento) {
    // The ordered type keeps insertion order; plain `nlohmann::json` would sort the keys by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["templateId"] = evento.templateId;
    out["estado"] = evento.estado;
    out["version"] = records::value_or_null(evento.version);
    out["codigo"] = records::value_or_null(evento.codigo);
    out["detalhe"] = records::value_or_null(evento.detalhe);
    return out;
}

void avisar_ata_template(App& app, const EventoDoModelo& evento) {
    emit_event(app, kAtaTemplate, serialize_evento_do_modelo(evento));
}

}  // namespace zub::ata
