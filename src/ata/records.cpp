#include "ata/records.hpp"

#include <utility>

#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub::ata {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// "fileName": a text; absent or null read as the empty text.
std::expected<std::string, std::string> text_or_empty(const json& value) {
    if (value.is_null()) return std::string();
    return zub::json::read<std::string>(value);
}

}  // namespace

std::expected<QuemEdita, std::string> QuemEdita::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "QuemEdita", 2);
    QuemEdita out;
    out.email = r.required<std::string>("email", 0);
    out.name = r.required<std::string>("name", 1);
    return r.finish(std::move(out));
}

std::expected<Modelo, std::string> Modelo::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Modelo", 12);
    Modelo out;
    out.id = r.required<std::string>("id", 0);
    out.meetingTypeId = r.required<std::string>("meetingTypeId", 1);
    out.name = r.required<std::string>("name", 2);
    out.description = r.optional<std::string>("description", 3);
    out.contentHash = r.required<std::string>("contentHash", 4);
    out.sizeBytes = r.required<std::int64_t>("sizeBytes", 5);
    out.version = r.required<std::int64_t>("version", 6);
    out.pronto = r.required<bool>("pronto", 7);
    out.editando = r.optional<QuemEdita>("editando", 8);
    out.createdBy = r.required<std::string>("createdBy", 9);
    out.createdAt = r.required<std::string>("createdAt", 10);
    out.updatedAt = r.required<std::string>("updatedAt", 11);
    return r.finish(std::move(out));
}

std::expected<AtaGerada, std::string> AtaGerada::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "AtaGerada", 12);
    AtaGerada out;
    out.id = r.required<std::string>("id", 0);
    out.templateId = r.required<std::string>("templateId", 1);
    out.templateName = r.required<std::string>("templateName", 2);
    out.templateVersion = r.required<std::int64_t>("templateVersion", 3);
    out.fileName = r.present_or<std::string>("fileName", std::string(), text_or_empty, 4);
    out.contentHash = r.optional<std::string>("contentHash", 5);
    out.status = r.required<std::string>("status", 6);
    out.erro = r.optional<std::string>("erro", 7);
    out.sizeBytes = r.optional<std::int64_t>("sizeBytes", 8);
    out.createdBy = r.required<std::string>("createdBy", 9);
    out.createdAt = r.required<std::string>("createdAt", 10);
    out.url = r.optional<std::string>("url", 11);
    return r.finish(std::move(out));
}

template <class T>
std::expected<Lista<T>, std::string> Lista<T>::from_json(const json& value) {
    constexpr std::string_view key = std::is_same_v<T, AtaGerada> ? "atas" : "templates";
    auto r = zub::json::RecordReader::open(value, "Lista", 1);
    Lista out;
    out.items = r.field_or<std::vector<T>>(key, {}, 0);
    return r.finish(std::move(out));
}

template struct Lista<AtaGerada>;
template struct Lista<Modelo>;

std::expected<Uma, std::string> Uma::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Uma", 1);
    Uma out;
    out.template_ = r.required<Modelo>("template", 0);
    return r.finish(std::move(out));
}

std::expected<RespostaModelo, std::string> RespostaModelo::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "RespostaModelo", 2);
    RespostaModelo out;
    out.template_ = r.required<Modelo>("template", 0);
    out.url = r.optional<std::string>("url", 1);
    return r.finish(std::move(out));
}

std::expected<Volta, std::string> Volta::from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Volta", 2);
    Volta out;
    out.contentHash = r.optional<std::string>("contentHash", 0);
    out.template_ = r.optional<Modelo>("template", 1);
    return r.finish(std::move(out));
}

template <class T>
std::expected<T, std::string> read_answer(std::string_view body) {
    auto value = zub::json::parse_strict(body);
    if (!value) return std::unexpected(std::move(value.error().message));
    return T::from_json(*value);
}

template std::expected<Lista<AtaGerada>, std::string> read_answer(std::string_view);
template std::expected<Lista<Modelo>, std::string> read_answer(std::string_view);
template std::expected<Uma, std::string> read_answer(std::string_view);
template std::expected<RespostaModelo, std::string> read_answer(std::string_view);
template std::expected<Volta, std::string> read_answer(std::string_view);
template std::expected<Modelo, std::string> read_answer(std::string_view);
template std::expected<AtaGerada, std::string> read_answer(std::string_view);

ojson serialize_editando_field(const std::optional<QuemEdita>& editando) {
    if (!editando) return nullptr;
    return to_json(*editando);
}

ojson serialize_modelo(const Modelo& modelo) {
    // The twelve keys are fixed and distinct: written straight into the member list, without
    // the by-key insert's search for an earlier one.
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(12);
    members.emplace_back("id", modelo.id);
    members.emplace_back("meetingTypeId", modelo.meetingTypeId);
    members.emplace_back("name", modelo.name);
    members.emplace_back("description", records::value_or_null(modelo.description));
    members.emplace_back("contentHash", modelo.contentHash);
    members.emplace_back("sizeBytes", modelo.sizeBytes);
    members.emplace_back("version", modelo.version);
    members.emplace_back("pronto", modelo.pronto);
    members.emplace_back("editando", serialize_editando_field(modelo.editando));
    members.emplace_back("createdBy", modelo.createdBy);
    members.emplace_back("createdAt", modelo.createdAt);
    members.emplace_back("updatedAt", modelo.updatedAt);
    return out;
}

ojson ata_template_to_json(const Modelo& modelo) {
    return serialize_modelo(modelo);
}

ojson serialize_ata(const AtaGerada& ata) {
    ojson out = ojson::object();
    out["id"] = ata.id;
    out["templateId"] = ata.templateId;
    out["templateName"] = ata.templateName;
    out["templateVersion"] = ata.templateVersion;
    out["fileName"] = ata.fileName;
    out["contentHash"] = records::value_or_null(ata.contentHash);
    out["status"] = ata.status;
    out["erro"] = records::value_or_null(ata.erro);
    out["sizeBytes"] = records::value_or_null(ata.sizeBytes);
    out["createdBy"] = ata.createdBy;
    out["createdAt"] = ata.createdAt;
    out["url"] = records::value_or_null(ata.url);
    return out;
}

ojson to_json(const QuemEdita& quem) {
    ojson out = ojson::object();
    out["email"] = quem.email;
    out["name"] = quem.name;
    return out;
}

ojson to_json(const Modelo& modelo) {
    return serialize_modelo(modelo);
}

ojson to_json(const AtaGerada& ata) {
    return serialize_ata(ata);
}

}  // namespace zub::ata
