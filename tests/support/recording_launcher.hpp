#pragma once
// A launcher that records the addresses it was given.
#include <mutex>
#include <string>
#include <vector>

#include "platform/launcher.hpp"

namespace zub::platform {

/// A launcher that records addresses (tests); fails when told to.
class RecordingLauncher final : public Launcher {
public:
    Result<void> open(std::string_view address) override;
    Result<void> open_detached(std::string_view address) override;
    std::vector<std::string> opened() const;
    /// Every later hand-over fails with `error` (empty: succeeds again).
    void fail_with(std::string error);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::string error_;
};

}  // namespace zub::platform
