#pragma once
// The failure of the meeting-type requests and of the mirror's refresh, and its interface code.
#include <string>
#include <string_view>

#include "storage/storage_error.hpp"

namespace zub::meeting_types {

struct ErroDosTipos {
    enum class Kind {
        unauthorized,  ///< no token could be had, or the backend answered 401
        fetch,         ///< no answer, or a 2xx answer that does not read
        outdated,      ///< 404 on the collection route: a backend without meeting types
        message,       ///< any other refusal: the server's "error" text, else "fetch"
        storage,       ///< the mirror could not be written
    };
    Kind kind = Kind::fetch;
    std::string message;
    StorageError storage = StorageError::query;

    static ErroDosTipos unauthorized() { return {Kind::unauthorized, {}, StorageError::query}; }
    static ErroDosTipos fetch() { return {Kind::fetch, {}, StorageError::query}; }
    static ErroDosTipos outdated() { return {Kind::outdated, {}, StorageError::query}; }
    static ErroDosTipos refused(std::string text) { return {Kind::message, std::move(text), StorageError::query}; }
    static ErroDosTipos of_storage(StorageError e) { return {Kind::storage, {}, e}; }
    bool operator==(const ErroDosTipos&) const = default;

    /// "unauthorized", "fetch", "outdated", the refusal's text unchanged, or the storage code.
    /// Logs nothing (the requests log before they fail).
    std::string_view code() const;
};

/// The interface's code of the error (`error.code()`).
std::string codigo_do_erro_de_tipos(const ErroDosTipos& error);

}  // namespace zub::meeting_types
