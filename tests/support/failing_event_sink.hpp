#pragma once
// An event sink that fails: emitting the one event it was told to refuse throws, as a window
// layer that breaks mid-call would; every other event is recorded. For a bare App
// (`App::Parts::events`) whose readers must survive a failing emit.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "lib/event_sink.hpp"

namespace zub::test {

class FailingEventSink final : public EventSink {
public:
    explicit FailingEventSink(std::string refused) : refused_(std::move(refused)) {}
    void emit(std::string_view event, const nlohmann::json& payload) override {
        if (event == refused_) throw std::runtime_error("the event sink failed");
        recorded_.emit(event, payload);
    }
    void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
        if (event == refused_) throw std::runtime_error("the event sink failed");
        recorded_.emit_to(window, event, payload);
    }
    /// The events that went through.
    RecordingEventSink& recorded() { return recorded_; }

private:
    std::string refused_;
    RecordingEventSink recorded_;
};

}  // namespace zub::test
