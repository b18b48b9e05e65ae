/*
 * Turns the JSON text of an error body into a Problema or a Problem, or into a text saying why it
 * could not. Both readers go through read_text, which parses strictly and then hands the value to
 * the type's own from_json.
 */
#include "auth/problema.hpp"

#include "lib/json/read.hpp"

namespace zub {
namespace {

template <class T>
std::expected<T, std::string> read_text(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) +
                               " column " + std::to_string(parsed.error().column));
    }
    return T::from_json(*parsed);
}

}  // namespace

std::expected<Problema, std::string> Problema::from_json(const nlohmann::json& value) {
    if (auto ok = json::expect_struct(value, "Problema"); !ok) return std::unexpected(ok.error());
    Problema out;
    // The outer result says whether the field could be read, the inner optional whether it was
    // there. The first field that fails ends the reading.
    auto error = json::optional_field<std::string>(value, "error");
    if (!error) return std::unexpected(error.error());
    auto message = json::optional_field<std::string>(value, "message");
    if (!message) return std::unexpected(message.error());
    out.error = std::move(*error);
    out.message = std::move(*message);
    return out;
}

// Looks at "error" alone, so a "message" that would make Problema fail is not examined here.
std::expected<Problem, std::string> Problem::from_json(const nlohmann::json& value) {
    if (auto ok = json::expect_struct(value, "Problem"); !ok) return std::unexpected(ok.error());
    auto error = json::optional_field<std::string>(value, "error");
    if (!error) return std::unexpected(error.error());
    return Problem{std::move(*error)};
}

std::expected<Problema, std::string> read_problema(std::string_view body) { return read_text<Problema>(body); }
std::expected<Problem, std::string> read_problem(std::string_view body) { return read_text<Problem>(body); }

}  // namespace zub
