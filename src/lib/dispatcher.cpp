/*
 * Looks a call up in the command table and runs its body in one of three ways: directly on the
 * calling thread, on the blocking pool, or as a coroutine on the app's runtime. In each case the
 * call's parts move into an Args, and the reply receives the body's result or, when the body
 * throws, a fixed internal error whose cause goes only to the log. The return value says whether
 * the command was known, not whether it succeeded.
 */
#include "lib/dispatcher.hpp"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "lib/app.hpp"
#include "lib/command_table.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::dispatcher";
// A body that throws is a bug; the call still gets exactly one answer.
constexpr std::string_view kInternal = "interno";

Result<nlohmann::json> run_plain(PlainBody body, const Args& args) {
    try {
        return body(args);
    } catch (const std::exception& e) {
        log::error(kTarget, "comando falhou com exceção", {{"comando", std::string(args.command())}, {"error", e.what()}});
    } catch (...) {
        log::error(kTarget, "comando falhou com exceção", {{"comando", std::string(args.command())}});
    }
    return fail(std::string(kInternal));
}

// A call may come without a reply; its body still runs and the result is dropped.
void answer(const Reply& reply, Result<nlohmann::json> result) {
    if (reply) reply(std::move(result));
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(App& app, Call call) {
    // The lookup must precede the moves out of call.name below. The entry belongs to the static
    // table, so the handlers may keep the pointer after this function returns. For an unknown name
    // the reply is not called.
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;

    switch (entry->mode) {
        case Mode::sync: {
            Args args(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            // The reply runs here, before dispatch_command returns.
            answer(call.reply, run_plain(entry->plain, args));
            return true;
        }
        case Mode::blocking: {
            // The body runs after this function has returned, so the handler owns the arguments
            // and the reply.
            auto args = std::make_shared<Args>(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            boost::asio::post(app.blocking(), [entry, args, reply = std::move(call.reply)] {
                answer(reply, run_plain(entry->plain, *args));
            });
            return true;
        }
        case Mode::task: {
            Args args(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            auto reply = std::make_shared<Reply>(std::move(call.reply));
            // Copied before args moves into the coroutine, because the completion handler needs
            // the name for its log line.
            std::string name(args.command());
            boost::asio::co_spawn(
                app.runtime(),
                [entry, args = std::move(args)]() mutable -> boost::asio::awaitable<Result<nlohmann::json>> {
                    co_return co_await entry->task(std::move(args));
                },
                [reply, name](std::exception_ptr ex, Result<nlohmann::json> result) {
                    // When ex is set, result is only a default-constructed placeholder and must
                    // not be sent as the answer.
                    if (ex) {
                        try {
                            std::rethrow_exception(ex);
                        } catch (const std::exception& e) {
                            log::error(kTarget, "comando falhou com exceção", {{"comando", name}, {"error", e.what()}});
                        } catch (...) {
                            log::error(kTarget, "comando falhou com exceção", {{"comando", name}});
                        }
                        answer(*reply, fail(std::string(kInternal)));
                        return;
                    }
                    answer(*reply, std::move(result));
                });
            return true;
        }
    }
    return false;
}

}  // namespace zub
