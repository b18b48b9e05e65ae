#pragma once
// Desktop toasts: show one toast under the application's identity, take toasts away again, and
// tell the core when the user acts on one. The core builds the toast document (its own record of
// the toast) and the plain content a platform that does not read the document shows instead.
// Linux: libnotify (src/platform/linux/toasts_libnotify.cpp); tests: FakeToasts.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

/// Why a toast went away (the numbering of the Windows toast platform).
enum class ToastDismissal {
    user_canceled = 0,       ///< the user closed it
    application_hidden = 1,  ///< the program took it away
    timed_out = 2,           ///< it expired
};

struct ToastButton {
    std::string id;     ///< handed back as the activation's arguments when pressed
    std::string label;  ///< the caption, exactly as the interface sent it
    bool destructive = false;
};

struct Toast {
    std::string document;              ///< the toast document (XML text)
    std::string tag;                   ///< at most 64 bytes
    std::string group;                 ///< at most 64 bytes
    std::vector<std::string> lines;    ///< text lines in order, unescaped; the first is the title
    std::vector<ToastButton> buttons;  ///< at most five, in order
    bool silent = false;
    std::string launch = "open";  ///< the activation's arguments for a click on the toast body
    /// The user clicked the toast or pressed a button: the activation's arguments, or none when
    /// they cannot be read. Runs on a thread of the toast platform, never under a core lock.
    std::function<void(std::optional<std::string>)> on_activated;
    /// The toast went away without an activation: the reason, or none when it cannot be read.
    /// Runs on a thread of the toast platform.
    std::function<void(std::optional<ToastDismissal>)> on_dismissed;
};

class Toasts {
public:
    virtual ~Toasts() = default;
    /// Loads the document and shows the toast under `app_id`; a toast with the same tag and group
    /// replaces the earlier one. Blocks briefly (a local call); any thread. Fails with the
    /// platform's error text (document refused, no notification service, ...).
    virtual Result<void> show(std::string_view app_id, Toast toast) = 0;
    /// Takes the toast of this tag and group off the screen and out of the notification centre.
    /// Any thread. Fails with the platform's error text (the caller ignores it).
    virtual Result<void> remove(std::string_view app_id, std::string_view tag, std::string_view group) = 0;
    /// True when a notification service answers (the desktop can show toasts at all). Blocks
    /// briefly; any thread.
    virtual bool available() { return true; }
};

/// The system's toasts (libnotify on Linux). Nothing starts until the first call.
std::shared_ptr<Toasts> make_system_toasts();

/// True when `text` holds only characters that XML 1.0 allows (what a document loader accepts).
bool xml_chars_allowed(std::string_view text);

}  // namespace zub::platform
