#include "agents/ai_error.hpp"

#include <fmt/format.h>

#include "lib/overloaded.hpp"

namespace zub {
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
                          [](const AiError::Storage& s) { return std::string(s.error.log_text()); },
                      },
                      error.kind);
}

}  // namespace zub
