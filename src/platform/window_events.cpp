/*
 * Keeps, under one mutex, the attached windows and the event names each page listens to, and
 * carries emitted events to the pages that asked for them. An emit settles the receiving labels,
 * turns the payload into text once and hands both to deliver_to, which runs the deliveries through
 * the poster or inline. Listeners are looked up again just before each delivery, and the poster
 * and deliverers are called with the mutex released, so they may call the bus again.
 */
#include "platform/window_events.hpp"

#include "lib/json/strict.hpp"

namespace zub::platform {
namespace {

// Compact JSON; text that is not UTF-8 is replaced rather than failing the emit.
std::string payload_text(const nlohmann::json& payload) {
    return json::compact(payload);
}

// Runs the producer's `delivered` when the last receipt of the event is dropped, wherever and
// however that happens (delivered, skipped, or a posted delivery thrown away unrun).
struct Taken {
    EventSink::Delivered delivered;
    ~Taken() {
        if (delivered) delivered();
    }
};

}  // namespace

void WindowEventBus::set_poster(Poster poster) {
    std::lock_guard lock(mutex_);
    poster_ = std::move(poster);
}

void WindowEventBus::attach(std::string label, Deliver deliver) {
    std::lock_guard lock(mutex_);
    // Must come before the next statement, which moves the label away. A window attached again
    // under the same label starts with no listeners.
    listeners_.erase(label);
    windows_[std::move(label)] = std::move(deliver);
}

void WindowEventBus::detach(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
    if (auto it = listeners_.find(label); it != listeners_.end()) listeners_.erase(it);
}

void WindowEventBus::listen(std::string_view label, std::string_view event) {
    std::lock_guard lock(mutex_);
    // A label without a window is ignored, so a late call for a detached window leaves no entry
    // behind.
    if (!windows_.contains(label)) return;
    listeners_[std::string(label)].insert(std::string(event));
}

void WindowEventBus::unlisten(std::string_view label, std::string_view event) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    // Names are counted in a multiset, and erasing by iterator drops one registration where
    // erasing by value would drop them all. After two listens and one unlisten of the same name,
    // the page still receives it.
    if (auto one = it->second.find(std::string(event)); one != it->second.end()) it->second.erase(one);
}

void WindowEventBus::forget_listeners(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(label); it != listeners_.end()) it->second.clear();
}

std::set<std::string> WindowEventBus::listening_to(std::string_view event) {
    std::set<std::string> labels;
    std::lock_guard lock(mutex_);
    for (const auto& [label, events] : listeners_)
        if (events.contains(std::string(event))) labels.insert(label);
    return labels;
}

void WindowEventBus::emit(std::string_view event, const nlohmann::json& payload) {
    if (!valid_event_name(event)) return;
    auto labels = listening_to(event);
    if (labels.empty()) return;
    deliver_to(std::move(labels), std::string(event), payload_text(payload), nullptr);
}

void WindowEventBus::emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered) {
    // Made before the checks, so that either early return drops the only receipt and thereby runs
    // `delivered`.
    auto taken = std::make_shared<Taken>(std::move(delivered));
    if (!valid_event_name(event)) return;
    auto labels = listening_to(event);
    if (labels.empty()) return;
    deliver_to(std::move(labels), std::string(event), payload_text(payload), std::move(taken));
}

void WindowEventBus::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
    if (!valid_event_name(event)) return;
    {
        // Scoped so that the mutex, which is not recursive, is free again when deliver_to locks
        // it.
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(window);
        if (it == listeners_.end() || !it->second.contains(std::string(event))) return;
    }
    deliver_to({std::string(window)}, std::string(event), payload_text(payload), nullptr);
}

void WindowEventBus::deliver_to(std::set<std::string> labels, std::string event, std::string payload, Receipt receipt) {
    Poster poster;
    {
        std::lock_guard lock(mutex_);
        // Copied so the poster is called without the mutex: one that ran its task at once would
        // otherwise block on the lock taken for each delivery.
        poster = poster_;
    }
    // The closure captures `this`, so the bus has to outlive every posted delivery. It also holds
    // a receipt, so a tracked event stays open until the closure is destroyed, even when all its
    // labels are skipped.
    auto run = [this, labels = std::move(labels), event = std::move(event), payload = std::move(payload),
                receipt = std::move(receipt)] {
        for (const auto& label : labels) {
            Deliver deliver;
            {
                std::lock_guard lock(mutex_);
                // The window may have gone, or its page may have been replaced, since the emit.
                auto w = windows_.find(label);
                auto l = listeners_.find(label);
                if (w == windows_.end() || l == listeners_.end() || !l->second.contains(event)) continue;
                deliver = w->second;
            }
            deliver(event, payload, receipt);
        }
    };
    if (poster) {
        poster(std::move(run));
    } else {
        run();
    }
}

}  // namespace zub::platform
