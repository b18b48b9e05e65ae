#pragma once
// The event bus of the desktop shell's windows. A window receives an event only after its page
// asked to listen to that name (a call the window permissions grant to the application's own
// windows only); a page load forgets the window's listeners. Payloads travel as JSON text and are
// handed to the page as an argument, never spliced into script source. A tracked event counts as
// delivered once every page it went to has taken it in, which lets a producer keep to the pages'
// pace instead of queueing without end.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/event_sink.hpp"

namespace zub::platform {

class WindowEventBus final : public EventSink {
public:
    /// The page has taken the event in once every copy of its receipt is gone: a deliverer that
    /// hands the event on asynchronously keeps a copy until the page has it. May be empty.
    using Receipt = std::shared_ptr<const void>;
    /// Hands one event to a window's page; called on the main thread.
    using Deliver = std::function<void(const std::string& event, const std::string& payload_json, Receipt receipt)>;
    using Poster = std::function<void(std::function<void()>)>;

    /// Runs deliveries through `poster` (the main thread); inline while none is set.
    void set_poster(Poster poster);
    /// A window that can receive events (replaces an earlier one of the same label).
    void attach(std::string label, Deliver deliver);
    /// The window is gone: no further delivery, its listeners are forgotten.
    void detach(std::string_view label);
    /// The window's page listens to `event`.
    void listen(std::string_view label, std::string_view event);
    void unlisten(std::string_view label, std::string_view event);
    /// The window's page is being replaced: it listens to nothing until it asks again.
    void forget_listeners(std::string_view label);

    /// To every window that listens to `event`; any thread. Invalid names are dropped.
    void emit(std::string_view event, const nlohmann::json& payload) override;
    /// To the window `window` only, when it listens to `event`; any thread.
    void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
    /// As `emit`; `delivered` runs when each listening page has taken the event in, or when its
    /// window went away or stopped listening first (at once when no window listens). Any thread.
    void emit_tracked(std::string_view event, const nlohmann::json& payload, Delivered delivered) override;

private:
    std::set<std::string> listening_to(std::string_view event);
    void deliver_to(std::set<std::string> labels, std::string event, std::string payload, Receipt receipt);

    std::mutex mutex_;
    Poster poster_;
    std::map<std::string, Deliver, std::less<>> windows_;
    std::map<std::string, std::multiset<std::string>, std::less<>> listeners_;
};

}  // namespace zub::platform
