#pragma once
// The one command table. A command joins it when its body is built; never as a stub.
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/async/turns.hpp"
#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {

enum class Mode {
    sync,      ///< on the main thread, before the dispatcher returns
    blocking,  ///< asynchronous: a task on the blocking pool (plain storage work)
    task,      ///< asynchronous: a coroutine on the runtime (waits on the network, locks, tasks)
};

// A body answers a generic `nlohmann::json` (objects written with sorted keys) or an
// `nlohmann::ordered_json` (records written with their keys in declaration order).
using PlainBody = Result<nlohmann::json> (*)(const Args&);
using TaskBody = boost::asio::awaitable<Result<nlohmann::json>> (*)(Args);
using OrderedPlainBody = Result<nlohmann::ordered_json> (*)(const Args&);
using OrderedTaskBody = boost::asio::awaitable<Result<nlohmann::ordered_json>> (*)(Args);
/// Takes a task command's place in the line of the commands that run in the order they were
/// dispatched (none when that line is missing). Called on the dispatching thread.
using TakeTicket = std::optional<async::Turns::Ticket> (*)(App&);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    PlainBody plain = nullptr;
    TaskBody task = nullptr;
    OrderedPlainBody plain_ordered = nullptr;
    OrderedTaskBody task_ordered = nullptr;
    /// Task commands only: the ticket the dispatcher takes before the task starts
    /// (`Args::take_ticket`).
    TakeTicket ticket = nullptr;
};

constexpr CommandEntry sync_command(std::string_view name, PlainBody body) {
    return {name, Mode::sync, body};
}
constexpr CommandEntry sync_command(std::string_view name, OrderedPlainBody body) {
    return {name, Mode::sync, nullptr, nullptr, body};
}
constexpr CommandEntry blocking_command(std::string_view name, PlainBody body) {
    return {name, Mode::blocking, body};
}
constexpr CommandEntry blocking_command(std::string_view name, OrderedPlainBody body) {
    return {name, Mode::blocking, nullptr, nullptr, body};
}
constexpr CommandEntry task_command(std::string_view name, TaskBody body) {
    return {name, Mode::task, nullptr, body};
}
constexpr CommandEntry task_command(std::string_view name, OrderedTaskBody body) {
    return {name, Mode::task, nullptr, nullptr, nullptr, body};
}

/// `entry`, taking its ticket from `take` when it is dispatched: two such commands sent back to
/// back take their turns in that order, whichever of their tasks starts first.
constexpr CommandEntry in_dispatch_order(CommandEntry entry, TakeTicket take) {
    entry.ticket = take;
    return entry;
}

/// Names are 6 to 29 bytes long; anything else is unknown without a comparison.
inline constexpr std::size_t kShortestCommand = 6;
inline constexpr std::size_t kLongestCommand = 29;

/// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

/// Every entry of the table.
std::span<const CommandEntry> all_commands();

}  // namespace zub
