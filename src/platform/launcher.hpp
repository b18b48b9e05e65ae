#pragma once
// Opening an address with the system's default handler for its scheme (never through a shell).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    /// Hands `address` to the default handler and waits for the hand-over (not for the opened
    /// program). Blocks; any thread. Fails with the system's error text.
    virtual Result<void> open(std::string_view address) = 0;
    /// Starts the hand-over without waiting for it. Fails with the system's error text when the
    /// launcher could not be started.
    virtual Result<void> open_detached(std::string_view address) = 0;
};

/// The system's launcher (GIO's default handler on Linux).
std::shared_ptr<Launcher> make_system_launcher();

}  // namespace zub::platform
