#pragma once
// The bodies of the backend's refusals: small records whose fields are all optional texts.
// Unknown keys are skipped; a key given twice, or a value of the wrong type, fails the read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub {

/// The refusal body of the meeting-type, minutes, group and backup routes: error, message.
struct Problema {
    std::optional<std::string> error;
    std::optional<std::string> message;
    bool operator==(const Problema&) const = default;

    static std::expected<Problema, std::string> from_json(const nlohmann::json& value);
};

/// The refusal body of the AI routes: error.
struct Problem {
    std::optional<std::string> error;
    bool operator==(const Problem&) const = default;

    static std::expected<Problem, std::string> from_json(const nlohmann::json& value);
};

/// Reads a refusal body's text (strict JSON: a key given twice fails).
std::expected<Problema, std::string> read_problema(std::string_view body);
std::expected<Problem, std::string> read_problem(std::string_view body);

/// The refusal body's non-empty "error" text; none when the body does not read or has none.
std::optional<std::string> refusal_text(std::string_view body);

}  // namespace zub
