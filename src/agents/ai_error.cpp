/*
 * Turns an AiError into the code callers receive or the text written to the log, by visiting
 * whichever alternative it holds.
 */
#include "agents/ai_error.hpp"

#include <fmt/format.h>

#include "lib/overloaded.hpp"

namespace zub {
std::string_view AiError::code() const {
    return std::visit(Overloaded{
                          [](const AiError::Unauthorized&) { return std::string_view("unauthorized"); },
                          [](const AiError::Refused& r) { return std::string_view(r.text); },
                          [](const AiError::Storage& s) { return s.error.code(); },
                      },
                      kind);
}

std::string AiError::log_text() const {
    return std::visit(Overloaded{
                          [](const AiError::Unauthorized&) { return std::string("sessão expirada — entre de novo"); },
                          [](const AiError::Refused& r) { return fmt::format("o servidor recusou ({})", r.text); },
                          [](const AiError::Storage& s) { return std::string(s.error.log_text()); },
                      },
                      kind);
}

std::string codigo_do_erro_de_ia(const AiError& error) {
    // Copies the borrowed view, so the returned code stays valid after the error is gone.
    return std::string(error.code());
}

}  // namespace zub
