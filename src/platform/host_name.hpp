#pragma once
// The kernel's name for this machine.
#include <optional>
#include <string>

namespace zub::platform {

/// The host name the kernel reports; none when it cannot be read or is empty. Never blocks.
std::optional<std::string> kernel_host_name();

}  // namespace zub::platform
