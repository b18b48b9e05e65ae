#pragma once
// Guarded<T>: a value behind its own mutex. A guard that is unwound by an exception marks the
// value poisoned, so the "poisoned lock" answers the product gives stay reachable. Never hold a
// guard across a co_await.
#include <exception>
#include <mutex>
#include <utility>

namespace zub {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_),
              was_poisoned_(other.was_poisoned_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        /// True when an earlier holder unwound while holding the lock.
        [[nodiscard]] bool poisoned() const { return was_poisoned_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }
        /// Marks the value sound again (the caller repaired it).
        void clear_poison() {
            owner_->poisoned_ = false;
            was_poisoned_ = false;
        }
        /// Marks the value poisoned on purpose (tests, or a holder that detected corruption).
        void poison() { owner_->poisoned_ = true; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool was_poisoned_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    /// Blocks until the value is free; check `poisoned()` on the guard.
    Lock lock() { return Lock(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace zub
