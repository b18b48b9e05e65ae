// Desktop toasts on Linux through libnotify (the freedesktop notification service on D-Bus).
//
// Threading: libnotify is process-global (one init, one D-Bus proxy), and its signals (a button
// pressed, a notification closed) arrive in the main context that was the thread's default when
// the proxy was made. So one process-wide thread owns a GMainContext of its own, runs its loop
// and makes every libnotify call; callers hand it jobs and wait (briefly) for the outcome. The
// toast handlers run on that thread.
//
// Mapping: buttons become actions with keys of our own ("zub-0".."zub-4") whose activation hands
// back the button's id; the "default" action (a click on the body) hands back the toast's launch
// value; a close by the user is a user dismissal, an expiry a time-out and a close we asked for
// (removal, replacement) the application hiding it. An activated toast reports no dismissal.
// The body is escaped when the service reads markup, so texts are shown, never interpreted.
#include <glib.h>
#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/toasts.hpp"

namespace zub::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallWait = 5s;
constexpr std::string_view kActionPrefix = "zub-";
constexpr const char* kDefaultAction = "default";

std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

struct Entry;
using Key = std::pair<std::string, std::string>;  // tag, group

// The toasts of one LibnotifyToasts; touched only on the loop thread.
struct Table {
    std::map<Key, std::shared_ptr<Entry>> live;  ///< on screen, by tag and group
    std::vector<std::weak_ptr<Entry>> every;     ///< everything whose callbacks may still run
};

// One toast. Shared by its action and close callbacks; touched only on the loop thread.
struct Entry {
    NotifyNotification* notification = nullptr;
    Toast toast;
    Key key;
    std::weak_ptr<Table> table;
    bool activated = false;
    bool closed_by_us = false;
    bool owner_gone = false;
};

struct ActionData {
    std::shared_ptr<Entry> entry;
    std::string arguments;
};

// The process-wide libnotify thread. Never destroyed (libnotify itself lives until exit).
class NotifyLoop {
public:
    static NotifyLoop& instance() {
        static auto* loop = new NotifyLoop();
        return *loop;
    }

    /// Runs `job` on the loop thread and waits for its outcome (at most kCallWait).
    Result<void> run(std::function<Result<void>()> job) {
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto future = promise->get_future();
        post([job = std::move(job), promise] { promise->set_value(job()); });
        if (future.wait_for(kCallWait) != std::future_status::ready)
            return fail("o serviço de avisos da área de trabalho não respondeu");
        return future.get();
    }

    /// Queues `fn` on the loop thread.
    void post(std::function<void()> fn) {
        auto* boxed = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The rest runs on the loop thread only.

    Result<void> ensure_init(std::string_view app_id) {
        if (initialised_) return {};
        std::string name(app_id);
        if (!notify_init(name.c_str())) return fail("libnotify não iniciou");
        initialised_ = true;
        return {};
    }

    /// Asked on every toast: the service may have been replaced by one that reads markup.
    static bool body_markup() {
        bool markup = false;
        GList* caps = notify_get_server_caps();
        for (GList* c = caps; c != nullptr; c = c->next) {
            std::string_view cap(static_cast<const char*>(c->data));
            if (cap == "body-markup") markup = true;
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

private:
    NotifyLoop() : context_(g_main_context_new()) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            g_main_context_push_thread_default(context_);
            GMainLoop* loop = g_main_loop_new(context_, FALSE);
            ready.set_value();
            g_main_loop_run(loop);
        });
        thread_.detach();
        started.wait();
    }

    GMainContext* context_;
    std::thread thread_;
    bool initialised_ = false;
};

void on_action(NotifyNotification*, char*, gpointer user_data) {
    auto* data = static_cast<ActionData*>(user_data);
    auto entry = data->entry;
    if (entry->activated || entry->closed_by_us || entry->owner_gone) return;
    entry->activated = true;
    if (entry->toast.on_activated) entry->toast.on_activated(data->arguments);
}

void on_closed(NotifyNotification* notification, gpointer user_data) {
    auto entry = *static_cast<std::shared_ptr<Entry>*>(user_data);
    if (auto table = entry->table.lock()) {
        auto it = table->live.find(entry->key);
        if (it != table->live.end() && it->second == entry) table->live.erase(it);
    }
    // The reference taken when it was made goes once the signal is over.
    NotifyLoop::instance().post([notification] { g_object_unref(notification); });
    if (entry->activated || entry->owner_gone) return;
    std::optional<ToastDismissal> reason;
    if (entry->closed_by_us) {
        reason = ToastDismissal::application_hidden;
    } else {
        switch (notify_notification_get_closed_reason(notification)) {
            case 1:
                reason = ToastDismissal::timed_out;
                break;
            case 2:
                reason = ToastDismissal::user_canceled;
                break;
            case 3:
                reason = ToastDismissal::application_hidden;
                break;
            default:
                break;  // undefined or unknown: the reason cannot be read
        }
    }
    if (entry->toast.on_dismissed) entry->toast.on_dismissed(reason);
}

std::string body_text(const Toast& toast, bool markup) {
    std::string body;
    for (std::size_t i = 1; i < toast.lines.size(); ++i) {
        if (!body.empty()) body += '\n';
        body += toast.lines[i];
    }
    if (!markup) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

class LibnotifyToasts final : public Toasts {
public:
    ~LibnotifyToasts() override {
        if (!used_) return;
        // Handlers hold the App: none may run once this object is gone.
        auto table = table_;
        (void)NotifyLoop::instance().run([table] {
            for (auto& weak : table->every)
                if (auto entry = weak.lock()) entry->owner_gone = true;
            return Result<void>{};
        });
    }

    Result<void> show(std::string_view app_id, Toast toast) override {
        if (!xml_chars_allowed(toast.document)) return fail("o documento do aviso não carrega");
        used_ = true;
        auto table = table_;
        auto shared = std::make_shared<Toast>(std::move(toast));
        return NotifyLoop::instance().run([table, shared, app_id = std::string(app_id)]() -> Result<void> {
            auto& loop = NotifyLoop::instance();
            if (auto ok = loop.ensure_init(app_id); !ok) return ok;
            Key key{shared->tag, shared->group};
            // A toast with the same tag and group takes the place of the earlier one.
            if (auto it = table->live.find(key); it != table->live.end()) {
                auto earlier = it->second;
                table->live.erase(it);
                earlier->closed_by_us = true;
                notify_notification_close(earlier->notification, nullptr);
            }
            std::erase_if(table->every, [](const std::weak_ptr<Entry>& w) { return w.expired(); });
            auto entry = std::make_shared<Entry>();
            entry->toast = std::move(*shared);
            entry->key = key;
            entry->table = table;
            const Toast& t = entry->toast;
            std::string summary = t.lines.empty() ? std::string() : t.lines.front();
            std::string body = body_text(t, loop.body_markup());
            entry->notification =
                notify_notification_new(summary.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
            NotifyNotification* n = entry->notification;
            notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(app_id.c_str()));
            if (t.silent) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
            // A toast with buttons stays until the user acts on it.
            if (!t.buttons.empty()) notify_notification_set_timeout(n, NOTIFY_EXPIRES_NEVER);
            notify_notification_add_action(n, kDefaultAction, "Abrir", on_action, new ActionData{entry, t.launch},
                                           [](gpointer d) { delete static_cast<ActionData*>(d); });
            for (std::size_t i = 0; i < t.buttons.size(); ++i) {
                std::string action_key = std::string(kActionPrefix) + std::to_string(i);
                notify_notification_add_action(n, action_key.c_str(), t.buttons[i].label.c_str(), on_action,
                                               new ActionData{entry, t.buttons[i].id},
                                               [](gpointer d) { delete static_cast<ActionData*>(d); });
            }
            g_signal_connect_data(
                n, "closed", G_CALLBACK(on_closed), new std::shared_ptr<Entry>(entry),
                [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Entry>*>(d); }, GConnectFlags(0));
            GError* error = nullptr;
            if (!notify_notification_show(n, &error)) {
                entry->owner_gone = true;
                g_object_unref(n);
                return fail(take_error(error, "o aviso não foi mostrado"));
            }
            // Our reference keeps the notification (and its callbacks) alive until it is closed.
            table->live[key] = entry;
            table->every.push_back(entry);
            return {};
        });
    }

    bool available() override {
        return NotifyLoop::instance()
            .run([]() -> Result<void> {
                char* name = nullptr;
                if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) return fail("sem serviço de avisos");
                g_free(name);
                return {};
            })
            .has_value();
    }

    Result<void> remove(std::string_view, std::string_view tag, std::string_view group) override {
        if (!used_) return {};
        auto table = table_;
        return NotifyLoop::instance().run([table, key = Key(std::string(tag), std::string(group))]() -> Result<void> {
            auto it = table->live.find(key);
            if (it == table->live.end()) return {};
            auto entry = it->second;
            table->live.erase(it);
            entry->closed_by_us = true;
            GError* error = nullptr;
            if (!notify_notification_close(entry->notification, &error))
                return fail(take_error(error, "o aviso não saiu"));
            return {};
        });
    }

private:
    // Touched only on the loop thread.
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    std::atomic<bool> used_{false};
};

}  // namespace

std::shared_ptr<Toasts> make_system_toasts() {
    return std::make_shared<LibnotifyToasts>();
}

}  // namespace zub::platform
