#pragma once
// Where a viewer pane's page may go: its own site and Microsoft's document and sign-in services
// stay inside, the closing address closes the pane, the mail, Teams and Office schemes and every
// other web address open outside, anything else is refused.
#include <array>
#include <string>
#include <string_view>

namespace zub::visualizador {

/// The sentinel host of the closing address: reserved, so it never reaches a server.
inline constexpr std::string_view kHostDeFechar = "zub-fechar.invalid";
inline constexpr std::string_view kEnderecoDeFechar = "https://zub-fechar.invalid/fechar";

/// Microsoft's online services that a viewer's page may visit (a host equal to one of them or
/// ending with "." and one of them).
inline constexpr std::array<std::string_view, 18> kDominiosPermitidos = {
    "sharepoint.com",
    "sharepointonline.com",
    "onedrive.com",
    "1drv.ms",
    "live.com",
    "microsoftonline.com",
    "microsoftonline-p.com",
    "microsoft.com",
    "microsoft365.com",
    "cloud.microsoft",
    "office.com",
    "office.net",
    "office365.com",
    "windows.net",
    "msauth.net",
    "msftauth.net",
    "msauthimages.net",
    "msocdn.com",
};

enum class Decisao { permitir, fechar, abrir_fora, recusar };

struct NavigationDecision {
    Decisao decisao = Decisao::recusar;
    std::string esquema;  ///< the target's scheme (empty when it does not parse)
    std::string host;     ///< the target's host in lower case (empty when none)
};

/// The viewer's rule for one navigation. `site` is the opened host in lower case. With
/// `http_local` (test settings only) plain http to the viewer's own loopback site counts as https.
NavigationDecision decide_navigation(std::string_view site, std::string_view alvo, bool http_local = false);

/// True for a host equal to an allowed domain or under one.
bool domain_allowed(std::string_view host);

/// True for "localhost", 127.0.0.0/8 and [::1].
bool host_local(std::string_view host);

/// The script added to every page of a viewer: in the top frame only, an Escape key whose
/// default the page did not prevent sends the page to the closing address.
std::string viewer_script();

}  // namespace zub::visualizador
