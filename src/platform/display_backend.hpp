#pragma once
// Which display server the desktop shell talks to. On a Wayland session the compositor places
// windows itself and ignores the positions and the keep-above the shell sets, so the floating
// windows (recording widget, invitation, tips column, viewer pane) would land anywhere; through
// XWayland they go where they are put.
#include <optional>
#include <string>

namespace zub::platform {

/// The backends GDK may use, in order, given the session's environment: "x11,wayland" (XWayland
/// first, Wayland when no X display answers) on a Wayland session that offers an X display and
/// where the user chose no backend (GDK_BACKEND unset or empty); none (GDK's own choice)
/// otherwise. Pure; null arguments count as unset.
std::optional<std::string> preferred_display_backends(const char* session_type, const char* wayland_display,
                                                      const char* x_display, const char* gdk_backend);

}  // namespace zub::platform
