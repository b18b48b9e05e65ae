/*
 * Asks the kernel for the host name and answers none when the call fails or the name is empty.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

#include <array>

namespace zub::platform {

std::optional<std::string> kernel_host_name() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    std::string out(name.data());
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace zub::platform
