#pragma once
// The desktop shell: GTK3 windows with WebKitGTK webviews showing the interface from the
// embedded table under the "zub" scheme, the command bridge, the event bus and the
// single-instance guard.
#include <memory>

#include "platform/shell.hpp"

namespace zub::shell {

/// The desktop shell. `build` fails when no display can be opened.
std::unique_ptr<platform::Shell> make_gtk_shell();

}  // namespace zub::shell
