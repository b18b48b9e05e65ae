#pragma once
// The one failure of the minutes module. The interface sees its code (a command's failure, the
// "codigo" of "ata:template"); logs and the "detalhe" of "ata:template" show its text.
#include <string>
#include <string_view>
#include <utility>

namespace zub::ata {

struct ErroDaAta {
    enum class Kind {
        SessaoExpirada,  ///< no backend token, or the backend answered 401
        Rede,            ///< no answer, or a success answer that is not the record expected
        OutroEditando,   ///< someone else holds the lease; carries the name (possibly empty)
        VersaoMudou,     ///< the template changed on the backend since the download
        Disco,           ///< the local folder or file, the watcher or the opening of the file
        Recusado,        ///< any other refusal; carries "code" or "code: message"
    };
    Kind kind = Kind::Rede;
    std::string text;  ///< the name (OutroEditando) or the refusal text (Recusado)

    static ErroDaAta sessao_expirada() { return {Kind::SessaoExpirada, {}}; }
    static ErroDaAta rede() { return {Kind::Rede, {}}; }
    static ErroDaAta outro_editando(std::string name) { return {Kind::OutroEditando, std::move(name)}; }
    static ErroDaAta versao_mudou() { return {Kind::VersaoMudou, {}}; }
    static ErroDaAta disco() { return {Kind::Disco, {}}; }
    static ErroDaAta recusado(std::string refusal) { return {Kind::Recusado, std::move(refusal)}; }
    bool operator==(const ErroDaAta&) const = default;

    /// "unauthorized", "fetch", "outro_editando", "versao_mudou", "disco", or the refusal text
    /// itself. Logs nothing.
    std::string_view code() const;
    /// The display text: "sessão expirada — entre de novo", "{name} está editando este modelo",
    /// "o servidor recusou ({text})", ...
    std::string log_text() const;
};

/// The interface's code of the error (`error.code()`).
std::string codigo_do_erro_da_ata(const ErroDaAta& error);

}  // namespace zub::ata
