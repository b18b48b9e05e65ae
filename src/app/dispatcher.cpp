/*
 * Turns a named call into one run of a command body and hands the outcome to the call's reply. The
 * table lookup comes first, then argument text, if any, is parsed, and run_command builds an Args
 * and picks the thread by the entry's mode: the caller's, the blocking pool or a coroutine on the
 * runtime. Plain and ordered bodies both leave here as an Answer. An exception from a body is
 * logged and becomes the internal error.
 */
#include "app/dispatcher.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/command_table.hpp"
#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::dispatcher";
// A body that throws is a bug; the call still gets exactly one answer.
constexpr std::string_view kInternal = "interno";

// Runs whichever body the entry has, as an ordered answer.
Result<Answer> run_plain(const CommandEntry& entry, const Args& args) {
    // Uncaught, an exception on the blocking pool would leave the posted handler and the call
    // would stay unanswered.
    try {
        if (entry.plain_ordered != nullptr) return entry.plain_ordered(args);
        auto result = entry.plain(args);
        if (!result) return std::unexpected(std::move(result).error());
        return Answer(std::move(*result));
    } catch (const std::exception& e) {
        log::error(kTarget, "comando falhou com exceção",
                   {{"comando", std::string(args.command())}, {"error", e.what()}});
    } catch (...) {
        log::error(kTarget, "comando falhou com exceção", {{"comando", std::string(args.command())}});
    }
    return fail(kInternal);
}

// No catch here: an exception travels out of the coroutine to the completion handler in
// run_command. The args are taken by value because the coroutine outlives the call that starts it.
boost::asio::awaitable<Result<Answer>> run_task(const CommandEntry& entry, Args args) {
    if (entry.task_ordered != nullptr) co_return co_await entry.task_ordered(std::move(args));
    auto result = co_await entry.task(std::move(args));
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return Answer(std::move(*result));
}

// An empty std::function throws when called, so a call sent without a reply drops its result here.
void answer(const Reply& reply, Result<Answer> result) {
    if (reply) reply(std::move(result));
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

bool dispatch_command(App& app, Call call) {
    // The pointer leads into the static table, not into the call, so it stays good once the call
    // is moved.
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;
    run_command(app, *entry, std::move(call));
    return true;
}

bool dispatch_command_text(App& app, std::string name, std::string_view args_text, std::string webview, Reply reply) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return false;
    auto args = read_call_args(name, args_text);
    if (!args) {
        // True means answered, not succeeded: the body never ran.
        answer(reply, std::unexpected(std::move(args).error()));
        return true;
    }
    run_command(app, *entry, Call{std::move(name), std::move(*args), std::move(webview), std::move(reply)});
    return true;
}

Result<nlohmann::json> read_call_args(std::string_view command, std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (parsed) return std::move(*parsed);
    const json::ParseError& e = parsed.error();
    // For {"a":{"x":1,"x":2}} the argument named is a. When no top-level key is reported, the
    // repeated key names itself.
    if (!e.duplicate_key.empty()) {
        return fail(invalid_args_text(e.top_key.empty() ? e.duplicate_key : e.top_key, command, e.message));
    }
    return fail(
        fmt::format("invalid args for command `{}`: {} at line {} column {}", command, e.message, e.line, e.column));
}

void run_command(App& app, const CommandEntry& entry, Call call) {
    switch (entry.mode) {
        case Mode::sync: {
            Args args(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            answer(call.reply, run_plain(entry, args));
            return;
        }
        case Mode::blocking: {
            // This function returns before the pool runs the body, so the handler shares ownership
            // of the Args and carries its own copy of the entry.
            auto args =
                std::make_shared<Args>(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            boost::asio::post(app.blocking(),
                              [entry, args, reply = std::move(call.reply)] { answer(reply, run_plain(entry, *args)); });
            return;
        }
        case Mode::task: {
            Args args(app, std::move(call.name), std::move(call.args), std::move(call.webview));
            // Here, before the task exists: its place in the line follows the order of dispatch,
            // not the order in which the runtime's threads start the tasks.
            if (entry.ticket != nullptr) {
                if (auto ticket = entry.ticket(app)) args.set_ticket(std::move(*ticket));
            }
            auto reply = std::make_shared<Reply>(std::move(call.reply));
            // Copied before args moves into the coroutine, because the completion handler needs
            // the name for its log lines.
            std::string name(args.command());
            boost::asio::co_spawn(
                app.runtime(),
                [entry, args = std::move(args)]() mutable -> boost::asio::awaitable<Result<Answer>> {
                    // run_task takes the entry by reference: it refers to the lambda's own copy,
                    // which co_spawn keeps alive until the coroutine ends.
                    co_return co_await run_task(entry, std::move(args));
                },
                [reply, name = std::move(name)](std::exception_ptr ex, Result<Answer> result) {
                    if (ex) {
                        try {
                            std::rethrow_exception(ex);
                        } catch (const std::exception& e) {
                            log::error(kTarget, "comando falhou com exceção", {{"comando", name}, {"error", e.what()}});
                        } catch (...) {
                            log::error(kTarget, "comando falhou com exceção", {{"comando", name}});
                        }
                        answer(*reply, fail(kInternal));
                        return;
                    }
                    answer(*reply, std::move(result));
                });
            return;
        }
    }
}

}  // namespace zub
