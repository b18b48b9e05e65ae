#pragma once
// A headless double of the application's windows: each window is a record of its state
// (visible, minimised, focused, geometry, address) that the test sets and reads; every operation
// is logged as "op label" so a test can check what was done. Handlers run inline on the calling
// thread. Failure injection per operation name.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/windows.hpp"

namespace zub::platform {

class FakeWindows final : public Windows {
public:
    struct Window {
        WindowDescription description;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        bool always_on_top = false;
        Point position;
        PhysicalSize size;
        Point inner;
        double scale = 1.0;
        std::optional<MonitorArea> monitor;
    };

    /// Adds a window as the shell would have built it (e.g. "main", visible and focused).
    void add(std::string label, Window w);
    /// A copy of a window's state; none when it does not exist.
    std::optional<Window> get(const std::string& label) const;
    /// Changes a window's state in place (no event is sent).
    void change(const std::string& label, const std::function<void(Window&)>& fn);
    /// Sends `event` to the window's handler, as the framework would.
    void send(const std::string& label, WindowEvent event);
    /// Asks the window's navigation handler about `address`.
    std::optional<Navigation> navigate(const std::string& label, const std::string& address);
    /// Operations done, in order ("create buddy", "show buddy", "position buddy 10,20", ...).
    std::vector<std::string> operations() const;
    void clear_operations();
    /// Every later call of `op` ("create", "set_position", "is_visible", ...) fails.
    void fail_on(std::string op);
    /// The primary monitor and the cursor position.
    void set_primary_monitor(std::optional<MonitorArea> m);
    void set_cursor(std::optional<std::pair<double, double>> c);
    /// Runs at every `exists` call, on the calling thread, before it answers (a window thread
    /// that is slow to answer, or a check of which thread asks).
    void on_exists(std::function<void()> probe);
    /// The status given to `exit_application`, once called.
    std::optional<int> exit_status() const;

    Result<void> create(WindowDescription description) override;
    bool exists(std::string_view label) override;
    std::vector<std::string> labels() override;
    Result<void> set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> set_always_on_top(std::string_view label, bool on) override;
    Result<void> set_position(std::string_view label, Point physical) override;
    Result<void> set_logical_size(std::string_view label, double width, double height) override;
    Result<void> set_physical_size(std::string_view label, PhysicalSize size) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Result<bool> is_focused(std::string_view label) override;
    Result<Point> outer_position(std::string_view label) override;
    Result<PhysicalSize> outer_size(std::string_view label) override;
    Result<Point> inner_position(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<std::string> url(std::string_view label) override;
    std::optional<MonitorArea> current_monitor(std::string_view label) override;
    std::optional<MonitorArea> primary_monitor(std::string_view label) override;
    Result<std::pair<double, double>> cursor_position() override;
    void exit_application(int status) override;

private:
    Result<Window*> find(std::string_view op, std::string_view label);
    template <class T>
    Result<T> query(std::string_view op, std::string_view label, T Window::*field);
    Result<void> act(std::string_view op, std::string_view label, const std::function<void(Window&)>& fn,
                     std::string detail = {});

    mutable std::recursive_mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> operations_;
    std::set<std::string, std::less<>> failing_;
    std::optional<MonitorArea> primary_;
    std::optional<std::pair<double, double>> cursor_;
    std::optional<int> exit_status_;
    std::function<void()> exists_probe_;
};

}  // namespace zub::platform
