#pragma once
// The sink of named events with a JSON payload: where an event goes is the sink's business. A
// failed emit is dropped: callers go on as if it had been sent.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

class EventSink {
public:
    virtual ~EventSink() = default;
    /// Emits `event` with `payload` (null for none) to every listening window; any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    /// Emits to one window only (`window` is its label); any thread.
    virtual void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) = 0;

    /// Runs once, on any thread, when an event has been taken in; must not throw.
    using Delivered = std::function<void()>;
    /// As `emit`; `delivered` runs once every page the event went to has taken it in (at once when
    /// it went to none, or when the sink does not follow its deliveries), so a producer that
    /// waits for it keeps to the pages' pace. Any thread.
    virtual void emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered);
};

/// The framework's rule for event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

/// A sink that keeps what was emitted (tests, the headless driver).
class RecordingEventSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::optional<std::string> window;  ///< the one target window, or none for all
        std::string payload;                ///< compact JSON text
    };
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
    /// Records the event; its delivery completes at once, or waits for `take_in` while held.
    void emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered) override;
    std::vector<Event> events() const;
    /// Events named `name`, in order.
    std::vector<Event> named(std::string_view name) const;
    /// How many events were emitted so far (`clear` keeps counting): a waiter polls this and
    /// reads the events only when it moved, instead of copying them under the lock each time.
    std::uint64_t emitted() const { return emitted_.load(std::memory_order_acquire); }
    void clear();

    /// A page slower than the producers: from now on tracked deliveries wait for `take_in`.
    void hold_deliveries();
    /// Completes up to `count` held deliveries, oldest first; how many it completed. Deliveries
    /// complete at once again after `take_in()` with no count.
    std::size_t take_in(std::size_t count = std::numeric_limits<std::size_t>::max());
    /// Tracked deliveries waiting now, and the most that ever waited at once.
    std::size_t undelivered() const;
    std::size_t most_undelivered() const;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::atomic<std::uint64_t> emitted_{0};
    bool holding_ = false;
    std::deque<Delivered> held_;
    std::size_t most_held_ = 0;
};

/// A sink that drops everything.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const nlohmann::json&) override {}
    void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
};

}  // namespace zub
