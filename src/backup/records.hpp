#pragma once
// One backup kept on the backend, as the backend lists it and as the interface receives it.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace zub
