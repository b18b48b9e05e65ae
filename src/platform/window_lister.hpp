#pragma once
// The top-level windows of the desktop with their titles and owning processes, and the file
// name of a process's executable. Linux: X11 with the window manager's client list
// (src/platform/linux/window_lister_x11.cpp); tests: FakeWindowLister.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::platform {

/// One visible top-level window with a title.
struct WindowRecord {
    std::uint32_t pid = 0;
    std::string title;  ///< UTF-8
    bool operator==(const WindowRecord&) const = default;
};

class WindowLister {
public:
    virtual ~WindowLister() = default;
    /// The visible top-level windows that have a title and a known process, in the window
    /// manager's order; empty when there is no display. Blocks: run it on the blocking pool.
    virtual std::vector<WindowRecord> windows() = 0;
    /// The file name of the executable of process `pid`, or none when it cannot be read.
    /// Blocks (reads the process table).
    virtual std::optional<std::string> executable(std::uint32_t pid) = 0;
};

/// The system's windows (the X display of $DISPLAY).
std::shared_ptr<WindowLister> make_system_window_lister();

/// The file name of the executable of a process of this machine (/proc/<pid>/exe), or none.
std::optional<std::string> process_executable_name(std::uint32_t pid);
/// The full path of the executable of a process of this machine, or none.
std::optional<std::string> process_executable_path(std::uint32_t pid);
/// The application id of a Flatpak sandbox's process (/proc/<pid>/root/.flatpak-info), or none
/// for a process outside one. Blocks (reads a file).
std::optional<std::string> flatpak_app_id(std::uint32_t pid);
/// The "name" of the "[Application]" group of a .flatpak-info text, or none. Pure.
std::optional<std::string> app_id_in_flatpak_info(std::string_view text);

}  // namespace zub::platform
