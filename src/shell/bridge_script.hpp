#pragma once
// The script that the shell injects at document start into the top frame of every page of its
// windows: the page's side of the command bridge and event bus, and the link opener.
#include <string>
#include <string_view>

namespace zub::shell {

/// The script with this window's bridge token (hex) in it.
std::string bridge_script(std::string_view token);

}  // namespace zub::shell
