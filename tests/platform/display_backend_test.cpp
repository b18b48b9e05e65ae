// The display backend the shell asks GDK for, from the session's environment.
#include <gtest/gtest.h>

#include "platform/display_backend.hpp"

namespace zub::platform {
namespace {

// A backend list is expected only when three things hold together: a sign of Wayland in the
// session type or the Wayland display, a non-empty X display, and a gdk_backend that is null or
// empty. The rows expecting nullopt each break at least one of these.
TEST(DisplayBackend, a_wayland_session_with_xwayland_goes_through_x11_unless_the_user_chose) {
    struct Case {
        const char* name;
        const char* session_type;
        const char* wayland_display;
        const char* x_display;
        const char* gdk_backend;
        std::optional<std::string> expected;
    };
    // GDK tries a comma-separated list in order, so "x11,wayland" puts X11 first and keeps Wayland
    // as the second try.
    const Case cases[] = {
        {"GNOME on Wayland", "wayland", "wayland-0", ":0", nullptr, "x11,wayland"},
        {"Wayland display without a session type", nullptr, "wayland-0", ":0", nullptr, "x11,wayland"},
        {"session type alone", "wayland", nullptr, ":0", "", "x11,wayland"},
        {"the user chose Wayland", "wayland", "wayland-0", ":0", "wayland", std::nullopt},
        {"the user chose X11", "wayland", "wayland-0", ":0", "x11", std::nullopt},
        {"no XWayland", "wayland", "wayland-0", nullptr, nullptr, std::nullopt},
        {"empty X display", "wayland", "wayland-0", "", nullptr, std::nullopt},
        {"an X11 session", "x11", nullptr, ":0", nullptr, std::nullopt},
        {"nothing at all", nullptr, nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preferred_display_backends(c.session_type, c.wayland_display, c.x_display, c.gdk_backend), c.expected)
            << c.name;
}

}  // namespace
}  // namespace zub::platform
