/*
 * Reads error bodies into Problema or Problem and picks out the refusal text worth passing on.
 * Parsing is strict and shared by both types, while a RecordReader takes the fields; refusal_text
 * builds on read_problema and drops the reason when reading fails.
 */
#include "auth/refusal_bodies.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"

namespace zub {
namespace {

template <class T>
std::expected<T, std::string> read_text(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) + " column " +
                               std::to_string(parsed.error().column));
    }
    return T::from_json(*parsed);
}

}  // namespace

// The reads are not checked one by one: the reader keeps any failure and finish() gives either it
// or the record, so `out` must leave through finish().
std::expected<Problema, std::string> Problema::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Problema");
    Problema out;
    out.error = r.optional<std::string>("error");
    out.message = r.optional<std::string>("message");
    return r.finish(std::move(out));
}

std::expected<Problem, std::string> Problem::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Problem");
    Problem out;
    out.error = r.optional<std::string>("error");
    return r.finish(std::move(out));
}

std::expected<Problema, std::string> read_problema(std::string_view body) {
    return read_text<Problema>(body);
}
std::expected<Problem, std::string> read_problem(std::string_view body) {
    return read_text<Problem>(body);
}

// A caller that gets a text can rely on it not being empty. {"error":"limite"} gives "limite",
// while {"error":""}, {"message":"x"} and a body that is not JSON all give none.
std::optional<std::string> refusal_text(std::string_view body) {
    auto problema = read_problema(body);
    if (!problema || !problema->error || problema->error->empty()) return std::nullopt;
    return std::move(*problema->error);
}

}  // namespace zub
