#pragma once
// A credential store in memory whose operations can be told to fail.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace zub::platform {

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
