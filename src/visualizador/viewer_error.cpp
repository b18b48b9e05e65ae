/*
 * Maps the kind of a viewer error to its log sentence and to one of two interface codes. Only
 * nao_abriu_fora and framework carry text in detalhe, so only they show it in the log.
 */
#include "visualizador/viewer_error.hpp"

namespace zub {

std::string ErroDoVisualizador::log_text() const {
    switch (tipo) {
        case Tipo::address_refused:
            return "endereço que o visualizador não abre";
        case Tipo::invalid_area:
            return "área do modal inválida";
        case Tipo::without_main_window:
            return "a janela principal não existe";
        case Tipo::nao_abriu_fora:
            return "não abriu fora do app: " + detalhe;
        case Tipo::framework:
            return detalhe;
    }
    return detalhe;
}

std::string_view ErroDoVisualizador::code() const {
    switch (tipo) {
        case Tipo::address_refused:
        case Tipo::invalid_area:
            return kParametroInvalido;
        case Tipo::without_main_window:
        case Tipo::nao_abriu_fora:
        case Tipo::framework:
            return kInterno;
    }
    // A value outside the enumerators counts as an internal error.
    return kInterno;
}

}  // namespace zub
