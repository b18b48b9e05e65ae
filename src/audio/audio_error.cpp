#include "audio/audio_error.hpp"

namespace zub::audio {

std::string_view audio_error_code(AudioError e) {
    switch (e) {
        case AudioError::NoInput:
            return "no_input";
        case AudioError::NoOutput:
            return "no_output";
        case AudioError::Open:
            return "open";
        case AudioError::SystemAudioUnsupported:
            return "system_audio_unsupported";
    }
    return "open";
}

std::string_view audio_error_text(AudioError e) {
    switch (e) {
        case AudioError::NoInput:
            return "nenhum microfone disponível";
        case AudioError::NoOutput:
            return "nenhuma saída de áudio disponível";
        case AudioError::Open:
            return "não deu para abrir o dispositivo de áudio";
        case AudioError::SystemAudioUnsupported:
            return "captura do áudio do sistema não existe nesta plataforma ainda";
    }
    return "não deu para abrir o dispositivo de áudio";
}

}  // namespace zub::audio
