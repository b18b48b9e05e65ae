#pragma once
// One backup kept on the backend, as the backend lists it and as the interface receives it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

struct BackupInfo {
    std::string id;
    std::string createdAt;  ///< as the backend gave it
    std::uint64_t sizeBytes = 0;
    bool operator==(const BackupInfo&) const = default;

    /// Reads the backend's object: id, createdAt (texts) and sizeBytes (a non-negative integer)
    /// required; unknown keys skipped.
    static std::expected<BackupInfo, std::string> from_json(const nlohmann::json& value);
};

/// {id, createdAt, sizeBytes}.
nlohmann::ordered_json to_json(const BackupInfo& info);
/// The array of {id, createdAt, sizeBytes}, in the given order.
nlohmann::ordered_json to_json(const std::vector<BackupInfo>& backups);

/// The answer of GET /backups and of the confirming POST /backups/{id}: "backups" required.
struct Lista {
    std::vector<BackupInfo> backups;
    static std::expected<Lista, std::string> from_json(const nlohmann::json& value);
};

/// The answer of POST /backups: the new backup's id and where its blob is to be put.
struct Envio {
    std::string id;
    std::string uploadUrl;  ///< a pre-signed address: never logged
    static std::expected<Envio, std::string> from_json(const nlohmann::json& value);
};

/// The answer of GET /backups/{id}: where the blob can be fetched.
struct Link {
    std::string url;  ///< a pre-signed address: never logged
    static std::expected<Link, std::string> from_json(const nlohmann::json& value);
};

/// The answer of GET /backups/key: the base64 of the 32-byte key and its version (0 to 255).
struct Chave {
    std::string key;  ///< secret: wiped once decoded, never logged
    std::uint8_t version = 0;
    static std::expected<Chave, std::string> from_json(const nlohmann::json& value);
};

/// Reads a backup route's 2xx body as `Record`: strict JSON (a key given twice is refused, white
/// space may follow the value, nothing else), then the record's own rules. The error text never
/// holds the body.
template <class Record>
std::expected<Record, std::string> read_backup_answer(std::string_view body);

}  // namespace zub
