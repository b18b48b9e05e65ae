// The window lister on a private X server: a window titled as a Teams call window, owned by this
// process, is found with this process's executable name and read as the meeting's title.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "call/meeting_windows.hpp"
#include "lib/log.hpp"
#include "platform/window_lister.hpp"
#include "support/child_process.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zub::platform {
namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(X11WindowLister, a_teams_call_window_is_found_with_its_process_name) {
    std::optional<test::Child> server;
    std::string why;
    auto display_name = test::start_xvfb(server, why);
    ASSERT_TRUE(display_name) << why;
    ScopedEnv display_env("DISPLAY", display_name->c_str());

    Display* display = XOpenDisplay(display_name->c_str());
    ASSERT_NE(display, nullptr);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    const std::string title = "(2) Weekly sync | Microsoft Teams";
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // An unmapped window with a title does not count (no window manager runs here).
    Window hidden = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(display, hidden, "Meet - Hidden");
    XMapWindow(display, window);
    XSync(display, False);

    auto lister = make_system_window_lister();
    auto windows = lister->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (WindowRecord{static_cast<std::uint32_t>(::getpid()), title}));

    std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(lister->executable(static_cast<std::uint32_t>(::getpid())), exe);
    auto found = call::titulo_da_reuniao(*lister, "#somewhere#" + exe);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->origem, call::kOrigemTeams);
    EXPECT_EQ(found->titulo, "Weekly sync");

    XDestroyWindow(display, window);
    XDestroyWindow(display, hidden);
    XCloseDisplay(display);
}

TEST(X11WindowLister, no_display_lists_nothing_and_warns_once) {
    ScopedEnv display_env("DISPLAY", nullptr);
    log::Capture logs;
    auto lister = make_system_window_lister();
    EXPECT_TRUE(lister->windows().empty());
    EXPECT_TRUE(lister->windows().empty());
    int warns = 0;
    for (const auto& r : logs.records()) warns += r.message == "sem tela para ler as janelas";
    EXPECT_EQ(warns, 1);
}

}  // namespace
}  // namespace zub::platform
