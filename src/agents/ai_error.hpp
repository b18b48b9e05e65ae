#pragma once
// The error of the AI-backed requests: the session expired, the server refused, or local storage failed.
#include <string>
#include <string_view>
#include <variant>

#include "storage/storage_error.hpp"

namespace zub {

/// The error of the AI-backed requests.
struct AiError {
    struct Unauthorized {};
    struct Refused {
        std::string text;
    };
    struct Storage {
        StorageError error;
    };
    std::variant<Unauthorized, Refused, Storage> kind;

    static AiError unauthorized() { return {Unauthorized{}}; }
    static AiError refused(std::string text) { return {Refused{std::move(text)}}; }
    static AiError storage(StorageError e) { return {Storage{e}}; }

    /// "unauthorized", the refusal's text unchanged, or the storage code. Logs nothing.
    std::string_view code() const;
    /// The error's log text: "sessão expirada — entre de novo", "o servidor recusou ({})", or the
    /// storage text.
    std::string log_text() const;
};

/// The answered code of an AI-backed command's failure (`error.code()`).
std::string codigo_do_erro_de_ia(const AiError& error);

}  // namespace zub
