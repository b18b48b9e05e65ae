#pragma once
// The time stamps that storage operations write: wall-clock milliseconds since the Unix epoch,
// 0 when the clock reads earlier than 1970.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zub {

/// Wall-clock milliseconds since the Unix epoch (whole milliseconds, rounded down); 0 before it.
inline std::int64_t storage_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
    return std::max<std::int64_t>(ms, 0);
}

}  // namespace zub
