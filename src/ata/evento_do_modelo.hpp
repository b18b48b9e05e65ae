#pragma once
// "ata:template": how the interface follows the edit of a document ("aberto", "enviando",
// "enviado", "conflito", "erro", "fechado").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ata/erro_da_ata.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::ata {

inline constexpr std::string_view kAtaTemplate = "ata:template";

inline constexpr std::string_view kAberto = "aberto";
inline constexpr std::string_view kEnviando = "enviando";
inline constexpr std::string_view kEnviado = "enviado";
inline constexpr std::string_view kConflito = "conflito";
inline constexpr std::string_view kErro = "erro";
inline constexpr std::string_view kFechado = "fechado";

/// The payload of "ata:template". `templateId` is the minutes id for generated minutes.
struct EventoDoModelo {
    std::string templateId;
    std::string estado;
    std::optional<std::int64_t> version;
    std::optional<std::string> codigo;
    std::optional<std::string> detalhe;
    bool operator==(const EventoDoModelo&) const = default;
};

/// The event of `estado` with no version and no failure.
EventoDoModelo evento_do_modelo(std::string id, std::string_view estado);
/// The event of a failed re-upload: "conflito" for OutroEditando and VersaoMudou, "erro" for the
/// rest; "codigo" the error's code and "detalhe" its text.
EventoDoModelo evento_do_modelo_com_erro(std::string id, const ErroDaAta& error);
/// The five keys in order, empty ones as null.
nlohmann::ordered_json serialize_evento_do_modelo(const EventoDoModelo& evento);
/// Emits "ata:template" to every window; a failed emit is dropped. Any thread.
void avisar_ata_template(App& app, const EventoDoModelo& evento);

}  // namespace zub::ata
