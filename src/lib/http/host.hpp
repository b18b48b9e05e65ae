#pragma once
// The owner of HTTP clients, without the transfer machinery (cheap to include).
namespace zub {
class Services;
}

namespace zub::http {

/// The owner of a set of clients (the App): where their shared transfer engine lives, and whether
/// plain http to loopback addresses is allowed (test settings only).
class Host {
public:
    virtual ~Host() = default;
    /// True when plain http to a loopback address is allowed.
    virtual bool allow_loopback_http() const = 0;
    /// The owner's services; the transfer engine is created there on first use.
    virtual Services& services() = 0;
};

}  // namespace zub::http
