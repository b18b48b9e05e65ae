#include "storage/storage_error.hpp"

namespace zub {

std::string_view storage_error_code(StorageError e) {
    switch (e) {
        case StorageError::open:
            return "storage_open";
        case StorageError::query:
            return "storage_query";
        case StorageError::not_found:
            return "not_found";
        case StorageError::invalid:
            return "invalid";
    }
    return "storage_query";
}

std::string_view storage_error_text(StorageError e) {
    switch (e) {
        case StorageError::open:
            return "falha ao abrir o banco local";
        case StorageError::query:
            return "falha ao ler/gravar no banco local";
        case StorageError::not_found:
            return "reunião não encontrada";
        case StorageError::invalid:
            return "operação inválida";
    }
    return "falha ao ler/gravar no banco local";
}

}  // namespace zub
