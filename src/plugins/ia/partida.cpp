#include "plugins/ia/tarefa.hpp"

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "context/app.hpp"
#include "plugins/ia/controle.hpp"

namespace zub::plugins::ia {

namespace asio = boost::asio;
using nlohmann::json;

TarefaDeIa preparar_tarefa_de_ia(App& app, std::string dono, std::string canal, std::string route, json body) {
    // The task runs on a strand of its own, where its stop is also handled.
    auto strand = asio::make_strand(app.runtime());
    auto control = std::make_shared<Control>();
    auto parar = [strand, control] {
        asio::post(strand, [control] {
            control->stopped = true;
            control->cancel.cancel();
            if (control->past_the_head) control->signal.emit(asio::cancellation_type::terminal);
        });
    };
    auto iniciar = [&app, strand, control, dono = std::move(dono), canal = std::move(canal), route = std::move(route),
                    body = std::move(body)]() mutable {
        // The completion handler owns the control: the slot points into its signal until the task ends.
        asio::co_spawn(
            strand,
            tarefa_de_ia_do_plugin(app, std::move(dono), std::move(canal), std::move(route), std::move(body), control),
            asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
    };
    return {std::move(parar), std::move(iniciar)};
}

}  // namespace zub::plugins::ia
