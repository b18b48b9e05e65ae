/*
 * Opens, moves and closes the window laid over a modal area of the main window. The open pane's
 * identifier and area live in the Visualizador state behind a lock, while the windows themselves
 * are found by label, kPrefixo plus the identifier. Opening first closes earlier panes, then
 * creates the window, places it and only then records it. Later moves read that record to place
 * the pane again. Navigation callbacks pass through decide_navigation, and links that leave are
 * handed over on the blocking pool.
 */
#include "visualizador/visualizador.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "lib/url/web_address.hpp"
#include "visualizador/area.hpp"
#include "visualizador/navigation.hpp"
#include "visualizador/open_outside_app.hpp"

namespace zub::visualizador {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::visualizador";

std::string rotulo(std::uint64_t id) {
    return std::string(kPrefixo) + std::to_string(id);
}

// Wraps a window error as a framework error, so its code reaches the log behind the "janela: "
// prefix.
ErroDoVisualizador janela(const Error& e) {
    return ErroDoVisualizador::framework("janela: " + e.code);
}

// Placement of pane `id` over `area`; the size only after a successful move.
Result<void> posicionar(App& app, std::uint64_t id, const Area& area) {
    auto& w = app.windows();
    auto escala = ZUB_TRY(w.scale_factor("main"));
    auto cliente = ZUB_TRY(w.inner_position("main"));
    // The scale and client origin are read anew on each call, so a main window that moved or
    // changed scale since the last placement is followed.
    auto c = place_in_area(cliente, escala, area);
    std::string label = rotulo(id);
    ZUB_TRY_VOID(w.set_position(label, c.posicao));
    return w.set_physical_size(label, c.tamanho);
}

// The parsed address is copied into the task, which may run after this call returns; app is held
// by reference and must outlive it. The result is dropped because open_link_outside_app already
// logs a failed hand-over.
void abrir_fora(App& app, const std::string& endereco) {
    auto parsed = url::parse_absolute(endereco);
    if (!parsed) return;
    // The hand-over may wait on the system; the navigation runs on the main thread.
    boost::asio::post(app.blocking(), [&app, a = *parsed] { (void)open_link_outside_app(app.launcher(), a); });
}

// Runs on the main thread before each navigation of the pane's page.
platform::Navigation navegar(App& app, const std::string& label, const std::string& site, const std::string& alvo) {
    auto d = decide_navigation(site, alvo, app.settings().allow_loopback_http);
    switch (d.decisao) {
        case Decisao::permitir:
            return platform::Navigation::allow;
        case Decisao::fechar:
            (void)app.windows().close(label);
            // The closing address is a signal, so the page must not load it even though the pane
            // is closing.
            return platform::Navigation::refuse;
        case Decisao::abrir_fora:
            log::info(kTarget, "link do visualizador aberto fora do app", {{"host", d.host}, {"esquema", d.esquema}});
            abrir_fora(app, alvo);
            // Refused inside the pane because the link goes to the system instead; otherwise it
            // would open in both places.
            return platform::Navigation::refuse;
        case Decisao::recusar:
            break;
    }
    log::warn(kTarget, "navegação recusada no visualizador", {{"esquema", d.esquema}});
    return platform::Navigation::refuse;
}

// The label is taken by value so that it lives in the coroutine frame across the wait.
boost::asio::awaitable<void> mostrar_depois(App& app, std::string label) {
    co_await async::sleep_for(app.clock(), kEsperaParaMostrar);
    auto& w = app.windows();
    // The pane may have been closed during the wait. Identifiers grow with each opening, so an old
    // label does not match a newer pane.
    if (!w.exists(label)) co_return;
    auto visivel = w.is_visible(label);
    // A failed visibility query falls through to show, so a pane is not left hidden because its
    // state could not be read.
    if (visivel && *visivel) co_return;
    (void)w.show(label);
}

std::expected<std::uint64_t, ErroDoVisualizador> abrir(App& app, std::string_view url, const Area& area,
                                                       ViewerEvents eventos) {
    // The address, area and main window are checked before anything is closed, so a request
    // refused by these checks leaves the current pane open.
    auto endereco = url::parse_absolute(url);
    if (!endereco) return std::unexpected(ErroDoVisualizador::address_refused());
    std::string site = endereco->host.value_or("");
    // decide_navigation compares this with a lower-case host, so "Contoso.SharePoint.com" must
    // become "contoso.sharepoint.com" here.
    for (auto& ch : site) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool https = endereco->scheme == "https" && endereco->has_host() && !site.empty();
    bool http_local = app.settings().allow_loopback_http && endereco->scheme == "http" && host_local(site);
    if (!https && !http_local) return std::unexpected(ErroDoVisualizador::address_refused());
    if (!valid_area(area)) return std::unexpected(ErroDoVisualizador::invalid_area());
    auto& w = app.windows();
    if (!w.exists("main")) return std::unexpected(ErroDoVisualizador::without_main_window());

    fechar_visualizadores(app);
    auto estado = app.state<Visualizador>();
    if (!estado) return std::unexpected(ErroDoVisualizador::framework("janela: estado do visualizador ausente"));
    // fetch_add returns the value before the addition: a counter at 0 gives identifier 1 and label
    // "visualizador-1".
    std::uint64_t id = estado->contador.fetch_add(1) + 1;
    std::string label = rotulo(id);

    platform::WindowDescription description;
    description.label = label;
    description.outside_url = endereco->href;
    // These are the unscaled sizes of the area; posicionar sets the physical ones after creation.
    description.width = area.width;
    description.height = area.height;
    description.skip_taskbar = true;
    description.focus_on_map = true;
    description.owner = "main";
    description.script_at_start = viewer_script();
    App* a = &app;
    // The callbacks outlive this call, so label and site are captured by value and the application
    // by pointer.
    description.on_navigation = [a, label, site](const std::string& alvo) { return navegar(*a, label, site, alvo); };
    description.on_new_window = [a](const std::string& alvo) { abrir_fora(*a, alvo); };
    // Shows the pane once its page has loaded; mostrar_depois covers a page that never gets there.
    description.on_page_loaded = [a, label] {
        auto visivel = a->windows().is_visible(label);
        if (!visivel || !*visivel) (void)a->windows().show(label);
    };
    if (eventos) description.on_event = [eventos, id](platform::WindowEvent e) { eventos(id, e); };
    if (auto built = w.create(std::move(description)); !built) return std::unexpected(janela(built.error()));

    // A pane that cannot be placed is closed again, and since the record is written later, none is
    // left behind.
    if (auto placed = posicionar(app, id, area); !placed) {
        (void)w.close(label);
        return std::unexpected(janela(placed.error()));
    }
    {
        // The record is what viewer_move and reposicionar_visualizador_aberto work from; its block
        // releases the lock before the remaining steps.
        auto aberto = estado->aberto.lock();
        *aberto = OpenViewer{id, area};
    }
    async::spawn_detached(app.runtime(), mostrar_depois(app, label));
    log::info(kTarget, "visualizador aberto", {{"id", std::to_string(id)}, {"host", site}});
    return id;
}

}  // namespace

std::expected<std::uint64_t, ErroDoVisualizador> viewer_open(App& app, std::string_view url, const Area& area,
                                                             ViewerEvents eventos) {
    auto aberto = abrir(app, url, area, std::move(eventos));
    if (!aberto) log::warn(kTarget, "não deu para abrir o visualizador", {{"error", aberto.error().log_text()}});
    return aberto;
}

std::expected<void, ErroDoVisualizador> viewer_move(App& app, const Area& area) {
    if (!valid_area(area)) return std::unexpected(ErroDoVisualizador::invalid_area());
    auto estado = app.state<Visualizador>();
    if (!estado) return {};
    {
        auto aberto = estado->aberto.lock();
        // Without an open pane the move counts as done, not as an error.
        if (!aberto->has_value()) return {};
        (*aberto)->area = area;
    }
    // Called after the block above has released the lock, because it takes the same lock to read
    // the new area.
    reposicionar_visualizador_aberto(app);
    return {};
}

void viewer_close(App& app, std::optional<std::uint64_t> id) {
    if (!id) {
        fechar_visualizadores(app);
        return;
    }
    std::string label = rotulo(*id);
    // The record is not touched here; forget_viewer clears it for a given identifier.
    if (app.windows().exists(label)) (void)app.windows().close(label);
}

void fechar_visualizadores(App& app) {
    // The record is cleared and the lock released before any window closes, so a forget_viewer
    // call for one of these panes finds nothing to clear and answers false.
    if (auto estado = app.state<Visualizador>()) {
        auto aberto = estado->aberto.lock();
        aberto->reset();
    }
    auto& w = app.windows();
    for (const auto& label : w.labels())
        if (label.starts_with(kPrefixo)) (void)w.close(label);
}

void reposicionar_visualizador_aberto(App& app) {
    auto estado = app.state<Visualizador>();
    if (!estado) return;
    std::optional<OpenViewer> aberto;
    {
        auto guard = estado->aberto.lock();
        // Copied out so that the window calls below run without holding the lock.
        aberto = *guard;
    }
    if (!aberto) return;
    auto& w = app.windows();
    // Either window may have gone since the record was written; then there is nothing to place.
    if (!w.exists("main") || !w.exists(rotulo(aberto->id))) return;
    if (auto placed = posicionar(app, aberto->id, aberto->area); !placed)
        log::debug(kTarget, "não deu para reposicionar o visualizador", {{"error", placed.error().code}});
}

bool forget_viewer(App& app, std::uint64_t id) {
    auto estado = app.state<Visualizador>();
    if (!estado) return false;
    auto aberto = estado->aberto.lock();
    if (aberto.poisoned()) return false;
    // The identifier must match, or a late event from an old pane would erase the record of the
    // one opened after it.
    if (!aberto->has_value() || (*aberto)->id != id) return false;
    aberto->reset();
    return true;
}

bool viewer_exists(App& app) {
    for (const auto& label : app.windows().labels())
        if (label.starts_with(kPrefixo)) return true;
    return false;
}

bool focused_viewer(App& app) {
    auto& w = app.windows();
    for (const auto& label : w.labels()) {
        if (!label.starts_with(kPrefixo)) continue;
        auto foco = w.is_focused(label);
        // A failed focus query counts as not focused and the search goes on to the next pane.
        if (foco && *foco) return true;
    }
    return false;
}

}  // namespace zub::visualizador
