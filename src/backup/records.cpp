/*
 * Reads the JSON answers of the backup routes into records and writes backup entries back out as
 * ordered JSON. read_backup_answer parses the body strictly, then hands the value to the record's
 * own from_json, which takes its fields through a RecordReader and lets finish give either the
 * record or the error text. For the key's answer, the parsed text is also wiped before the record
 * is returned.
 */
#include "backup/records.hpp"

#include <openssl/crypto.h>

#include <type_traits>

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"

namespace zub {

std::expected<BackupInfo, std::string> BackupInfo::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "BackupInfo");
    BackupInfo info;
    info.id = r.required<std::string>("id");
    info.createdAt = r.required<std::string>("createdAt");
    info.sizeBytes = r.required<std::uint64_t>("sizeBytes");
    return r.finish(std::move(info));
}

// ordered_json keeps insertion order, so the keys come out in the order they are assigned here.
nlohmann::ordered_json to_json(const BackupInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = info.id;
    out["createdAt"] = info.createdAt;
    out["sizeBytes"] = info.sizeBytes;
    return out;
}

nlohmann::ordered_json to_json(const std::vector<BackupInfo>& backups) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& info : backups) out.push_back(to_json(info));
    return out;
}

std::expected<Lista, std::string> Lista::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Lista");
    Lista lista;
    lista.backups = r.list<BackupInfo>("backups");
    return r.finish(std::move(lista));
}

std::expected<Envio, std::string> Envio::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Envio");
    Envio envio;
    envio.id = r.required<std::string>("id");
    envio.uploadUrl = r.required<std::string>("uploadUrl");
    return r.finish(std::move(envio));
}

std::expected<Link, std::string> Link::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Link");
    Link link;
    link.url = r.required<std::string>("url");
    return r.finish(std::move(link));
}

std::expected<Chave, std::string> Chave::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Chave");
    Chave chave;
    chave.key = r.required<std::string>("key");
    // Read wider than the u8 it ends up in, so that 256 is refused instead of being cast to 0. The
    // range test runs only while the reader is ok; an earlier failure is left for finish to
    // report.
    const auto version = r.required<std::uint32_t>("version");
    if (r.ok() && version > 255)
        return std::unexpected("invalid value: integer `" + std::to_string(version) + "`, expected u8");
    chave.version = static_cast<std::uint8_t>(version);
    return r.finish(std::move(chave));
}

template <class Record>
std::expected<Record, std::string> read_backup_answer(std::string_view body) {
    auto value = json::parse_strict(body);
    if (!value) return std::unexpected(std::string("not JSON"));
    auto record = Record::from_json(*value);
    // Runs whether or not from_json succeeded, hence the tests of shape: the value may not be an
    // object, or its key not a text.
    if constexpr (std::is_same_v<Record, Chave>) {
        // The parsed copy of the key's text goes as soon as the record holds its own.
        if (value->is_object() && value->contains("key") && (*value)["key"].is_string()) {
            // A reference into the parsed value, since wiping a copy would leave the original text
            // in memory.
            auto& text = (*value)["key"].get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
    return record;
}

// The template's body is visible only here, so each record type needs its instantiation below; a
// new one without it fails at link time.
template std::expected<Lista, std::string> read_backup_answer<Lista>(std::string_view);
template std::expected<Envio, std::string> read_backup_answer<Envio>(std::string_view);
template std::expected<Link, std::string> read_backup_answer<Link>(std::string_view);
template std::expected<Chave, std::string> read_backup_answer<Chave>(std::string_view);

}  // namespace zub
