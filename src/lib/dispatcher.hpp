#pragma once
// The command dispatcher: selects a command by its exact name and runs it in its mode.
// Synchronous commands run on the calling (main) thread before dispatch returns; every other
// command is handed to a new task of the runtime and answers through the reply later.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/error.hpp"

namespace zub {

class App;

/// Answers a call once: the JSON value, or the error text as a JSON string.
using Reply = std::function<void(Result<nlohmann::json>)>;

struct Call {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string webview = "main";  ///< label of the calling webview
    Reply reply;
};

/// True when `call.name` is a command (the call is or will be answered); false when it is
/// unknown (the call is dropped unanswered; the bridge answers "Command {name} not found").
bool dispatch_command(App& app, Call call);

/// The bridge's text for an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace zub
