/*
 * Maps each kind of storage error to a fixed code and a Portuguese log text, both views of string
 * literals that stay valid for the whole run.
 */
#include "storage/storage_error.hpp"

#include <ostream>

namespace zub {

std::string_view StorageError::code() const {
    switch (kind_) {
        case open:
            return "storage_open";
        case query:
            return "storage_query";
        case not_found:
            return "not_found";
        case invalid:
            return "invalid";
    }
    // Reached only if kind_ holds a value outside the four cases; it then reads as a query
    // failure, as in log_text.
    return "storage_query";
}

std::string_view StorageError::log_text() const {
    switch (kind_) {
        case open:
            return "falha ao abrir o banco local";
        case query:
            return "falha ao ler/gravar no banco local";
        case not_found:
            return "reunião não encontrada";
        case invalid:
            return "operação inválida";
    }
    return "falha ao ler/gravar no banco local";
}

// GoogleTest finds this by argument lookup and prints the code in failed assertions.
void PrintTo(StorageError e, std::ostream* out) {
    *out << e.code();
}

std::string_view storage_error_code(StorageError e) {
    return e.code();
}

}  // namespace zub
