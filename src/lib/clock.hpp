#pragma once
// Time source of the product: every timer and time stamp reads a Clock from App so tests can
// drive time by hand.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zub {

class Clock {
public:
    virtual ~Clock() = default;
    /// Monotonic time; never blocks.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    /// Milliseconds since the Unix epoch; never blocks.
    virtual std::int64_t system_now_ms() const = 0;
    /// Scales durations of loops and waits (1.0 in the product; smaller in tests).
    virtual double time_scale() const { return 1.0; }

    /// A duration as this clock runs it (scaled in tests).
    template <class Rep, class Period>
    std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
        return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(ns.count()) * time_scale()));
    }
};

/// The system's clocks.
class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t system_now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

/// A clock that only moves when told to (tests).
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000, double scale = 1.0)
        : now_ms_(start_ms), scale_(scale) {}
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
    }
    std::int64_t system_now_ms() const override { return now_ms_.load(); }
    double time_scale() const override { return scale_; }
    /// Moves both clocks forward.
    void advance(std::chrono::milliseconds d) {
        now_ms_ += d.count();
        steady_ms_ += d.count();
    }

private:
    std::atomic<std::int64_t> now_ms_;
    std::atomic<std::int64_t> steady_ms_{1'000'000};
    double scale_;
};

}  // namespace zub
