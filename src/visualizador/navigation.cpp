/*
 * Decides whether an address a viewer page heads for stays inside, closes the pane, opens outside
 * or is refused. decide_navigation tests web addresses against the opened site and the allowed
 * domains, then leaves other schemes to open_outside_app. The script from viewer_script puts
 * Escape on the same path by navigating to the closing address.
 */
#include "visualizador/navigation.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/url/web_address.hpp"
#include "visualizador/open_outside_app.hpp"

namespace zub::visualizador {
namespace {

std::string minusculas(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool domain_allowed(std::string_view host) {
    for (auto dominio : kDominiosPermitidos) {
        if (host == dominio) return true;
        // The dot keeps matches on label boundaries: "a.live.com" passes, as index 10 - 8 - 1 = 1
        // holds the dot, while "notlive.com" has "t" at index 2 and fails.
        if (host.size() > dominio.size() + 1 && host.ends_with(dominio) &&
            host[host.size() - dominio.size() - 1] == '.')
            return true;
    }
    return false;
}

bool host_local(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

NavigationDecision decide_navigation(std::string_view site, std::string_view alvo, bool http_local) {
    auto endereco = url::parse_absolute(alvo);
    if (!endereco) return {Decisao::recusar, {}, {}};
    NavigationDecision d{Decisao::recusar, endereco->scheme, minusculas(endereco->host.value_or(""))};
    const auto& esquema = endereco->scheme;
    if (esquema == "blob" || esquema == "about") {
        d.decisao = Decisao::permitir;
        return d;
    }
    bool https_com_host = esquema == "https" && endereco->has_host() && !d.host.empty();
    bool http_do_proprio_site = http_local && esquema == "http" && d.host == site && host_local(d.host);
    if (https_com_host || http_do_proprio_site) {
        // Tested before the domain list, which lacks this host; otherwise closing would open an
        // outside link.
        if (d.host == kHostDeFechar) {
            d.decisao = Decisao::fechar;
        } else if (d.host == site || domain_allowed(d.host)) {
            d.decisao = Decisao::permitir;
        } else {
            d.decisao = Decisao::abrir_fora;
        }
        return d;
    }
    // Plain http to other hosts goes outside here; https gets this far only without a usable host
    // and stays refused.
    if (esquema != "https" && open_outside_app(*endereco)) {
        d.decisao = Decisao::abrir_fora;
        return d;
    }
    return d;
}

std::string viewer_script() {
    // Doubled braces are literal braces to fmt; the single pair takes the closing address.
    return fmt::format(R"JS((function () {{
  if (window.top !== window) return;
  document.addEventListener("keydown", function (e) {{
    if (e.key === "Escape" && !e.defaultPrevented) window.location.href = "{}";
  }});
}})();)JS",
                       kEnderecoDeFechar);
}

}  // namespace zub::visualizador
