#include "meeting_types/erro_dos_tipos.hpp"

namespace zub::meeting_types {

std::string codigo_do_erro_de_tipos(const ErroDosTipos& error) {
    using Kind = ErroDosTipos::Kind;
    switch (error.kind) {
        case Kind::unauthorized:
            return "unauthorized";
        case Kind::fetch:
            return "fetch";
        case Kind::outdated:
            return "outdated";
        case Kind::message:
            return error.message;
        case Kind::storage:
            return std::string(storage_error_code(error.storage));
    }
    return "fetch";
}

}  // namespace zub::meeting_types
