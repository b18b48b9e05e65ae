#pragma once
// Opening a link outside the application, in the system's default handler for its scheme.
#include <expected>
#include <string_view>

#include "lib/url/web_address.hpp"
#include "visualizador/viewer_error.hpp"

namespace zub {

namespace platform {
class Launcher;
}

/// True when the viewer hands `address` to the system: http and https with a host, and the mail,
/// Teams and Office schemes.
bool open_outside_app(const url::WebAddress& address);

/// Hands an accepted address, serialised, to `launcher` and waits for the hand-over (not for the
/// opened program). Blocks; any thread. A refused address answers `address_refused` and logs
/// nothing; a failed hand-over logs WARN "não deu para abrir o link fora do app" (error, esquema)
/// and answers `nao_abriu_fora` with the system's error.
std::expected<void, ErroDoVisualizador> open_link_outside_app(platform::Launcher& launcher,
                                                              const url::WebAddress& address);

}  // namespace zub
