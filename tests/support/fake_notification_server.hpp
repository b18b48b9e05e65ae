#pragma once
// A private D-Bus session bus (its own dbus-daemon) with a fake freedesktop notification service
// on it, for tests of the libnotify toasts. The service records every Notify and
// CloseNotification call and lets the test send ActionInvoked and NotificationClosed as a
// notification daemon would.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zub::test {

class FakeNotificationServer {
public:
    struct Notification {
        std::uint32_t id = 0;
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;          ///< key, label, key, label, ...
        std::map<std::string, std::string> hints;  ///< each value as GVariant text
        std::int32_t expire_timeout = -1;
    };

    /// Starts dbus-daemon (which ends with the calling process) and the service; none when
    /// dbus-daemon cannot be started. Call it from the thread that lives longest (the main one).
    static std::unique_ptr<FakeNotificationServer> start(bool body_markup = true);
    ~FakeNotificationServer();

    /// The bus address (for DBUS_SESSION_BUS_ADDRESS).
    const std::string& address() const;

    std::vector<Notification> notified() const;
    std::vector<std::uint32_t> closed() const;
    /// Waits up to 5 s until `count` notifications were received.
    bool wait_notified(std::size_t count) const;
    /// Waits up to 5 s until `count` closes were asked for.
    bool wait_closed(std::size_t count) const;

    /// Whether GetCapabilities lists "body-markup" from now on.
    void set_body_markup(bool on);

    /// The user pressed the action with this key on notification `id`.
    void invoke_action(std::uint32_t id, const std::string& key);
    /// Notification `id` went away for `reason` (1 expired, 2 dismissed, 3 closed by a call, 4 undefined).
    void close(std::uint32_t id, std::uint32_t reason);

    struct Impl;

private:
    explicit FakeNotificationServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zub::test
