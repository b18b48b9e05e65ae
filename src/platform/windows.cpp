/*
 * Stands in for the window system where there is no display, so callers can use the same interface
 * without testing for one. Lookups answer that nothing exists, creation fails with its own text,
 * and the other calls that return a Result fail as they would for an unknown label. The object
 * holds no state.
 */
#include "platform/windows.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kNoDisplay = "sem tela: janelas indisponíveis";

class NoWindows final : public Windows {
public:
    Result<void> create(WindowDescription) override { return fail(kNoDisplay); }
    // Agrees with the empty list from labels(), so a caller that checks for a window before using
    // it, such as one choosing a dialog's owner, simply goes without.
    bool exists(std::string_view) override { return false; }
    std::vector<std::string> labels() override { return {}; }
    Result<void> set_event_handler(std::string_view, std::function<void(WindowEvent)>) override { return none(); }
    Result<void> show(std::string_view) override { return none(); }
    Result<void> hide(std::string_view) override { return none(); }
    Result<void> unminimize(std::string_view) override { return none(); }
    Result<void> focus(std::string_view) override { return none(); }
    Result<void> close(std::string_view) override { return none(); }
    Result<void> set_always_on_top(std::string_view, bool) override { return none(); }
    Result<void> set_position(std::string_view, Point) override { return none(); }
    Result<void> set_logical_size(std::string_view, double, double) override { return none(); }
    Result<void> set_physical_size(std::string_view, PhysicalSize) override { return none(); }
    // The queries answer an error rather than false or zero, so a missing window cannot be
    // mistaken for a hidden one or for one at the origin.
    Result<bool> is_visible(std::string_view) override { return none(); }
    Result<bool> is_minimized(std::string_view) override { return none(); }
    Result<bool> is_focused(std::string_view) override { return none(); }
    Result<Point> outer_position(std::string_view) override { return none(); }
    Result<PhysicalSize> outer_size(std::string_view) override { return none(); }
    Result<Point> inner_position(std::string_view) override { return none(); }
    Result<double> scale_factor(std::string_view) override { return none(); }
    Result<std::string> url(std::string_view) override { return none(); }
    std::optional<MonitorArea> current_monitor(std::string_view) override { return std::nullopt; }
    std::optional<MonitorArea> primary_monitor(std::string_view) override { return std::nullopt; }
    Result<std::pair<double, double>> cursor_position() override { return none(); }
    void exit_application(int) override {}

private:
    // Returns the bare unexpected value, which converts to a Result of whatever value type the
    // calling method declares.
    static std::unexpected<Error> none() { return fail("window not found"); }
};

}  // namespace

std::shared_ptr<Windows> make_no_windows() {
    return std::make_shared<NoWindows>();
}

}  // namespace zub::platform
