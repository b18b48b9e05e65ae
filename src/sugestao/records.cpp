/*
 * Turns suggestions and their reasons into JSON objects whose keys keep the order in which they
 * are assigned. The suggestion serialiser calls the reason serialiser for each entry, so the array
 * follows the order of the vector. No state is kept between calls.
 */
#include "sugestao/records.hpp"

namespace zub {
namespace {

// Merges the lambdas' call operators into one overload set, so `std::visit` picks the branch by
// the type held. A new alternative without a lambda of its own stops the build.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

nlohmann::ordered_json to_json(const MotivoDaSugestao& motivo) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(Overload{
                   [&](const MotivoDaSugestao::Historico& m) {
                       out["kind"] = "historico";
                       out["titulo"] = m.titulo;
                       out["quando"] = m.quando;
                   },
                   [&](const MotivoDaSugestao::GuestCounts& m) {
                       out["kind"] = "convidados";
                       out["cliente"] = m.cliente;
                       out["orvane"] = m.orvane;
                   },
                   [&](const MotivoDaSugestao::EmailDomain& m) {
                       out["kind"] = "dominio";
                       out["dominio"] = m.dominio;
                   },
                   [&](const MotivoDaSugestao::Titulo& m) {
                       out["kind"] = "titulo";
                       out["termo"] = m.termo;
                   },
               },
               motivo.motivo);
    return out;
}

nlohmann::ordered_json to_json(const Sugestao& sugestao) {
    // Only an absent value becomes null; a present but empty string is written as "".
    auto or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["projectId"] = or_null(sugestao.projectId);
    out["projeto"] = or_null(sugestao.projeto);
    out["cliente"] = or_null(sugestao.cliente);
    out["groupId"] = or_null(sugestao.groupId);
    out["grupo"] = or_null(sugestao.grupo);
    out["meetingTypeId"] = or_null(sugestao.meetingTypeId);
    out["tipo"] = or_null(sugestao.tipo);
    // Declared as an array so that a suggestion without reasons gives [] and not null.
    nlohmann::ordered_json motivos = nlohmann::ordered_json::array();
    for (const auto& motivo : sugestao.motivos) motivos.push_back(to_json(motivo));
    out["motivos"] = std::move(motivos);
    return out;
}

}  // namespace zub
