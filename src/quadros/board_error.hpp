#pragma once
// The failure of a request to the boards routes (and the plugin routes that share their
// request): the code the interface receives and the text of the log line.
#include <string>
#include <string_view>

namespace zub::quadros {

class BoardError {
public:
    enum class Kind {
        invalid_method,  ///< "metodo_invalido": not GET, POST, PATCH or DELETE
        invalid_path,    ///< "caminho_invalido": a path or id that cannot be sent as it is
        offline,         ///< "sync_offline": no token, or no answer from the server
        invalid_answer,  ///< "resposta_invalida": a 2xx answer without what the caller needs
        refused,         ///< the server's "error" text, else "http_" + the status
    };

    static BoardError invalid_method() { return BoardError(Kind::invalid_method, "metodo_invalido"); }
    static BoardError invalid_path() { return BoardError(Kind::invalid_path, "caminho_invalido"); }
    static BoardError offline() { return BoardError(Kind::offline, "sync_offline"); }
    static BoardError invalid_answer() { return BoardError(Kind::invalid_answer, "resposta_invalida"); }
    /// A refusal carrying the server's text, or "http_" + the status when it gave none.
    static BoardError refused(std::string code) { return BoardError(Kind::refused, std::move(code)); }
    /// "http_" + the status in decimal.
    static BoardError status(long status) { return refused("http_" + std::to_string(status)); }

    Kind kind() const { return kind_; }
    /// The code the interface receives.
    std::string_view code() const { return code_; }
    /// The text of a log line (the code itself: it is never a secret).
    std::string_view log_text() const { return code_; }

    bool operator==(const BoardError&) const = default;

private:
    BoardError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}
    Kind kind_;
    std::string code_;
};

}  // namespace zub::quadros
