/*
 * Tests the user's own choice first and the session second, and yields a backend list only when
 * both allow it.
 */
#include "platform/display_backend.hpp"

#include <string_view>

namespace zub::platform {
namespace {

bool set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> preferred_display_backends(const char* session_type, const char* wayland_display,
                                                      const char* x_display, const char* gdk_backend) {
    if (set(gdk_backend)) return std::nullopt;  // the user's choice stands
    // Either sign is enough: a set Wayland display counts even when the session type says "tty".
    const bool wayland = set(wayland_display) || (set(session_type) && std::string_view(session_type) == "wayland");
    if (!wayland || !set(x_display)) return std::nullopt;
    return std::string("x11,wayland");
}

}  // namespace zub::platform
