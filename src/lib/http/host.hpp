#pragma once
// The owner of HTTP clients, without the transfer machinery (cheap to include).
#include <chrono>
#include <cstddef>

namespace zub {
class Services;
}

namespace zub::http {

/// A low-speed limit: the exchange is abandoned (`timeout`) when fewer than `bytes` arrive or
/// leave within `window`. A transfer paused because its reader is behind does not count.
struct LowSpeed {
    std::chrono::milliseconds window{30'000};
    std::size_t bytes = 30;
};

/// The owner of a set of clients (the App): where their shared transfer engine lives, and whether
/// plain http to loopback addresses is allowed (test settings only).
class Host {
public:
    virtual ~Host() = default;
    /// True when plain http to a loopback address is allowed.
    virtual bool allow_loopback_http() const = 0;
    /// The owner's services; the transfer engine is created there on first use.
    virtual Services& services() = 0;
    /// The low-speed limit of a request whose options set none.
    virtual LowSpeed low_speed() const = 0;
};

}  // namespace zub::http
