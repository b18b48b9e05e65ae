#pragma once
// Shared error converters and log texts: storage, AI requests and meeting uploads.
#include <string>
#include <string_view>
#include <variant>

#include "storage/storage_error.hpp"

namespace zub {

/// Writes WARN "operação de banco falhou" (op, error) under zub_desktop_lib::commands::meetings,
/// then answers the error's code. `op` is the failed command's name as the interface invokes it.
std::string db_error_code(std::string_view op, StorageError error);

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
};

/// "unauthorized", the refusal's text unchanged, or the storage code. Logs nothing.
std::string codigo_do_erro_de_ia(const AiError& error);
/// The error's log text: "sessão expirada — entre de novo", "o servidor recusou ({})", or the
/// storage text.
std::string ai_error_text(const AiError& error);

/// The meeting upload error of the synchronisation.
struct UploadError {
    struct Text {
        std::string text;
    };
    struct Deleted {};
    struct AlreadyCopied {
        std::string copy_id;
    };
    std::variant<Text, Deleted, AlreadyCopied> kind;
};

/// The upload error's log text.
std::string upload_error_text(const UploadError& error);

}  // namespace zub
