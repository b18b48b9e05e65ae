#pragma once
// The system's credential store: secrets kept per (service, account) by the desktop's keyring
// (the Secret Service through libsecret on Linux). Never a plain-file fallback.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::platform {

struct CredentialError {
    enum class Kind { Missing, Failure };
    Kind kind = Kind::Failure;
    std::string text;  ///< the store's own description (log only)

    bool missing() const { return kind == Kind::Missing; }
    static CredentialError failure(std::string text) { return {Kind::Failure, std::move(text)}; }
    static CredentialError not_found() { return {Kind::Missing, "no matching entry found in secure storage"}; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

/// One entry's name, as `open` checked it.
struct CredentialEntry {
    std::string service;
    std::string account;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    /// Checks the name of the entry (service, account); touches no secret. Fails on an unusable
    /// name or an unavailable store. Any thread.
    virtual CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account) = 0;
    /// The entry's secret text; Missing when there is none. Blocks (one round trip); any thread.
    virtual CredentialResult<std::string> read(const CredentialEntry& entry) = 0;
    /// Creates or replaces the entry's secret text. Blocks; any thread.
    virtual CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
    /// Removes the entry; Missing when there was none. Blocks; any thread.
    virtual CredentialResult<void> remove(const CredentialEntry& entry) = 0;
};

/// The system's store (libsecret on Linux). Creating it connects to nothing; each call does.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace zub::platform
