/*
 * Starting awaits the dictation and passes its error on unchanged, while stopping is a plain call
 * on the shared Ditado state, so it needs no coroutine and returns without suspending.
 */
#include "commands/ditado.hpp"

#include "context/states.hpp"
#include "ditado/ditado.hpp"

namespace zub::commands {

boost::asio::awaitable<Result<nlohmann::json>> chat_dictation_start(Args args) {
    auto lang = ZUB_CO_TRY(args.required<std::string>("lang"));
    auto started = co_await ditado::start_dictation(args.app(), std::move(lang));
    if (!started) co_return std::unexpected(started.error());
    co_return nlohmann::json(nullptr);
}

Result<nlohmann::json> chat_dictation_stop(const Args& args) {
    auto state = ZUB_TRY(args.state<Ditado>());
    ditado::parar_ditado(*state);
    return nlohmann::json(nullptr);
}

}  // namespace zub::commands
