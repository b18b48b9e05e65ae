#include "backup/records.hpp"

#include "lib/json/read.hpp"

namespace zub {

std::expected<BackupInfo, std::string> BackupInfo::from_json(const nlohmann::json& value) {
    if (auto ok = json::expect_struct(value, "BackupInfo"); !ok) return std::unexpected(ok.error());
    BackupInfo info;
    auto id = json::field<std::string>(value, "id");
    if (!id) return std::unexpected(id.error());
    auto created = json::field<std::string>(value, "createdAt");
    if (!created) return std::unexpected(created.error());
    auto size = json::field<std::uint64_t>(value, "sizeBytes");
    if (!size) return std::unexpected(size.error());
    info.id = std::move(*id);
    info.createdAt = std::move(*created);
    info.sizeBytes = *size;
    return info;
}

nlohmann::ordered_json to_json(const BackupInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = info.id;
    out["createdAt"] = info.createdAt;
    out["sizeBytes"] = info.sizeBytes;
    return out;
}

}  // namespace zub
