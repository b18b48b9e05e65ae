/*
 * Answers from values held in memory, with a mutex in each class so that a test can change them
 * while another thread reads. Reads return copies, so a later change does not alter a result
 * already handed out. The counters let a test tell how often the code under test polled.
 */
#pragma once
// Test doubles of the microphone users and the window lister: a test sets what they answer.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mic_users.hpp"
#include "platform/window_lister.hpp"

namespace zub::platform {

/// Answers the set (or failure text) a test set; counts the reads.
class FakeMicUsers final : public MicUsers {
public:
    // The read is counted before the failure is looked at, so failed reads count too. A failure
    // takes precedence over the stored set.
    std::expected<std::set<std::string>, std::string> users() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (failure_) return std::unexpected(*failure_);
        return users_;
    }
    void set(std::set<std::string> users) {
        std::lock_guard lock(mutex_);
        users_ = std::move(users);
        // Without this an earlier `fail` would go on hiding the new set.
        failure_.reset();
    }
    // Lasts for all reads until the next `set`, not just for one.
    void fail(std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    // Mutable so that the const counters can lock it.
    mutable std::mutex mutex_;
    std::set<std::string> users_;
    std::optional<std::string> failure_;
    int reads_ = 0;
};

/// Answers the windows and process names a test set.
class FakeWindowLister final : public WindowLister {
public:
    std::vector<WindowRecord> windows() override {
        std::lock_guard lock(mutex_);
        ++scans_;
        return windows_;
    }
    // A pid that was never set gives no name. Lookups do not count as scans.
    std::optional<std::string> executable(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        auto it = executables_.find(pid);
        if (it == executables_.end()) return std::nullopt;
        return it->second;
    }
    void set_windows(std::vector<WindowRecord> windows) {
        std::lock_guard lock(mutex_);
        windows_ = std::move(windows);
    }
    void set_executable(std::uint32_t pid, std::string name) {
        std::lock_guard lock(mutex_);
        executables_[pid] = std::move(name);
    }
    int scans() const {
        std::lock_guard lock(mutex_);
        return scans_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<WindowRecord> windows_;
    std::map<std::uint32_t, std::string> executables_;
    int scans_ = 0;
};

}  // namespace zub::platform
