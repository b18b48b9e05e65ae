/*
 * Decides by scheme whether an address may leave the application and, if so, passes it to the
 * system launcher. open_link_outside_app repeats the check itself, so a caller need not have
 * called open_outside_app first.
 */
#include "visualizador/open_outside_app.hpp"

#include <array>

#include "lib/log.hpp"
#include "platform/launcher.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::visualizador";

// Schemes opened without a host: mail and the desktop Office and Teams applications.
constexpr std::array<std::string_view, 9> kSchemesWithoutHost = {
    "mailto", "msteams", "ms-word", "onenote", "ms-excel", "ms-visio", "ms-access", "ms-project", "ms-powerpoint",
};

}  // namespace

bool open_outside_app(const url::WebAddress& address) {
    // has_host() comes first because address.host is dereferenced right after it.
    if (address.scheme == "http" || address.scheme == "https") return address.has_host() && !address.host->empty();
    for (auto scheme : kSchemesWithoutHost)
        if (address.scheme == scheme) return true;
    return false;
}

std::expected<void, ErroDoVisualizador> open_link_outside_app(platform::Launcher& launcher,
                                                              const url::WebAddress& address) {
    if (!open_outside_app(address)) return std::unexpected(ErroDoVisualizador::address_refused());
    auto opened = launcher.open(address.href);
    if (opened) return {};
    // The log gets the error code and the scheme, not the address itself; the same code travels
    // back as the error's detalhe.
    log::warn(kTarget, "não deu para abrir o link fora do app",
              {{"error", opened.error().code}, {"esquema", address.scheme}});
    return std::unexpected(ErroDoVisualizador::nao_abriu_fora(opened.error().code));
}

}  // namespace zub
