#include "sugestao/records.hpp"

namespace zub {
namespace {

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
                   [&](const MotivoDaSugestao::Convidados& m) {
                       out["kind"] = "convidados";
                       out["cliente"] = m.cliente;
                       out["orvane"] = m.orvane;
                   },
                   [&](const MotivoDaSugestao::Dominio& m) {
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

}  // namespace zub
