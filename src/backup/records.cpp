#include "backup/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"

namespace zub {

std::expected<BackupInfo, std::string> BackupInfo::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "BackupInfo");
    BackupInfo info;
    info.id = r.required<std::string>("id");
    info.createdAt = r.required<std::string>("createdAt");
    info.sizeBytes = r.required<std::uint64_t>("sizeBytes");
    return r.finish(std::move(info));
}

nlohmann::ordered_json to_json(const BackupInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = info.id;
    out["createdAt"] = info.createdAt;
    out["sizeBytes"] = info.sizeBytes;
    return out;
}

}  // namespace zub
