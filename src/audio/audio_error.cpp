/*
 * Maps each capture error kind to a stable code for the commands and a Portuguese text for the
 * logs.
 */
#include "audio/audio_error.hpp"

#include <ostream>

namespace zub::audio {

std::string_view AudioError::code() const {
    switch (kind_) {
        case NoInput:
            return "no_input";
        case NoOutput:
            return "no_output";
        case Open:
            return "open";
        case SystemAudioUnsupported:
            return "system_audio_unsupported";
    }
    // Reached only by a value outside the four enumerators, which a cast can produce; it reads as
    // `Open`, as in `log_text`.
    return "open";
}

std::string_view AudioError::log_text() const {
    switch (kind_) {
        case NoInput:
            return "nenhum microfone disponível";
        case NoOutput:
            return "nenhuma saída de áudio disponível";
        case Open:
            return "não deu para abrir o dispositivo de áudio";
        case SystemAudioUnsupported:
            return "captura do áudio do sistema não existe nesta plataforma ainda";
    }
    return "não deu para abrir o dispositivo de áudio";
}

// GoogleTest finds this by argument-dependent lookup.
void PrintTo(AudioError e, std::ostream* out) {
    *out << e.code();
}

}  // namespace zub::audio
