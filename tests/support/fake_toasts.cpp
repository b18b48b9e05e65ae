/*
 * Keeps shown and removed toasts in memory and plays the user by calling the handlers a toast
 * carries. show and remove append to two lists unless a scripted error stands; click_body, press,
 * activate and dismiss then act on a shown toast by its index. One mutex guards the lists, the
 * scripted errors and the availability flag, and each handler runs after it is released, so a
 * handler may itself show or remove a toast.
 */
#include "support/fake_toasts.hpp"

#include <stdexcept>

namespace zub::platform {

Result<void> FakeToasts::show(std::string_view app_id, Toast toast) {
    std::lock_guard lock(mutex_);
    if (!show_error_.empty()) return fail(show_error_);
    // A refused toast, whether by the scripted error or by its document, is not recorded, so
    // indexes count successful shows only.
    if (!xml_chars_allowed(toast.document)) return fail("o documento do aviso não carrega");
    shown_.push_back({std::string(app_id), std::move(toast)});
    return {};
}

Result<void> FakeToasts::remove(std::string_view app_id, std::string_view tag, std::string_view group) {
    std::lock_guard lock(mutex_);
    if (!remove_error_.empty()) return fail(remove_error_);
    removed_.push_back({std::string(app_id), std::string(tag), std::string(group)});
    return {};
}

std::vector<FakeToasts::Shown> FakeToasts::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<FakeToasts::Removed> FakeToasts::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

FakeToasts::Shown FakeToasts::last() const {
    std::lock_guard lock(mutex_);
    if (shown_.empty()) throw std::logic_error("FakeToasts: no toast was shown");
    return shown_.back();
}

// The copy outlives the lock: a handler that shows another toast, and so makes shown_ grow, leaves
// the one being acted on intact.
Toast FakeToasts::toast_at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= shown_.size()) throw std::logic_error("FakeToasts: no toast at that index");
    return shown_[index].toast;
}

void FakeToasts::click_body(std::size_t index) {
    auto toast = toast_at(index);
    if (toast.on_activated) toast.on_activated(toast.launch);
}

void FakeToasts::press(std::size_t index, std::string_view button_id) {
    auto toast = toast_at(index);
    bool carried = false;
    for (const auto& b : toast.buttons) carried = carried || b.id == button_id;
    // Checked before the handler is looked at, so an id the toast does not carry throws even when
    // the toast has no handler.
    if (!carried) throw std::logic_error("FakeToasts: the toast has no such button");
    if (toast.on_activated) toast.on_activated(std::string(button_id));
}

void FakeToasts::activate(std::size_t index, std::optional<std::string> arguments) {
    auto toast = toast_at(index);
    if (toast.on_activated) toast.on_activated(std::move(arguments));
}

void FakeToasts::dismiss(std::size_t index, std::optional<ToastDismissal> reason) {
    auto toast = toast_at(index);
    if (toast.on_dismissed) toast.on_dismissed(reason);
}

void FakeToasts::fail_show_with(std::string error) {
    std::lock_guard lock(mutex_);
    show_error_ = std::move(error);
}

void FakeToasts::fail_remove_with(std::string error) {
    std::lock_guard lock(mutex_);
    remove_error_ = std::move(error);
}

}  // namespace zub::platform

namespace zub::platform {

bool FakeToasts::available() {
    std::lock_guard lock(mutex_);
    return available_;
}

void FakeToasts::set_available(bool on) {
    std::lock_guard lock(mutex_);
    available_ = on;
}

}  // namespace zub::platform
