/*
 * Keeps secrets in a map keyed by service and account, and makes calls fail by rules queued with
 * `fail`. The four store operations share one path: build an `AfterCall` guard, take the mutex,
 * let `check` log the call and apply the rules, then do the work. Locals die in reverse order, so
 * the guard, declared first, runs the hook after the lock is gone. `put` and `entries` skip
 * `check`, so they leave the log, the rules and the hook alone.
 */
#include "support/memory_credential_store.hpp"

namespace zub::platform {
namespace {

std::string_view op_name(MemoryCredentialStore::Op op) {
    switch (op) {
        case MemoryCredentialStore::Op::Open:
            return "open";
        case MemoryCredentialStore::Op::Read:
            return "read";
        case MemoryCredentialStore::Op::Write:
            return "write";
        case MemoryCredentialStore::Op::Remove:
            return "remove";
    }
    return "?";
}

}  // namespace

// Expects `mutex_` to be held. Logging comes before the rules, so a call that is made to fail is
// still listed by `calls`. Of several matching rules, the first one added that has no skips left
// decides.
std::optional<CredentialError> MemoryCredentialStore::check(Op op, std::string_view account) {
    calls_.push_back(std::string(op_name(op)) + " " + std::string(account));
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->op != op || (!it->account.empty() && it->account != account)) continue;
        // A rule that is still skipping lets later rules see the same call, so one call can count
        // down several. With skip 2 and times 1, calls one and two bring skip to 0, call three
        // fails and removes the rule, and call four passes.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // Built before the erase below, which destroys the rule holding the text. A rule with
        // times 0 is not counted down and stays until `clear_failures`.
        auto error = CredentialError::failure(it->text);
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        return error;
    }
    return std::nullopt;
}

CredentialResult<CredentialEntry> MemoryCredentialStore::open(std::string_view service, std::string_view account) {
    AfterCall after{*this, Op::Open, account};  // runs once the lock is released
    std::lock_guard lock(mutex_);
    if (auto error = check(Op::Open, account)) return std::unexpected(*error);
    // Tested after `check`, so an empty name is still logged and can use up a rule.
    if (service.empty() || account.empty()) return std::unexpected(CredentialError::failure("nome de entrada vazio"));
    return CredentialEntry{std::string(service), std::string(account)};
}

CredentialResult<std::string> MemoryCredentialStore::read(const CredentialEntry& entry) {
    AfterCall after{*this, Op::Read, entry.account};  // runs once the lock is released
    std::lock_guard lock(mutex_);
    if (auto error = check(Op::Read, entry.account)) return std::unexpected(*error);
    auto it = entries_.find({entry.service, entry.account});
    if (it == entries_.end()) return std::unexpected(CredentialError::not_found());
    return it->second;
}

CredentialResult<void> MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    AfterCall after{*this, Op::Write, entry.account};  // runs once the lock is released
    std::lock_guard lock(mutex_);
    if (auto error = check(Op::Write, entry.account)) return std::unexpected(*error);
    entries_[{entry.service, entry.account}] = std::string(secret);
    return {};
}

CredentialResult<void> MemoryCredentialStore::remove(const CredentialEntry& entry) {
    AfterCall after{*this, Op::Remove, entry.account};  // runs once the lock is released
    std::lock_guard lock(mutex_);
    if (auto error = check(Op::Remove, entry.account)) return std::unexpected(*error);
    if (entries_.erase({entry.service, entry.account}) == 0) return std::unexpected(CredentialError::not_found());
    return {};
}

void MemoryCredentialStore::fail(Op op, std::string account, std::size_t after, std::size_t times, std::string text) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{op, std::move(account), after, times, std::move(text)});
}

void MemoryCredentialStore::on_call(std::function<void(Op, std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void MemoryCredentialStore::run_hook(Op op, std::string_view account) {
    // The hook is copied under the lock and called without it: the mutex is not recursive, so a
    // hook that calls back into the store would otherwise deadlock.
    std::function<void(Op, std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(op, account);
}

void MemoryCredentialStore::clear_failures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

void MemoryCredentialStore::put(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

std::map<std::string, std::string> MemoryCredentialStore::entries(std::string_view service) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [key, secret] : entries_)
        if (key.first == service) out[key.second] = secret;
    return out;
}

std::vector<std::string> MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void MemoryCredentialStore::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace zub::platform
