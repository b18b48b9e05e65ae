// Top-level windows through X11: the window manager's client list (_NET_CLIENT_LIST), or, with
// no window manager, the mapped children of the root window; each window's title from
// _NET_WM_NAME (UTF-8), else WM_NAME, and its process from _NET_WM_PID.
//
// Each call opens its own display connection and closes it again. Windows may vanish while they
// are read; the X error that follows is swallowed by a handler set for the scan only (Xlib's
// default handler would end the process). The handler is process-wide, so scans take one lock.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <mutex>

#include "lib/log.hpp"
#include "platform/window_lister.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kLogTarget = "zub_desktop_lib::platform::janelas";

std::mutex& scan_mutex() {
    static std::mutex m;
    return m;
}

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// A property of format 32 as a list of longs (Xlib widens them); empty when absent.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &actual_format, &count,
                           &after, &data) != Success)
        return out;
    if (data != nullptr && actual_type == type && actual_format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<std::string> utf8_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &actual_format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    if (data != nullptr && actual_type == type && actual_format == 8)
        out.emplace(reinterpret_cast<const char*>(data), count);
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<std::string> legacy_title(Display* display, Window window) {
    XTextProperty text{};
    if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return std::nullopt;
    std::optional<std::string> out;
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &n) >= Success && list != nullptr && n > 0)
        out.emplace(list[0]);
    if (list != nullptr) XFreeStringList(list);
    XFree(text.value);
    return out;
}

class X11WindowLister final : public WindowLister {
public:
    std::vector<WindowRecord> windows() override {
        std::lock_guard lock(scan_mutex());
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            if (!warned_.exchange(true)) log::warn(kLogTarget, "sem tela para ler as janelas");
            return {};
        }
        auto* previous = XSetErrorHandler(ignore_x_error);
        std::vector<WindowRecord> out = scan(display);
        XSync(display, False);
        XSetErrorHandler(previous);
        XCloseDisplay(display);
        return out;
    }

    std::optional<std::string> executable(std::uint32_t pid) override { return process_executable_name(pid); }

private:
    static std::vector<WindowRecord> scan(Display* display) {
        Window root = DefaultRootWindow(display);
        Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
        Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
        Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
        Atom utf8 = XInternAtom(display, "UTF8_STRING", False);

        std::vector<Window> candidates;
        bool managed = false;
        for (unsigned long w : long_property(display, root, client_list, XA_WINDOW)) candidates.push_back(w);
        if (!candidates.empty()) {
            managed = true;
        } else {
            Window root_back = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(display, root, &root_back, &parent, &children, &n) != 0 && children != nullptr) {
                candidates.assign(children, children + n);
                XFree(children);
            }
        }

        std::vector<WindowRecord> out;
        for (Window window : candidates) {
            // The manager lists the windows it manages, minimised ones too (as the desktop
            // counts them visible); without one, only mapped windows count.
            if (!managed) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
                    continue;
            }
            auto title = utf8_property(display, window, net_wm_name, utf8);
            if (!title || title->empty()) title = legacy_title(display, window);
            if (!title || title->empty()) continue;
            auto pid = long_property(display, window, net_wm_pid, XA_CARDINAL);
            if (pid.empty() || pid[0] == 0 || pid[0] > 0xFFFFFFFFul) continue;
            out.push_back(WindowRecord{static_cast<std::uint32_t>(pid[0]), std::move(*title)});
        }
        return out;
    }

    std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<WindowLister> make_system_window_lister() {
    return std::make_shared<X11WindowLister>();
}

}  // namespace zub::platform
