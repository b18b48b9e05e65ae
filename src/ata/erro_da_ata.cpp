/*
 * Maps an `ErroDaAta` to two texts with one switch on `kind` each: a short code for the interface
 * to act on, and a Portuguese sentence to show or log.
 */
#include "ata/erro_da_ata.hpp"

namespace zub::ata {

// For Recusado the view points into `text`, so it must not outlive this error or a change to it;
// the other codes are literals.
std::string_view ErroDaAta::code() const {
    switch (kind) {
        case Kind::SessaoExpirada:
            return "unauthorized";
        case Kind::Rede:
            return "fetch";
        case Kind::OutroEditando:
            return "outro_editando";
        case Kind::VersaoMudou:
            return "versao_mudou";
        case Kind::Disco:
            return "disco";
        case Kind::Recusado:
            return text;
    }
    // Reached only if `kind` holds no listed value, which then reads as Rede.
    return "fetch";
}

std::string ErroDaAta::log_text() const {
    switch (kind) {
        case Kind::SessaoExpirada:
            return "sessão expirada — entre de novo";
        case Kind::Rede:
            return "não deu para falar com o servidor";
        case Kind::OutroEditando:
            return text + " está editando este modelo";
        case Kind::VersaoMudou:
            return "o modelo mudou no servidor depois que você o baixou";
        case Kind::Disco:
            return "não deu para gravar o arquivo nesta máquina";
        case Kind::Recusado:
            return "o servidor recusou (" + text + ")";
    }
    return "não deu para falar com o servidor";
}

std::string codigo_do_erro_da_ata(const ErroDaAta& error) {
    // The copy stays valid after the error is gone.
    return std::string(error.code());
}

}  // namespace zub::ata
