/*
 * Turns periodic readings of who holds the microphone into at most one current call, and emits an
 * event whenever that call changes. Each cycle reads the users on the blocking pool, looks up
 * missing window titles, clears or retitles the stored call, and only then lets the bookkeeping
 * pick a candidate to announce. The watcher's memory lives in its own coroutine and takes no lock,
 * while the current call sits in app state behind one.
 */
#include "call/call_start.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "call/meeting_windows.hpp"
#include "call/recording_link.hpp"
#include "call/records.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"

namespace zub::call {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::call::comeco";
constexpr std::chrono::seconds kPeriodo{2};
constexpr std::int64_t kSegundosParaAvisar = 15;

using Instante = std::chrono::steady_clock::time_point;

// Rounds down, so 14.9 s counts as 14 and stays under the threshold. With a scaled second of 100
// ms, 15 is reached after 1.5 s of monotonic time. The guard also keeps a zero `segundo` from
// dividing.
std::int64_t segundos_inteiros(Instante from, Instante to, std::chrono::nanoseconds segundo) {
    if (to <= from || segundo.count() <= 0) return 0;
    return (to - from) / segundo;
}

using Leitura = std::expected<std::set<std::string>, std::string>;
using Titulos = std::vector<std::pair<std::string, TituloAchado>>;

}  // namespace

bool ordenar_calls_soltas(const CallCandidate& a, const CallCandidate& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    if (int c = a.first.compare(b.first); c != 0) return c < 0;
    return a.second < b.second;
}

std::optional<CallCandidate> atualizar_calls_soltas(CallsVistas& vistas, Instante now, std::int64_t now_ms,
                                                    const std::set<std::string>& em_uso, bool gravando,
                                                    std::chrono::nanoseconds segundo) {
    std::erase_if(vistas.desde, [&](const auto& entry) { return !em_uso.contains(entry.first); });
    // Letting go for a single reading erases both the first sighting and the announced mark, so an
    // application that returns counts from zero and can be announced again.
    std::erase_if(vistas.avisadas, [&](const std::string& key) { return !em_uso.contains(key); });
    // `try_emplace` leaves an existing entry alone; overwriting it would restart the 15 s count on
    // every cycle.
    for (const auto& key : em_uso) vistas.desde.try_emplace(key, now, now_ms);
    if (gravando) {
        // The marks outlive the recording: a call still on the microphone when recording stops is
        // not announced until its application has let go and come back.
        vistas.avisadas.insert(em_uso.begin(), em_uso.end());
        return std::nullopt;
    }
    std::vector<CallCandidate> candidatos;
    for (const auto& [key, seen] : vistas.desde) {
        if (vistas.avisadas.contains(key) || !nome_do_app_de_reuniao(key)) continue;
        // With cycles exactly 2 s apart, an application first seen at 0 s is still too young at 14
        // s and becomes due at 16 s.
        if (segundos_inteiros(seen.first, now, segundo) < kSegundosParaAvisar) continue;
        candidatos.emplace_back(key, seen.second);
    }
    if (candidatos.empty()) return std::nullopt;
    std::sort(candidatos.begin(), candidatos.end(), ordenar_calls_soltas);
    // Only the chosen key is marked, so another application due in the same cycle remains a
    // candidate for the next one.
    vistas.avisadas.insert(candidatos.front().first);
    return candidatos.front();
}

void avisar_call_solta(App& app, std::optional<CallSolta> value) {
    auto calls = app.state<CallsSoltas>();
    if (!calls) return;
    {
        // Compare and store happen under one lock, which is released before the event goes out, so
        // emitting never holds up a reader of the current call.
        auto guard = calls->atual.lock();
        if (guard.poisoned() || *guard == value) return;
        *guard = value;
    }
    emit_event(app, kCallOngoing, value ? nlohmann::json(loose_call_to_json(*value)) : nlohmann::json(nullptr));
}

std::optional<CallSolta> current_call(App& app) {
    auto calls = app.state<CallsSoltas>();
    if (!calls) return std::nullopt;
    auto guard = calls->atual.lock();
    if (guard.poisoned()) return std::nullopt;
    return *guard;
}

boost::asio::awaitable<void> call_cycle(App& app, WatcherMemory& memoria) {
    auto& mic = app.mic_users();
    auto& windows = app.window_lister();
    std::optional<Leitura> leitura;
    try {
        leitura = co_await async::on_pool(app.blocking(), [&mic] { return quem_usa_o_microfone(mic); });
    } catch (const std::exception&) {
        // The job itself failed: this cycle is skipped.
    }
    // Empty means the pool job threw; a reading that holds an error is handled next. Both leave
    // the current call and the memory of sightings as they were.
    if (!leitura) co_return;
    if (!*leitura) {
        if (!memoria.aviso_dado)
            log::warn(kTarget, "não deu para saber quem usa o microfone", {{"error", leitura->error()}});
        // Nothing in the cycle resets this flag, so a reading that keeps failing logs one warning
        // instead of one every 2 s.
        memoria.aviso_dado = true;
        co_return;
    }
    const std::set<std::string>& em_uso = **leitura;
    bool gravando = recording_now(app);

    // A title goes as soon as its application lets go, so a later meeting in the same application
    // does not inherit it.
    std::erase_if(memoria.titulos, [&](const auto& entry) { return !em_uso.contains(entry.first); });
    if (!gravando) {
        std::vector<std::string> sem_titulo;
        for (const auto& key : em_uso)
            if (nome_do_app_de_reuniao(key) && !memoria.titulos.contains(key)) sem_titulo.push_back(key);
        // Capturing `sem_titulo` by reference holds because this coroutine stays suspended, with
        // its locals alive, until the job finishes.
        if (!sem_titulo.empty()) {
            try {
                auto achados = co_await async::on_pool(
                    app.blocking(), [&windows, &sem_titulo] { return titulos_das_apps(windows, sem_titulo); });
                for (auto& [key, achado] : achados) memoria.titulos.insert_or_assign(key, achado);
            } catch (const std::exception&) {
                // A failed title job adds nothing.
            }
        }
    }

    if (auto atual = current_call(app)) {
        // Clearing comes before the bookkeeping below, so a new candidate found in this same cycle
        // is stored after the old call is gone.
        if (gravando || em_uso.empty() || !em_uso.contains(atual->appId)) {
            avisar_call_solta(app, std::nullopt);
        } else if (!atual->titulo) {
            // A call announced without a title gains one once a lookup finds it. Its key and both
            // times are kept, and with the title set this branch is not taken again for that call.
            if (auto it = memoria.titulos.find(atual->appId); it != memoria.titulos.end()) {
                CallSolta retitulada = *atual;
                retitulada.app = std::string(it->second.origem);
                retitulada.titulo = it->second.titulo;
                avisar_call_solta(app, std::move(retitulada));
            }
        }
    }

    Clock& clock = app.clock();
    auto candidato =
        atualizar_calls_soltas(memoria.vistas, clock.steady_now(), std::max<std::int64_t>(0, clock.system_now_ms()),
                               em_uso, gravando, clock.scaled(std::chrono::seconds(1)));
    if (!candidato) co_return;
    const std::string& key = candidato->first;

    // The cached title may be several cycles old, so the windows are read once more just before
    // announcing.
    std::optional<TituloAchado> fresco;
    try {
        fresco = co_await async::on_pool(app.blocking(), [&windows, &key] { return titulo_da_reuniao(windows, key); });
    } catch (const std::exception&) {
        // Counts as no result.
    }
    std::optional<std::string> titulo;
    std::optional<std::string_view> origem;
    // Order of preference: a fresh title, then the cached one, then the origin of a recognised
    // window without a title. Failing all three, the name derived from the key is used.
    if (fresco && fresco->titulo) {
        titulo = fresco->titulo;
        origem = fresco->origem;
    } else if (auto it = memoria.titulos.find(key); it != memoria.titulos.end()) {
        titulo = it->second.titulo;
        origem = it->second.origem;
    } else if (fresco) {
        origem = fresco->origem;
    }
    log::info(kTarget, "reunião em andamento sem gravação — avisando",
              {{"app", key}, {"titulo", titulo.value_or("-")}});
    CallSolta call;
    call.app = std::string(origem ? *origem : nome_do_app_de_reuniao(key).value_or(""));
    call.titulo = std::move(titulo);
    call.appId = key;
    // The first sighting, not the announcement, so the two times normally lie at least 15 s apart.
    call.desdeMs = candidato->second;
    call.avisadaMs = std::max<std::int64_t>(0, clock.system_now_ms());
    avisar_call_solta(app, std::move(call));
}

boost::asio::awaitable<void> vigiar_calls(App& app) {
    WatcherMemory memoria;
    for (;;) {
        co_await async::sleep_for(app.clock(), kPeriodo);
        // Awaiting the cycle keeps two from overlapping on `memoria`. Failed pool jobs are caught
        // inside it and do not end this loop.
        co_await call_cycle(app, memoria);
    }
}

void start_vigiar_calls(App& app) {
    async::spawn_detached(app.runtime(), vigiar_calls(app));
}

}  // namespace zub::call
