/*
 * Keeps emitted events in memory and can imitate a page that is slow to take them in. A tracked
 * emit records its event first, then either runs its callback or queues it while deliveries are
 * held; take_in later releases the queue from the front. One mutex guards events, queue and flags,
 * and callbacks run after it is released.
 */
#include "lib/event_sink.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lib/json/strict.hpp"

namespace zub {

// The cast to unsigned char in the lambda's parameter matters because std::isalnum is undefined
// for negative values.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

void EventSink::emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered) {
    emit(event, payload);
    // This default does not follow deliveries, so the callback runs as soon as emit returns. An
    // empty callback is skipped.
    if (delivered) delivered();
}

void RecordingEventSink::emit(std::string_view event, const nlohmann::json& payload) {
    // The payload is turned into text before the lock is taken, which keeps the locked section
    // short.
    Event e{std::string(event), std::nullopt, json::compact(payload)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    emitted_.fetch_add(1, std::memory_order_release);
}

void RecordingEventSink::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
    Event e{std::string(event), std::string(window), json::compact(payload)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    emitted_.fetch_add(1, std::memory_order_release);
}

void RecordingEventSink::emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered) {
    emit(event, payload);
    // Without a callback nothing can be held, so such an event never counts as undelivered.
    if (!delivered) return;
    {
        std::lock_guard lock(mutex_);
        if (holding_) {
            held_.push_back(std::move(delivered));
            most_held_ = std::max(most_held_, held_.size());
            return;
        }
    }
    delivered();
}

void RecordingEventSink::hold_deliveries() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

std::size_t RecordingEventSink::take_in(std::size_t count) {
    std::deque<Delivered> taken;
    {
        std::lock_guard lock(mutex_);
        // The default count doubles as the signal to stop holding. With five held, take_in(2) runs
        // the two oldest and leaves three, still holding.
        if (count == std::numeric_limits<std::size_t>::max()) holding_ = false;
        while (!held_.empty() && taken.size() < count) {
            taken.push_back(std::move(held_.front()));
            held_.pop_front();
        }
    }
    // Outside the lock: a delivery may wake a producer that emits again at once.
    for (auto& delivered : taken) delivered();
    return taken.size();
}

std::size_t RecordingEventSink::undelivered() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t RecordingEventSink::most_undelivered() const {
    std::lock_guard lock(mutex_);
    return most_held_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

void RecordingEventSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace zub
