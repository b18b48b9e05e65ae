#pragma once
// The command dispatcher: selects a command by its exact name and runs it in its mode.
// Synchronous commands run on the calling (main) thread before dispatch returns; every other
// command is handed to a new task of the runtime and answers through the reply later. A task
// command that runs in dispatch order (`in_dispatch_order`) takes its ticket before its task is
// handed over.
#include <functional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {

class App;

/// A command's answer. Records keep their keys in declaration order; generic objects (bodies that
/// answer a plain `nlohmann::json`) come out with their keys in ascending byte order.
using Answer = nlohmann::ordered_json;

/// Answers a call once: the JSON value, or the error text as a JSON string.
using Reply = std::function<void(Result<Answer>)>;

struct Call {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string webview = "main";  ///< label of the calling webview
    Reply reply;
};

/// True when `call.name` is a command (the call is or will be answered); false when it is
/// unknown (the call is dropped unanswered; the bridge answers "Command {name} not found").
/// Main thread: a synchronous command runs (and answers) before this returns; any other command
/// is handed to a new task and this returns at once.
bool dispatch_command(App& app, Call call);

/// Same, for arguments that arrive as JSON text (the bridge, the headless driver). The name is
/// looked up first; for a known command the text is read strictly (`read_call_args`) and a text
/// that does not read answers its error without running the body.
bool dispatch_command_text(App& app, std::string name, std::string_view args_text, std::string webview, Reply reply);

/// Reads a call's argument text: one JSON value; a key given twice anywhere fails with
/// "invalid args `{key}` for command `{command}`: duplicate field `{dup}`", `key` being the top-level
/// argument that holds the repeated key; a text that is not JSON fails with
/// "invalid args for command `{command}`: {reason}".
Result<nlohmann::json> read_call_args(std::string_view command, std::string_view text);

struct CommandEntry;
/// Runs `entry` for `call` in the entry's mode: the second half of `dispatch_command`, after the
/// name has selected the entry. Tests drive entries of their own through it.
void run_command(App& app, const CommandEntry& entry, Call call);

/// The bridge's text for an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace zub
