/*
 * Builds the GTK shell or the headless one, chosen at compile time, and runs the application with
 * it.
 */
#include "app/startup.hpp"
#include "platform/shell.hpp"
#ifdef ZUB_DESKTOP_SHELL
#include "shell/gtk_shell.hpp"
#endif

int main() {
#ifdef ZUB_DESKTOP_SHELL
    return zub::run(zub::shell::make_gtk_shell());
#else
    return zub::run(zub::platform::make_headless_shell());
#endif
}
