#pragma once
// The script that the shell injects at document start into the top frame of every page of its
// windows: the page's side of the command bridge and event bus, and the link opener.
#include <string>
#include <string_view>

namespace zub::shell {

/// The script with this window's bridge token (hex) and the address its calls are posted to
/// (an absolute address without quotes or backslashes) in it.
std::string bridge_script(std::string_view token, std::string_view address);

}  // namespace zub::shell
