#pragma once
// The minutes module's records as the backend sends them and the interface receives them:
// templates (`Modelo`), the holder of a template's edit lease (`QuemEdita`), generated minutes
// (`AtaGerada`) and the small answers that wrap them. The core keeps none of them; it reads
// the backend's answers strictly and writes each record with its keys in declared order.
//
// Reading (every answer record): an object with keys in any order, unknown keys skipped with
// their whole value, or an array of exactly the record's values in declared order. A key given
// twice, a missing required key, a wrong type, an integer outside i64 or with a fraction, or a
// null list makes the whole answer unreadable.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub::ata {

/// Who holds a template's edit lease: email, name (both required).
struct QuemEdita {
    std::string email;
    std::string name;
    bool operator==(const QuemEdita&) const = default;

    static std::expected<QuemEdita, std::string> from_json(const nlohmann::json& value);
};

/// One minutes template of a meeting type (twelve fields, in this order).
struct Modelo {
    std::string id;
    std::string meetingTypeId;
    std::string name;
    std::optional<std::string> description;
    std::string contentHash;
    std::int64_t sizeBytes = 0;
    std::int64_t version = 0;
    bool pronto = false;
    std::optional<QuemEdita> editando;
    std::string createdBy;
    std::string createdAt;
    std::string updatedAt;
    bool operator==(const Modelo&) const = default;

    static std::expected<Modelo, std::string> from_json(const nlohmann::json& value);
};

/// One generated minutes document of a meeting (twelve fields, in this order).
struct AtaGerada {
    std::string id;
    std::string templateId;
    std::string templateName;
    std::int64_t templateVersion = 0;
    std::string fileName;  ///< "" when the backend sent none
    std::optional<std::string> contentHash;
    std::string status;
    std::optional<std::string> erro;
    std::optional<std::int64_t> sizeBytes;
    std::string createdBy;
    std::string createdAt;
    std::optional<std::string> url;
    bool operator==(const AtaGerada&) const = default;

    static std::expected<AtaGerada, std::string> from_json(const nlohmann::json& value);
};

/// A list answer: "atas" (of `AtaGerada`) or "templates" (of `Modelo`); absent means empty.
template <class T>
struct Lista {
    std::vector<T> items;
    bool operator==(const Lista&) const = default;

    static std::expected<Lista, std::string> from_json(const nlohmann::json& value);
};

/// The answer of an upload or a rename: "template" (required).
struct Uma {
    Modelo template_;
    static std::expected<Uma, std::string> from_json(const nlohmann::json& value);
};

/// The answer of one template's read: "template" (required), "url" (the document's download
/// address, or none).
struct RespostaModelo {
    Modelo template_;
    std::optional<std::string> url;
    static std::expected<RespostaModelo, std::string> from_json(const nlohmann::json& value);
};

/// The answer of a re-upload: "contentHash" (the stored document's new hash) and "template"
/// (the template as now stored), each possibly none.
struct Volta {
    std::optional<std::string> contentHash;
    std::optional<Modelo> template_;
    static std::expected<Volta, std::string> from_json(const nlohmann::json& value);
};

/// Reads an answer's text as T (strict JSON, then the record's rules); the error is the
/// reader's own message, which callers drop.
template <class T>
std::expected<T, std::string> read_answer(std::string_view body);

/// The template list read straight from the text in one pass, without a JSON tree; none when the
/// text is anything this reader does not vouch for, every unreadable answer included. Never
/// accepts what `read_answer` refuses, and reads what it accepts to the same record, so
/// `read_answer` tries it first and reads the text the general way only when it answers none.
std::optional<Lista<Modelo>> read_template_list_directly(std::string_view body);

/// The template as the interface receives it: the twelve keys in order, "description" and
/// "editando" as null when absent.
nlohmann::ordered_json serialize_modelo(const Modelo& modelo);
/// The template list as the interface receives it: an array of `serialize_modelo`, as prewritten
/// text (`json::prewritten`). Never fails.
nlohmann::ordered_json serialize_modelos(const std::vector<Modelo>& modelos);
/// The answer of the template commands: `serialize_modelo` of the template. Never fails.
nlohmann::ordered_json ata_template_to_json(const Modelo& modelo);
/// "editando" as null or {"email", "name"}.
nlohmann::ordered_json serialize_editando_field(const std::optional<QuemEdita>& editando);
/// Generated minutes as the interface receives them: the twelve keys in order; empty optionals
/// as null, "fileName" always a text.
nlohmann::ordered_json serialize_ata(const AtaGerada& ata);

nlohmann::ordered_json to_json(const QuemEdita& quem);
nlohmann::ordered_json to_json(const Modelo& modelo);
nlohmann::ordered_json to_json(const AtaGerada& ata);

}  // namespace zub::ata
