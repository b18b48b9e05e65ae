#pragma once
// The one command table. A command joins it when its body is built; never as a stub.
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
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

struct CommandEntry {
    std::string_view name;
    Mode mode;
    PlainBody plain = nullptr;
    TaskBody task = nullptr;
    OrderedPlainBody plain_ordered = nullptr;
    OrderedTaskBody task_ordered = nullptr;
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

/// Names are 6 to 29 bytes long; anything else is unknown without a comparison.
inline constexpr std::size_t kShortestCommand = 6;
inline constexpr std::size_t kLongestCommand = 29;

/// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

/// Every entry of the table.
std::span<const CommandEntry> all_commands();

}  // namespace zub
