#pragma once
// Desktop toasts that the test records and acts on.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/toasts.hpp"

namespace zub::platform {

/// Toasts that are recorded and acted on by the test (clicks, button presses, dismissals).
class FakeToasts final : public Toasts {
public:
    struct Shown {
        std::string app_id;
        Toast toast;
    };
    struct Removed {
        std::string app_id;
        std::string tag;
        std::string group;
    };

    Result<void> show(std::string_view app_id, Toast toast) override;
    Result<void> remove(std::string_view app_id, std::string_view tag, std::string_view group) override;

    bool available() override;
    /// Whether `available` answers true (default true).
    void set_available(bool on);

    /// Every toast shown, in order (the handlers included).
    std::vector<Shown> shown() const;
    std::vector<Removed> removed() const;
    /// The last toast shown; fails the test's expectation when none was.
    Shown last() const;

    /// Clicks the body of the `index`-th shown toast (its launch value is the arguments).
    void click_body(std::size_t index);
    /// Presses the button with this id on the `index`-th shown toast (its id is the arguments).
    void press(std::size_t index, std::string_view button_id);
    /// Activates the `index`-th toast with these arguments (none: they cannot be read).
    void activate(std::size_t index, std::optional<std::string> arguments);
    /// Dismisses the `index`-th toast for this reason (none: the reason cannot be read).
    void dismiss(std::size_t index, std::optional<ToastDismissal> reason);

    /// Every later show fails with `error` (empty: succeeds again).
    void fail_show_with(std::string error);
    /// Every later removal fails with `error` (empty: succeeds again).
    void fail_remove_with(std::string error);

private:
    Toast toast_at(std::size_t index) const;

    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<Removed> removed_;
    std::string show_error_;
    std::string remove_error_;
    bool available_ = true;
};

}  // namespace zub::platform
