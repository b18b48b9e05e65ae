#include "ata/iniciar_renovacao.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>

#include "ata/evento_do_modelo.hpp"
#include "context/app.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"

namespace zub::ata {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::ata";

// Outside the coroutine: the field list is a braced list.
void lease_lost(App& app, const std::string& id, const ErroDaAta& error) {
    log::info(kTarget, "o empréstimo do modelo caiu", {{"modelo", id}});
    EventoDoModelo evento{id, std::string(kConflito), std::nullopt, std::string(error.code()), error.log_text()};
    avisar_ata_template(app, evento);
}

asio::awaitable<void> renovar_emprestimo(App& app, std::string id, async::Cancel stop, RenovarEmprestimo renovar) {
    for (;;) {
        if (!co_await async::sleep_for(app.clock(), kRenewalPause, stop)) co_return;
        std::expected<void, ErroDaAta> renewed;
        // A renewal that did not reach the backend is tried again a few times before the lease
        // counts as lost: one dropped connection must not end the edit's lease.
        for (int retry = 0;; ++retry) {
            auto renewal = renovar(app, id);
            renewed = co_await std::move(renewal);
            // The edit ended while the request was out: nobody is left to tell.
            if (stop.cancelled()) co_return;
            if (renewed || renewed.error().kind != ErroDaAta::Kind::Rede || retry == kRenewalRetries) break;
            if (!co_await async::sleep_for(app.clock(), kRenewalRetryPause, stop)) co_return;
        }
        if (!renewed) {
            lease_lost(app, id, renewed.error());
            co_return;
        }
    }
}

}  // namespace

RenewalStop iniciar_renovacao(App& app, std::string template_id, RenovarEmprestimo renovar) {
    async::Cancel stop;
    async::spawn_detached(app.runtime(), renovar_emprestimo(app, std::move(template_id), stop, std::move(renovar)));
    return RenewalStop(std::move(stop));
}

}  // namespace zub::ata
