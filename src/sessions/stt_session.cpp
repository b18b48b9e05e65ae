/*
 * Tracks each live transcription as a local row plus a series of small posts to the backend.
 * Opening a session writes the row, sends a first point and starts a coroutine that wakes at each
 * interval, sends another point, and on stop closes the row before sending the ended one. Points
 * are built on the calling thread and posted in detached tasks, so their result shows only in the
 * counters and the debug log. Storage failures are logged and do not stop the flow. Exit holds
 * travel with the session task and with ended points. The start-up sweep goes through the same
 * closing and reporting steps for leftover rows.
 */
#include "sessions/stt_session.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/exit_holds.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/http/client.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "platform/host_name.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/stt_sessions.hpp"

namespace zub::sessions {
namespace {

namespace asio = boost::asio;

// Stored with each row that is opened; the points sent to the backend do not carry it.
constexpr std::string_view kChannel = "mixed";

// A system clock set before the epoch reads as 0, so no negative time reaches the rows.
std::int64_t now_ms(App& app) {
    return std::max<std::int64_t>(0, app.clock().system_now_ms());
}

// The value is copied because the pointer from getenv belongs to the environment. A variable set
// to nothing gives an empty string, not none, and nome_da_maquina depends on that difference.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The high bits of the lead byte give the sequence length, and each following byte must look like
// 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80, which passes. A stray
// continuation byte such as 80 gets length 0 and fails.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> unless_blank(std::optional<std::string> value) {
    if (!value || trim_white_space(*value).empty()) return std::nullopt;
    return value;
}

std::string error_text(const backend::CallError& error) {
    switch (error.failure) {
        case backend::Failure::no_token:
            return error.token ? error.token->log_text() : std::string("no_token");
        case backend::Failure::network:
            return error.detail;
        default:
            return "o servidor respondeu " + http::status_text(error.status);
    }
}

// The point is taken by value because this detached coroutine outlives its caller. The hold is not
// read: it sits in the coroutine frame and is released when the upload finishes, whether or not it
// succeeded.
asio::awaitable<void> post_point(App& app, PontoDaSessao point, [[maybe_unused]] ExitHold exit_hold) {
    auto& counts = session_counters(app);
    auto answer = co_await backend::call(app, http::Method::post, backend::route_url(app, kSessionsRoute),
                                         backend::Body(to_json(point)), backend::RouteKind::small);
    if (answer) {
        counts.pontos_entregues.fetch_add(1);
        co_return;
    }
    counts.pontos_perdidos.fetch_add(1);
    log::debug(kSessionsTarget, "ponto não chegou ao servidor",
               {{"error", error_text(answer.error())}, {"ended", point.ended ? "true" : "false"}});
}

asio::awaitable<void> manter_sessao_stt(App& app, std::string id, std::string meeting_id,
                                        async::OneShot<bool>::Receiver stop, [[maybe_unused]] ExitHold exit_hold) {
    for (;;) {
        // The limit is taken afresh on each round, so the interval counts from the end of the
        // previous point's work, and slow storage delays later points instead of bunching them.
        auto fired = co_await stop.recv(async::WaitLimits::after(app.clock(), kPointInterval));
        // The point reads the meeting's title and the end writes the session row: SQLite work
        // goes to the blocking pool, off the runtime threads that carry the mixer's ticks.
        if (!fired && fired.error() == async::RecvError::timed_out) {
            // Capturing by reference works because the coroutine stays suspended, with its strings
            // alive in the frame, until the job is done.
            co_await async::on_pool(app.blocking(),
                                    [&app, &id, &meeting_id] { enviar_ponto_da_sessao(app, id, meeting_id, false); });
            continue;
        }
        break;  // a value sent or the handle dropped
    }
    // One job does both steps in order, so the backend hears of the end only after closing the row
    // was tried.
    co_await async::on_pool(app.blocking(), [&app, &id, &meeting_id] {
        fechar_sessao_stt(app, id);
        enviar_ponto_da_sessao(app, id, meeting_id, true);
    });
    // The final point's task took its own hold above: this one may go.
}

}  // namespace

nlohmann::ordered_json to_json(const PontoDaSessao& point) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = point.id;
    out["meetingId"] = point.meetingId;
    // A missing title or machine is written as null, so both keys are present in every body.
    out["meetingTitle"] = point.meetingTitle ? nlohmann::ordered_json(*point.meetingTitle) : nullptr;
    out["machine"] = point.machine ? nlohmann::ordered_json(*point.machine) : nullptr;
    out["ended"] = point.ended;
    return out;
}

SessionCounters& session_counters(App& app) {
    return app.ensure<SessionCounters>();
}

std::optional<std::string> nome_da_maquina(const std::function<std::optional<std::string>(const char*)>& env,
                                           const std::function<std::optional<std::string>()>& kernel_host_name) {
    auto computer = env("COMPUTERNAME");
    // A COMPUTERNAME that is not valid UTF-8 is passed over as if unset. An empty one is valid, so
    // it ends the search here with none.
    if (computer && is_valid_utf8(*computer)) return unless_blank(std::move(computer));
    auto host = env("HOSTNAME");
    if (host) return unless_blank(std::move(host));
    // Neither variable is set (HOSTNAME is a shell variable, seldom exported): the kernel knows.
    return unless_blank(kernel_host_name());
}

std::optional<std::string> nome_da_maquina() {
    return nome_da_maquina(env_value, platform::kernel_host_name);
}

std::string hours_between(std::int64_t from_ms, std::int64_t to_ms) {
    // 1,000,000 ms is 0.2777 hours and prints as "0.28".
    double hours = to_ms > from_ms ? static_cast<double>(to_ms - from_ms) / 3600000.0 : 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", hours);
    return text;
}

void enviar_ponto_da_sessao(App& app, std::string_view session_id, std::string_view meeting_id, bool ended) {
    PontoDaSessao point{std::string(session_id), std::string(meeting_id), std::nullopt, nome_da_maquina(), ended};
    // Without a store, a readable meeting or a title that is not blank, the point still goes out
    // with a null title.
    if (auto store = app.state<Store>()) {
        auto meeting = meeting_by_id(*store, meeting_id);
        if (meeting && *meeting && !trim_white_space((*meeting)->title).empty()) point.meetingTitle = (*meeting)->title;
    }
    // Counted before the task starts, so delivered and lost points together do not exceed this
    // count; the difference is what is still in flight.
    session_counters(app).pontos_iniciados.fetch_add(1);
    // An exit waits (bounded) for the final point to reach the server.
    ExitHold exit_hold = ended ? ExitHold(app) : ExitHold();
    async::spawn_detached(app.runtime(), post_point(app, std::move(point), std::move(exit_hold)));
}

SessionStop abrir_sessao_stt(App& app, std::string_view meeting_id) {
    auto [stop, stopped] = async::OneShot<bool>::make();
    auto id = new_uuid_v4();
    auto store = app.state<Store>();
    // A missing store is turned into an open error, so it takes the same warning path as a failed
    // insert.
    StorageResult<void> opened =
        store ? open_stt_session(*store, id, meeting_id, kChannel, now_ms(app)) : std::unexpected(StorageError::open);
    if (!opened) {
        log::warn(kSessionsTarget, "sessão de transcrição sem registro local",
                  {{"error", std::string(opened.error().log_text())}});
    }
    session_counters(app).abertas.fetch_add(1);
    // The session task waits a full interval before its own first point, so the opening one is
    // sent here.
    enviar_ponto_da_sessao(app, id, meeting_id, false);
    // The id and meeting id are copied into the task, which outlives the caller's view. Its hold
    // lasts the whole session, so an exit can wait for the row to be closed.
    async::spawn_detached(app.runtime(),
                          manter_sessao_stt(app, id, std::string(meeting_id), std::move(stopped), ExitHold(app)));
    return std::move(stop);
}

void fechar_sessao_stt(App& app, std::string_view session_id) {
    auto store = app.state<Store>();
    StorageResult<void> closed =
        store ? close_stt_session(*store, session_id, now_ms(app)) : std::unexpected(StorageError::open);
    if (closed) return;
    log::warn(kSessionsTarget, "sessão de transcrição não foi fechada no registro",
              {{"error", std::string(closed.error().log_text())}});
}

// Run this before any session is opened in this process: it treats each open row as a leftover and
// would close a live one too.
std::size_t fechar_sessoes_orfas(App& app) {
    auto store = app.state<Store>();
    auto open = store ? open_stt_sessions(*store) : std::unexpected(StorageError::open);
    if (!open) {
        log::warn(kSessionsTarget, "não deu para varrer as sessões abertas",
                  {{"error", std::string(open.error().log_text())}});
        return 0;
    }
    if (open->empty()) return 0;
    // One reading serves the whole sweep, so the hours logged match the closing time written.
    const auto now = now_ms(app);
    for (const auto& session : *open) {
        log::warn(kSessionsTarget, "sessão de transcrição ficou aberta no fechamento anterior",
                  {{"sessao", session.id},
                   {"reuniao", session.meeting_id},
                   {"horas", hours_between(session.opened_at_ms, now)}});
        // A failed close is only logged: the ended point is still sent and the sweep goes on to
        // the next row.
        auto closed = close_stt_session(*store, session.id, now);
        if (!closed) {
            log::warn(kSessionsTarget, "sessão órfã não foi fechada",
                      {{"error", std::string(closed.error().log_text())}});
        }
        enviar_ponto_da_sessao(app, session.id, session.meeting_id, true);
    }
    log::warn(kSessionsTarget, "sessões órfãs fechadas na abertura", {{"quantas", std::to_string(open->size())}});
    return open->size();
}

}  // namespace zub::sessions
