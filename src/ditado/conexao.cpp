/*
 * Opens the dictation service's WebSocket with a credential and waits until the service announces
 * its sample rate. Connecting has its own time limit; the wait for "ready" is limited by a timer
 * that aborts the socket, which makes the pending read return. The caller gets the open connection
 * with its rate, or one error code.
 */
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "context/app.hpp"
#include "ditado/ditado.hpp"
#include "ditado/etapas.hpp"
#include "lib/log.hpp"

namespace zub::ditado {
namespace asio = boost::asio;

namespace {

Result<ServicoPronto> fail_code(std::string_view code) {
    return fail(code);
}

}  // namespace

asio::awaitable<Result<ServicoPronto>> conectar_ao_servico(App& app, const Credencial& credencial,
                                                           std::string_view lang_word) {
    // The provider is outside the backend: wss only (plain ws to loopback under test settings).
    ws::Options ws_options;
    ws_options.allow_loopback_plain = app.allow_loopback_http();
    ws_options.connect_timeout = scaled_ms(app.clock(), kConnectTimeout);
    auto address = dictation_address(credencial.url, credencial.token, lang_word);
    auto connected = co_await ws::connect(app.runtime().get_executor(), std::move(address), ws_options);
    if (!connected) {
        // A bad address and a time-out answer without a log line; only a failed connection leaves
        // the switch and has its detail logged.
        switch (connected.error().error) {
            case ws::ConnectError::bad_url:
                co_return fail_code(kFailed);
            case ws::ConnectError::timed_out:
                co_return fail_code(kNetwork);
            case ws::ConnectError::connect:
                break;
        }
        log::warn(kLogTarget, kAgentsNaoConectou, {{"error", connected.error().detail}});
        co_return fail_code(kNetwork);
    }
    auto conn = std::move(*connected);

    // The wait for "ready" is bounded by ending the connection when its time runs out.
    auto ready_timed_out = std::make_shared<std::atomic<bool>>(false);
    auto deadline = std::make_shared<asio::steady_timer>(app.runtime(), app.clock().scaled(kReadyTimeout));
    deadline->async_wait([writer = conn.writer, ready_timed_out](const boost::system::error_code& ec) mutable {
        // A cancelled timer also calls its handler, with an error set; without this return a ready
        // connection would be aborted.
        if (ec) return;
        ready_timed_out->store(true);
        writer.abort();
    });
    auto rate = co_await wait_dictation_ready(conn.reader);
    deadline->cancel();
    // Tested before the rate: the abort makes the read fail as "network", and this turns it into
    // "dictation_failed". It also rejects a rate that arrived just as the timer fired, since the
    // socket is already aborted.
    if (ready_timed_out->load()) co_return fail_code(kFailed);
    if (!rate) {
        conn.writer.abort();
        co_return std::unexpected(rate.error());
    }
    co_return ServicoPronto{std::move(conn), *rate};
}

}  // namespace zub::ditado
