/*
 * Checks an event's name before handing it to the app's sink, and keeps recorded events as compact
 * JSON text under a mutex. The two change notices go through the same check as other events sent
 * with emit_event.
 */
#include "lib/events.hpp"

#include <algorithm>

#include "lib/app.hpp"
#include "lib/json/strict.hpp"

namespace zub {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

void emit_event(App& app, std::string_view event, const nlohmann::json& payload) {
    // A bad name, such as "a b" with its space, is dropped silently; the caller gets no sign of
    // it.
    if (!valid_event_name(event)) return;
    app.events().emit(event, payload);
}

void emit_meetings_changed(App& app) { emit_event(app, kMeetingsChanged); }
void emit_notebook_changed(App& app) { emit_event(app, kNotebookChanged); }

void RecordingEventSink::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::nullopt, json::compact(payload)});
}

void RecordingEventSink::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(window), json::compact(payload)});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk the events without the lock while other threads emit.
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
