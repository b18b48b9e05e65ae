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

/// An in-memory store (tests) whose operations can be told to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    enum class Op { Open, Read, Write, Remove };

    CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account) override;
    CredentialResult<std::string> read(const CredentialEntry& entry) override;
    CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override;
    CredentialResult<void> remove(const CredentialEntry& entry) override;

    /// Makes `op` fail with `text` on `account` (empty: any account) after `after` more calls
    /// that match have succeeded; `times` failures, then it succeeds again (0: for ever).
    void fail(Op op, std::string account = {}, std::size_t after = 0, std::size_t times = 0,
              std::string text = "falha injetada no cofre");
    void clear_failures();
    /// Runs `hook` at the end of every operation, once its result is made and outside the store's
    /// lock (a test stalls a reader with it); an empty function removes it.
    void on_call(std::function<void(Op, std::string_view account)> hook);

    /// Sets an entry directly (no failure rules, not counted).
    void put(std::string_view service, std::string_view account, std::string_view secret);
    /// Every entry of `service`, by account.
    std::map<std::string, std::string> entries(std::string_view service) const;
    /// Calls made so far, as "open|read|write|remove <account>", in order.
    std::vector<std::string> calls() const;
    void clear_calls();

private:
    struct Rule {
        Op op;
        std::string account;
        std::size_t skip;
        std::size_t times;
        std::string text;
    };
    std::optional<CredentialError> check(Op op, std::string_view account);  // under mutex_

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::vector<Rule> rules_;
    std::function<void(Op, std::string_view)> hook_;
    void run_hook(Op op, std::string_view account);
    struct AfterCall {
        MemoryCredentialStore& store;
        Op op;
        std::string_view account;
        ~AfterCall() { store.run_hook(op, account); }
    };
    std::vector<std::string> calls_;
};

}  // namespace zub::platform
