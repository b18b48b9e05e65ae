/*
 * Simulates the window system with a map from label to window state and a log of operations. Most
 * state changes go through act, which logs, looks the window up and applies a small function; the
 * state getters go through query, which reads one field and logs nothing. Both rely on find, where
 * the failures set by fail_on take effect. One recursive mutex guards all the state, but event
 * handlers, navigation handlers and the exists probe are copied out and run after it is released,
 * so they can call back in and other threads are not held up.
 */
#include "support/fake_windows.hpp"

#include <fmt/format.h>

namespace zub::platform {

// The label overwrites whatever w.description carried, so key and description agree, and a window
// already under that label is replaced. Nothing is logged and fail_on has no effect here.
void FakeWindows::add(std::string label, Window w) {
    std::lock_guard lock(mutex_);
    w.description.label = label;
    windows_.insert_or_assign(std::move(label), std::move(w));
}

std::optional<FakeWindows::Window> FakeWindows::get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// fn runs with the mutex held. The mutex is recursive, so fn may call other methods on the same
// thread, but it must not close the window it was handed, since that erases the object behind its
// reference. An unknown label is ignored.
void FakeWindows::change(const std::string& label, const std::function<void(Window&)>& fn) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) fn(it->second);
}

void FakeWindows::send(const std::string& label, WindowEvent event) {
    std::function<void(WindowEvent)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Copied because the handler may close its own window, which erases the stored one; the
        // copy stays valid until the call ends.
        handler = it->second.description.on_event;
    }
    if (handler) handler(event);
}

std::optional<Navigation> FakeWindows::navigate(const std::string& label, const std::string& address) {
    std::function<Navigation(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        handler = it->second.description.on_navigation;
    }
    // A window without a handler allows the address; none is answered only for an unknown label.
    if (!handler) return Navigation::allow;
    return handler(address);
}

std::vector<std::string> FakeWindows::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

void FakeWindows::clear_operations() {
    std::lock_guard lock(mutex_);
    operations_.clear();
}

void FakeWindows::fail_on(std::string op) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(op));
}

void FakeWindows::set_primary_monitor(std::optional<MonitorArea> m) {
    std::lock_guard lock(mutex_);
    primary_ = m;
}

void FakeWindows::set_cursor(std::optional<std::pair<double, double>> c) {
    std::lock_guard lock(mutex_);
    cursor_ = c;
}

std::optional<int> FakeWindows::exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

// The caller must hold the mutex, and the pointer is good only while it does and the window is not
// erased. An injected failure comes before the lookup, so it is reported even for an unknown
// label.
Result<FakeWindows::Window*> FakeWindows::find(std::string_view op, std::string_view label) {
    if (failing_.contains(op)) return fail(fmt::format("{} failed", op));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    return &it->second;
}

template <class T>
Result<T> FakeWindows::query(std::string_view op, std::string_view label, T Window::*field) {
    std::lock_guard lock(mutex_);
    auto w = ZUB_TRY(find(op, label));
    return (*w).*field;
}

Result<void> FakeWindows::act(std::string_view op, std::string_view label, const std::function<void(Window&)>& fn,
                              std::string detail) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so an attempt that fails still appears. With a detail the entry
    // reads "set_position buddy 10,20", without one "show buddy".
    operations_.push_back(detail.empty() ? fmt::format("{} {}", op, label)
                                         : fmt::format("{} {} {}", op, label, detail));
    auto w = ZUB_TRY(find(op, label));
    fn(*w);
    return {};
}

Result<void> FakeWindows::create(WindowDescription description) {
    std::lock_guard lock(mutex_);
    operations_.push_back("create " + description.label);
    if (failing_.contains("create")) return fail("create failed");
    if (windows_.contains(description.label)) return fail("a window with this label exists");
    Window w;
    // The described size is stored as the physical one with no conversion, which agrees with the
    // scale of 1.0 a new window starts with.
    w.size = {static_cast<std::uint32_t>(description.width), static_cast<std::uint32_t>(description.height)};
    w.always_on_top = description.always_on_top;
    // Taken before description is moved into the window, because the map key still needs it.
    std::string label = description.label;
    w.description = std::move(description);
    windows_.emplace(std::move(label), std::move(w));
    return {};
}

bool FakeWindows::exists(std::string_view label) {
    std::function<void()> probe;
    {
        std::lock_guard lock(mutex_);
        probe = exists_probe_;
    }
    // Other threads can use the object while the probe runs. The map is read only afterwards, so a
    // window the probe adds or closes counts in the answer.
    if (probe) probe();
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

void FakeWindows::on_exists(std::function<void()> probe) {
    std::lock_guard lock(mutex_);
    exists_probe_ = std::move(probe);
}

// The order is that of the map, sorted by label, not the order of creation.
std::vector<std::string> FakeWindows::labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
}

Result<void> FakeWindows::set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) {
    // act calls the lambda before it returns, so capturing handler by reference is enough. When
    // act fails, the window keeps its former handler.
    return act("set_event_handler", label, [&](Window& w) { w.description.on_event = std::move(handler); });
}

Result<void> FakeWindows::show(std::string_view label) {
    return act("show", label, [](Window& w) { w.visible = true; });
}
Result<void> FakeWindows::hide(std::string_view label) {
    return act("hide", label, [](Window& w) { w.visible = false; });
}
Result<void> FakeWindows::unminimize(std::string_view label) {
    return act("unminimize", label, [](Window& w) { w.minimized = false; });
}
Result<void> FakeWindows::focus(std::string_view label) {
    // Only this window's flag changes: one focused earlier keeps its own flag, and no event is
    // sent to either.
    return act("focus", label, [](Window& w) { w.focused = true; });
}

Result<void> FakeWindows::close(std::string_view label) {
    std::function<void(WindowEvent)> handler;
    {
        std::lock_guard lock(mutex_);
        operations_.push_back(fmt::format("close {}", label));
        if (failing_.contains("close")) return fail("close failed");
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("window not found");
        handler = it->second.description.on_event;
        // Erased before the handler hears of it, so inside the handler the window no longer exists
        // and its label is free for a new create. A close that fails returns earlier, keeps the
        // window and sends nothing.
        windows_.erase(it);
    }
    if (handler) handler(WindowEvent::destroyed);
    return {};
}

Result<void> FakeWindows::set_always_on_top(std::string_view label, bool on) {
    // The log and fail_on know this operation as "always_on_top", not by the method's name.
    return act("always_on_top", label, [on](Window& w) { w.always_on_top = on; });
}
Result<void> FakeWindows::set_position(std::string_view label, Point p) {
    return act(
        "set_position", label, [p](Window& w) { w.position = p; }, fmt::format("{},{}", p.x, p.y));
}
Result<void> FakeWindows::set_logical_size(std::string_view label, double width, double height) {
    return act(
        "set_size", label,
        [&](Window& w) {
            // Logical becomes physical through the window's scale, and the fraction is cut: a
            // width of 301 at scale 1.5 is 451.5 and is stored as 451. The log keeps the logical
            // figures, under "set_size", which is also the name fail_on takes.
            w.size = {static_cast<std::uint32_t>(width * w.scale), static_cast<std::uint32_t>(height * w.scale)};
        },
        fmt::format("{}x{}", width, height));
}
Result<void> FakeWindows::set_physical_size(std::string_view label, PhysicalSize s) {
    return act(
        "set_physical_size", label, [s](Window& w) { w.size = s; }, fmt::format("{}x{}", s.width, s.height));
}

Result<bool> FakeWindows::is_visible(std::string_view label) {
    return query("is_visible", label, &Window::visible);
}
Result<bool> FakeWindows::is_minimized(std::string_view label) {
    return query("is_minimized", label, &Window::minimized);
}
Result<bool> FakeWindows::is_focused(std::string_view label) {
    return query("is_focused", label, &Window::focused);
}
Result<Point> FakeWindows::outer_position(std::string_view label) {
    return query("outer_position", label, &Window::position);
}
Result<PhysicalSize> FakeWindows::outer_size(std::string_view label) {
    return query("outer_size", label, &Window::size);
}
Result<Point> FakeWindows::inner_position(std::string_view label) {
    return query("inner_position", label, &Window::inner);
}
Result<double> FakeWindows::scale_factor(std::string_view label) {
    return query("scale_factor", label, &Window::scale);
}

Result<std::string> FakeWindows::url(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = ZUB_TRY(find("url", label));
    // A non-empty outside_url is answered as it stands; otherwise the interface page is appended
    // to the application's own address.
    return w->description.outside_url.empty() ? "zub://localhost/" + w->description.interface_page
                                              : w->description.outside_url;
}

std::optional<MonitorArea> FakeWindows::current_monitor(std::string_view label) {
    std::lock_guard lock(mutex_);
    // An injected failure, an unknown label and a window with no monitor set all look alike to the
    // caller: none.
    auto w = find("current_monitor", label);
    if (!w) return std::nullopt;
    return (*w)->monitor;
}

std::optional<MonitorArea> FakeWindows::primary_monitor(std::string_view) {
    std::lock_guard lock(mutex_);
    if (failing_.contains("primary_monitor")) return std::nullopt;
    return primary_;
}

Result<std::pair<double, double>> FakeWindows::cursor_position() {
    std::lock_guard lock(mutex_);
    // An unset cursor is the one way to fail here, as fail_on is not consulted.
    if (!cursor_) return fail("no cursor");
    return *cursor_;
}

void FakeWindows::exit_application(int status) {
    std::lock_guard lock(mutex_);
    operations_.push_back(fmt::format("exit {}", status));
    // The first status is kept while later calls only add to the log: exit 0 followed by exit 3
    // leaves 0.
    if (!exit_status_) exit_status_ = status;
}

}  // namespace zub::platform
