/*
 * Turns a BackupError into its two texts: the code for the interface and the wording for the log.
 * Both switches run on kind_, and message_ and storage_ are read just for the kinds that carry
 * them.
 */
#include "backup/backup_error.hpp"

#include "lib/log.hpp"

namespace zub {

namespace {
constexpr std::string_view kCommandsTarget = "zub_desktop_lib::commands::backup";
}  // namespace

// For `other` the view points into message_, so it must not outlive this error; the functions
// below copy it into a string before returning.
std::string_view BackupError::code() const {
    switch (kind_) {
        case Kind::unauthorized:
            return "unauthorized";
        case Kind::network:
            return "network";
        case Kind::other:
            return message_;
        case Kind::unreadable:
            return "backup_unreadable";
        case Kind::storage:
            return storage_.code();
    }
    // Reached just when kind_ holds no named value.
    return "network";
}

std::string BackupError::log_text() const {
    switch (kind_) {
        case Kind::unauthorized:
            return "sessão expirada";
        case Kind::network:
            return "sem rede";
        case Kind::other:
            return "o servidor recusou (" + message_ + ")";
        case Kind::unreadable:
            return "backup ilegível";
        case Kind::storage:
            return std::string(storage_.log_text());
    }
    return "sem rede";
}

std::string backup_error_code(const BackupError& error) {
    return std::string(error.code());
}

std::string log_backup_error(BackupError error) {
    log::warn(kCommandsTarget, "backup falhou", {{"error", error.log_text()}});
    return std::string(error.code());
}

}  // namespace zub
