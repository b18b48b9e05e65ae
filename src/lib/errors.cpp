/*
 * Turns storage, AI request and upload errors into text, in two kinds: short codes for the
 * interface and Portuguese sentences for the log. Each converter visits the error's variant, and
 * storage errors are passed on to the storage module's own code and text functions. Only the
 * database converter also writes to the log.
 */
#include "lib/errors.hpp"

#include <fmt/format.h>

#include "lib/log.hpp"

namespace zub {
namespace {
constexpr std::string_view kMeetingsTarget = "zub_desktop_lib::commands::meetings";
// Joins one lambda per alternative into a single visitor. std::visit must accept each alternative,
// so a new error kind without its lambda here does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
}  // namespace

std::string db_error_code(std::string_view op, StorageError error) {
    log::warn(kMeetingsTarget, "operação de banco falhou",
              {{"op", std::string(op)}, {"error", std::string(storage_error_text(error))}});
    // The log line carries the storage text, while the caller gets the code.
    return std::string(storage_error_code(error));
}

std::string codigo_do_erro_de_ia(const AiError& error) {
    return std::visit(Overloaded{
                          [](const AiError::Unauthorized&) { return std::string("unauthorized"); },
                          [](const AiError::Refused& r) { return r.text; },
                          [](const AiError::Storage& s) { return std::string(storage_error_code(s.error)); },
                      },
                      error.kind);
}

std::string ai_error_text(const AiError& error) {
    return std::visit(Overloaded{
                          [](const AiError::Unauthorized&) { return std::string("sessão expirada — entre de novo"); },
                          [](const AiError::Refused& r) { return fmt::format("o servidor recusou ({})", r.text); },
                          [](const AiError::Storage& s) { return std::string(storage_error_text(s.error)); },
                      },
                      error.kind);
}

std::string upload_error_text(const UploadError& error) {
    return std::visit(Overloaded{
                          [](const UploadError::Text& t) { return t.text; },
                          [](const UploadError::Deleted&) { return std::string("a reunião foi apagada"); },
                          [](const UploadError::AlreadyCopied& c) {
                              // A copy_id of "42" gives "já existe a cópia 42 desta reunião".
                              return fmt::format("já existe a cópia {} desta reunião", c.copy_id);
                          },
                      },
                      error.kind);
}

}  // namespace zub
