/*
 * Turns a viewer error into a full Portuguese sentence for the log and a coarser code for the
 * interface. Two kinds blame the caller's input and give kParametroInvalido; the rest give
 * kInterno.
 */
#include "visualizador/erro.hpp"

namespace zub {

std::string ErroDoVisualizador::log_text() const {
    switch (tipo) {
        case Tipo::address_refused:
            return "endereço que o visualizador não abre";
        case Tipo::area_invalida:
            return "área do modal inválida";
        case Tipo::sem_janela_principal:
            return "a janela principal não existe";
        case Tipo::nao_abriu_fora:
            return "não abriu fora do app: " + detalhe;
        case Tipo::framework:
            return detalhe;
    }
    // Reached only if tipo holds a value outside the enumerators handled above.
    return detalhe;
}

std::string_view ErroDoVisualizador::code() const {
    switch (tipo) {
        case Tipo::address_refused:
        case Tipo::area_invalida:
            return kParametroInvalido;
        case Tipo::sem_janela_principal:
        case Tipo::nao_abriu_fora:
        case Tipo::framework:
            return kInterno;
    }
    return kInterno;
}

}  // namespace zub
