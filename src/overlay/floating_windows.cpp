#include "overlay/floating_windows.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "context/main_window.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "storage/settings_store.hpp"
#include "storage/store.hpp"
#include "visualizador/visualizador.hpp"

namespace zub::overlay {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::overlay";
constexpr std::string_view kTargetBoneco = "zub_desktop_lib::overlay::boneco";

const char* sim_nao(bool v) {
    return v ? "true" : "false";
}

// The options every floating window is built with, and its guard.
platform::WindowDescription janela_flutuante(std::string_view label, std::string guarda, double largura,
                                             double altura) {
    platform::WindowDescription description;
    description.label = std::string(label);
    description.interface_page = "index.html";
    description.width = largura;
    description.height = altura;
    description.transparent = true;
    description.always_on_top = true;
    description.skip_taskbar = true;
    description.focus_on_map = false;
    description.all_workspaces = true;
    description.cpu_painted = true;
    auto g = std::make_shared<NavigationGuard>(std::move(guarda));
    description.on_navigation = [g](const std::string& endereco) { return g->judge_address(endereco); };
    return description;
}

std::string endereco_de(App& app, std::string_view label) {
    auto u = app.windows().url(label);
    return u && !u->empty() ? *u : std::string("?");
}

bool consulta(const Result<bool>& r) {
    return r && *r;
}

// A refresh waits for several answers of the window thread (up to seconds while it is busy): it
// runs on the blocking pool, never on the runtime threads that carry the mixer's ticks and the
// room's messages.
boost::asio::awaitable<void> refresh_off_the_runtime(App& app) {
    co_await async::on_pool(app.blocking(), [&app] { refresh_floating_windows(app); });
}

boost::asio::awaitable<void> refresh_atrasado(App& app) {
    co_await async::sleep_for(app.clock(), kAtrasoDoRefresh);
    co_await refresh_off_the_runtime(app);
}

void spawn_refresh_atrasado(App& app) {
    async::spawn_detached(app.runtime(), refresh_atrasado(app));
}

boost::asio::awaitable<void> vigia(App& app, std::shared_ptr<Watcher> watcher) {
    for (;;) {
        co_await async::sleep_for(app.clock(), kPeriodoDoVigia);
        if (recording_now(app)) {
            co_await refresh_off_the_runtime(app);
            continue;
        }
        watcher->rodando.store(false);
        co_await refresh_off_the_runtime(app);
        co_return;
    }
}

void dimensionar(App& app, std::string_view label, double largura, double altura, bool junto_do_boneco) {
    auto& w = app.windows();
    if (!w.exists(label)) return;
    if (!(altura >= kAlturaMinima)) {
        (void)w.hide(label);
        return;
    }
    (void)w.set_logical_size(label, largura, altura);
    if (auto monitor = place_on_main_monitor(app, label)) {
        auto p = junto_do_boneco ? invite_position(*monitor, altura, buddy_rect(app)) : column_position(*monitor);
        (void)w.set_position(label, p);
    }
    (void)w.show(label);
    (void)w.set_always_on_top(label, true);
}

}  // namespace

void buddy_enabled_setting(App& app) {
    auto watcher = app.state<Watcher>();
    if (!watcher) return;
    std::optional<std::string> valor;
    if (auto store = app.state<Store>()) {
        if (auto lido = get_setting(*store, kBuddySetting)) valor = *lido;
    }
    watcher->ligado.store(read_avatar_enabled(valor));
}

void open_invite_window(App& app) {
    auto& w = app.windows();
    if (w.exists(kInvite)) return;
    auto built = w.create(janela_flutuante(kInvite, "convite", kLarguraDoConvite, kAlturaDoConvite));
    if (!built) {
        log::warn(kTarget, "não deu para abrir a janela do convite", {{"error", built.error().code}});
        return;
    }
    log::info(kTarget, "janela do convite criada", {{"url", endereco_de(app, kInvite)}});
}

void install_main_window_handler(App& app) {
    App* a = &app;
    (void)app.windows().set_event_handler(kMain, [a](platform::WindowEvent e) { on_main_window_event(*a, e); });
    set_main_window_shower(app, [a] { overlay::show_main_window(*a); });
}

namespace {

// One pass of the rule, on the state read now.
void refresh_once(App& app) {
    auto& w = app.windows();
    FloatingWindowState e;
    e.gravando = recording_now(app);
    if (!w.exists(kMain)) {
        open_buddy_window(app, FloatingWindowState{.gravando = e.gravando});
        if (w.exists(kCopilotToasts)) (void)w.hide(kCopilotToasts);
        return;
    }
    e.minimizada = consulta(w.is_minimized(kMain));
    auto visivel = w.is_visible(kMain);
    e.invisivel = visivel && !*visivel;
    auto foco = w.is_focused(kMain);
    e.sem_foco = foco && !*foco && !viewer_has_focus(app);
    open_buddy_window(app, e);

    if (!wanted_tips(e)) {
        if (w.exists(kCopilotToasts)) (void)w.hide(kCopilotToasts);
        return;
    }
    if (w.exists(kCopilotToasts)) return;  // its page shows it through copilot_toasts_size
    auto built = w.create(janela_flutuante(kCopilotToasts, "dicas", kLarguraDaColuna, kAlturaDaColuna));
    if (!built) {
        log::warn(kTarget, "não deu para abrir a coluna de dicas", {{"error", built.error().code}});
        return;
    }
    log::info(kTarget, "coluna de dicas criada", {{"url", endereco_de(app, kCopilotToasts)}});
}

// Refreshes run on the window thread (its events), on the blocking pool (the watcher, the delayed
// refresh) and on command threads, and one takes several round trips to the window thread. Two
// passing each other would let the older one, which read the recording state before the newer,
// apply it last: the widget shown again and "buddy:recording" true after the recording ended. So
// one thread applies the rule at a time, passing again while requests came during its pass, each
// pass on the state read afresh. A caller returns once a pass that began after its request has
// ended, except on the window thread: there a caller never waits (the pass under way may be
// waiting for that thread) and leaves its request to the thread applying the rule.
void refresh_in_turn(App& app, Watcher::Refreshes& turns) {
    const bool window_thread = app.windows().on_window_thread();
    std::unique_lock lock(turns.mutex);
    auto mine = ++turns.asked;
    while (turns.done < mine && turns.busy) {
        // Asked from inside a pass (an event its window work set off): the pass goes on after it.
        if (window_thread || turns.runner == std::this_thread::get_id()) return;
        turns.passed.wait(lock);
    }
    if (turns.done >= mine) return;
    turns.busy = true;
    turns.runner = std::this_thread::get_id();
    // The turn ends however the passes end (a pass that throws leaves it to the next caller).
    struct EndTurn {
        std::unique_lock<std::mutex>& lock;
        Watcher::Refreshes& turns;
        ~EndTurn() {
            if (!lock.owns_lock()) lock.lock();
            turns.busy = false;
            turns.runner = {};
            turns.passed.notify_all();
        }
    } end_turn{lock, turns};
    while (turns.done < turns.asked) {
        auto upto = turns.asked;
        lock.unlock();
        refresh_once(app);
        lock.lock();
        turns.done = upto;
        turns.passed.notify_all();
    }
}

}  // namespace

void refresh_floating_windows(App& app) {
    if (auto watcher = app.state<Watcher>()) {
        refresh_in_turn(app, watcher->refreshes);
        return;
    }
    refresh_once(app);
}

void open_buddy_window(App& app, const FloatingWindowState& e) {
    auto watcher = app.state<Watcher>();
    if (!watcher) return;
    bool ligado = watcher->ligado.load();
    bool mostrando = avatar_visible(e, ligado);
    if (watcher->mostrando.exchange(mostrando) != mostrando)
        log::info(kTargetBoneco, "boneco",
                  {{"gravando", sim_nao(e.gravando)},
                   {"ligado", sim_nao(ligado)},
                   {"minimizada", sim_nao(e.minimizada)},
                   {"invisivel", sim_nao(e.invisivel)},
                   {"sem_foco", sim_nao(e.sem_foco)},
                   {"mostrando", sim_nao(mostrando)}});
    if (watcher->gravando_avisado.exchange(e.gravando) != e.gravando)
        app.events().emit_to(kBuddy, kBuddyRecording, nlohmann::json(e.gravando));

    auto& w = app.windows();
    if (!mostrando) {
        if (w.exists(kBuddy)) (void)w.hide(kBuddy);
        return;
    }
    if (!w.exists(kBuddy)) {
        auto built = w.create(janela_flutuante(kBuddy, "boneco", kLarguraDoBoneco, kAlturaDoBoneco));
        if (!built) {
            log::warn(kTargetBoneco, "não deu para abrir o boneco", {{"error", built.error().code}});
            return;
        }
        if (auto monitor = place_on_main_monitor(app, kBuddy)) {
            (void)w.set_position(kBuddy, avatar_position(*monitor));
            (void)w.set_logical_size(kBuddy, kLarguraDoBoneco, kAlturaDoBoneco);
        }
    }
    if (!consulta(w.is_visible(kBuddy))) (void)w.show(kBuddy);
    (void)w.set_always_on_top(kBuddy, true);
}

void start_overlay_watcher(App& app, bool start) {
    refresh_floating_windows(app);
    if (!start || !app.background_work()) return;
    auto watcher = app.state<Watcher>();
    if (!watcher || watcher->rodando.exchange(true)) return;
    async::spawn_detached(app.runtime(), vigia(app, watcher));
}

void show_main_window(App& app) {
    auto& w = app.windows();
    if (w.exists(kMain)) {
        (void)w.unminimize(kMain);
        (void)w.show(kMain);
        (void)w.focus(kMain);
    }
    refresh_floating_windows(app);
}

std::optional<platform::MonitorArea> place_on_main_monitor(App& app, std::string_view label) {
    auto& w = app.windows();
    if (w.exists(kMain))
        if (auto m = w.current_monitor(kMain)) return m;
    return w.primary_monitor(label);
}

std::optional<Retangulo> buddy_rect(App& app) {
    auto& w = app.windows();
    if (!w.exists(kBuddy) || !consulta(w.is_visible(kBuddy))) return std::nullopt;
    auto pos = w.outer_position(kBuddy);
    auto size = w.outer_size(kBuddy);
    if (!pos || !size) return std::nullopt;
    return Retangulo{pos->x, pos->y, size->width, size->height};
}

bool viewer_has_focus(App& app) {
    return visualizador::focused_viewer(app);
}

void invite_size(App& app, double altura) {
    dimensionar(app, kInvite, kLarguraDoConvite, altura, true);
}

void copilot_toasts_size(App& app, double altura) {
    dimensionar(app, kCopilotToasts, kLarguraDaColuna, altura, false);
}

void invite_accept(App& app, const std::string& meeting_id) {
    auto& w = app.windows();
    if (w.exists(kInvite)) (void)w.hide(kInvite);
    if (!w.exists(kMain)) return;
    (void)w.unminimize(kMain);
    (void)w.show(kMain);
    (void)w.focus(kMain);
    app.events().emit(kLiveOpen, nlohmann::json(meeting_id));
}

void overlay_restore(App& app) {
    overlay::show_main_window(app);
    if (app.windows().exists(kBuddy)) (void)app.windows().hide(kBuddy);
}

void on_main_window_event(App& app, platform::WindowEvent evento) {
    using platform::WindowEvent;
    switch (evento) {
        case WindowEvent::resized:
            visualizador::reposicionar_visualizador_aberto(app);
            refresh_floating_windows(app);
            return;
        case WindowEvent::moved:
            visualizador::reposicionar_visualizador_aberto(app);
            return;
        case WindowEvent::close_requested:
            on_main_close_requested(app);
            return;
        case WindowEvent::focus_gained:
            refresh_floating_windows(app);
            return;
        case WindowEvent::focus_lost:
            if (visualizador::viewer_exists(app)) {
                spawn_refresh_atrasado(app);
            } else {
                refresh_floating_windows(app);
            }
            return;
        case WindowEvent::destroyed:
        case WindowEvent::other:
            return;
    }
}

void on_main_close_requested(App& app) {
    if (!recording_now(app)) {
        app.windows().exit_application(0);
        return;
    }
    visualizador::fechar_visualizadores(app);
    (void)app.windows().hide(kMain);
    refresh_floating_windows(app);
}

void on_viewer_window_event(App& app, std::uint64_t id, platform::WindowEvent evento) {
    using platform::WindowEvent;
    switch (evento) {
        case WindowEvent::destroyed:
            (void)visualizador::forget_viewer(app, id);
            app.events().emit_to(kMain, kViewerClosed, nlohmann::json(id));
            spawn_refresh_atrasado(app);
            return;
        case WindowEvent::focus_gained:
            refresh_floating_windows(app);
            return;
        case WindowEvent::focus_lost:
            spawn_refresh_atrasado(app);
            return;
        default:
            return;
    }
}

}  // namespace zub::overlay
