/*
 * Turns a meeting-type error into the code shown by the interface: a fixed word, the refusal's own
 * text or the storage error's code.
 */
#include "meeting_types/erro_dos_tipos.hpp"

namespace zub::meeting_types {

std::string_view ErroDosTipos::code() const {
    switch (kind) {
        case Kind::unauthorized:
            return "unauthorized";
        case Kind::fetch:
            return "fetch";
        case Kind::outdated:
            return "outdated";
        case Kind::message:
            // The view points into this object and must not outlive it; codigo_do_erro_de_tipos
            // returns a copy.
            return message;
        case Kind::storage:
            return storage.code();
    }
    return "fetch";
}

std::string codigo_do_erro_de_tipos(const ErroDosTipos& error) {
    return std::string(error.code());
}

}  // namespace zub::meeting_types
