/*
 * Each hand-over is appended to a list under one mutex, unless an error text is set: the call then
 * returns that error and records nothing.
 */
#include "support/recording_launcher.hpp"

namespace zub::platform {

Result<void> RecordingLauncher::open(std::string_view address) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return fail(error_);
    opened_.emplace_back(address);
    return {};
}

Result<void> RecordingLauncher::open_detached(std::string_view address) {
    // Takes no lock itself, because open locks the same non-recursive mutex.
    return open(address);
}

std::vector<std::string> RecordingLauncher::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingLauncher::fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

}  // namespace zub::platform
