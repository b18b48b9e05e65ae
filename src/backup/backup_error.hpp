#pragma once
// BackupError: the one error of every backup operation (the container, the backup routes, the
// export and import of the local tables) with its log text and the code the interface receives.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "storage/storage_error.hpp"

namespace zub {

class BackupError {
public:
    enum class Kind {
        unauthorized,  ///< no valid token, or the backend answered 401
        network,       ///< no answer, an unreadable 2xx answer, a blob address that fails
        other,         ///< a refusal: carries its code ("backup_outdated", "backup_upload", the server's text)
        unreadable,    ///< the container, the compression or the document does not read
        storage,       ///< the export or the import of the local tables failed
    };

    static BackupError unauthorized() { return BackupError(Kind::unauthorized); }
    static BackupError network() { return BackupError(Kind::network); }
    static BackupError other(std::string message) { return BackupError(Kind::other, std::move(message)); }
    static BackupError unreadable() { return BackupError(Kind::unreadable); }
    static BackupError of_storage(StorageError e) { return BackupError(Kind::storage, {}, e); }

    Kind kind() const { return kind_; }
    /// The text carried by `other`.
    const std::string& message() const { return message_; }
    StorageError storage() const { return storage_; }

    /// "unauthorized", "network", the carried text unchanged, "backup_unreadable", or the
    /// storage code.
    std::string_view code() const;
    /// The log's text: "sessão expirada", "sem rede", "o servidor recusou (…)", "backup ilegível"
    /// or the storage error's own text. Never holds a key, an address or a body.
    std::string log_text() const;

    bool operator==(const BackupError&) const = default;

private:
    explicit BackupError(Kind kind, std::string message = {}, StorageError storage = StorageError::query)
        : kind_(kind), message_(std::move(message)), storage_(storage) {}

    Kind kind_;
    std::string message_;
    StorageError storage_;
};

template <class T>
using BackupResult = std::expected<T, BackupError>;

/// The interface's code of the error (`error.code()`).
std::string backup_error_code(const BackupError& error);
/// Logs WARN "backup falhou" {error: log_text} under zub_desktop_lib::commands::backup and
/// answers the error's code. Every backup command turns its failure into its answer with this.
std::string log_backup_error(BackupError error);

}  // namespace zub
