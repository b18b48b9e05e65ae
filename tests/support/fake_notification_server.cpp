/*
 * Runs a private message bus as a child process and answers notification calls on it from a worker
 * thread. start spawns the daemon, reads its address from a pipe, then waits until the worker has
 * connected, exported the object and asked for the service name. From then on the worker's main
 * loop hands incoming calls to on_method, which records them under a mutex and wakes waiting test
 * threads. Test threads read copies of the records and send signals over the same connection.
 * Teardown stops and joins the worker before it releases the connection, and ends the daemon last.
 */
#include "support/fake_notification_server.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zub::test {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// GDBus checks incoming arguments against these signatures before it calls on_method, so the
// format strings used there must change together with this text.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// The worker thread fills in loop and connection before it fulfils the promise in start. Other
// threads use them after that point, which is why these pointers need no lock.
struct FakeNotificationServer::Impl {
    GPid daemon = 0;
    std::string address;
    // Atomic because a test thread writes it while the worker reads it in GetCapabilities, outside
    // the mutex.
    std::atomic<bool> body_markup{true};
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;

    // Guards notified, closed and next_id. It is mutable, like the condition variable, so that the
    // const wait and the const getters can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Notification> notified;
    std::vector<std::uint32_t> closed;
    // Starts at 1 because a replaces_id of 0 means that nothing is replaced, so 0 cannot serve as
    // an id.
    std::uint32_t next_id = 1;

    // Broadcasts, since the destination is null, and takes over the floating params. The flush
    // blocks until the signal is written out, so it has left this process when the call returns.
    // Both the worker and test threads call this.
    void emit(const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, params, nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
        auto* self = static_cast<Impl*>(user_data);
        std::string name(method);
        if (name == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "actions");
            g_variant_builder_add(&caps, "s", "body");
            if (self->body_markup) g_variant_builder_add(&caps, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zub", "1.0", "1.2"));
            return;
        }
        if (name == "Notify") {
            Notification n;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            // The &s strings point into params and are copied into n below. The two iterators are
            // allocated by this call and must be freed.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions, &hints,
                          &n.expire_timeout);
            n.app_name = app;
            n.summary = summary;
            n.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
            g_variant_iter_free(actions);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The key is borrowed from the message, but each value comes with a reference that the
            // loop body has to drop.
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                // FALSE leaves out type annotations: a byte hint of 1 is stored as 0x01, and a
                // string hint keeps its quotes, as in 'email'.
                gchar* text = g_variant_print(value, FALSE);
                n.hints[key] = text;
                g_free(text);
                g_variant_unref(value);
            }
            g_variant_iter_free(hints);
            {
                std::lock_guard lock(self->mutex);
                // A replacement keeps the id it names and does not advance the counter: two new
                // notifications get 1 and 2, a replacement of 1 gets 1 again, and the next new one
                // gets 3. The replacement is still appended as an entry of its own, so it counts
                // for wait_notified.
                n.id = n.replaces_id != 0 ? n.replaces_id : self->next_id++;
                self->notified.push_back(n);
            }
            // The call is recorded before the answer goes out, so a client that already has its id
            // can rely on notified() containing the call.
            self->changed.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
            return;
        }
        if (name == "CloseNotification") {
            std::uint32_t id = 0;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard lock(self->mutex);
                self->closed.push_back(id);
            }
            self->changed.notify_all();
            // A null value sends an empty reply, which matches a method without out arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Reason 3 tells the client that its own call closed the notification. The id is not
            // looked up in notified, so closing an unknown id is recorded and signalled too.
            self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    }

    // The predicate runs with the mutex held, so it may read the records directly but must not
    // call the locking getters. Returns at once if it already holds, and false if it still fails
    // at the timeout.
    bool wait(std::function<bool()> done) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::start(bool body_markup) {
    auto impl = std::make_unique<Impl>();
    impl->body_markup = body_markup;

    // --nofork keeps the spawned pid the daemon's own, so the later kill and waitpid reach it. The
    // address goes to descriptor 1, which is the pipe read below.
    const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out_fd = -1;
    GError* error = nullptr;
    // The daemon ends with the test process, however that ends.
    auto die_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid calls in this file. Linux ties the
    // parent-death signal to the thread that forked, so the daemon would also end when that thread
    // exits.
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<gchar**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), die_with_parent,
            nullptr, &impl->daemon, nullptr, &out_fd, nullptr, &error)) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    // Reads byte by byte up to the newline, because the daemon keeps running and the pipe may not
    // reach its end. This also blocks until the daemon has set up its address.
    std::string line;
    char c = 0;
    while (read(out_fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(out_fd);
    // The pipe ended without an address: the process started but did not get as far as serving a
    // bus.
    if (line.empty()) {
        kill(impl->daemon, SIGTERM);
        waitpid(impl->daemon, nullptr, 0);
        return nullptr;
    }
    impl->address = line;

    std::promise<bool> ready;
    auto started = ready.get_future();
    // Stays valid when the unique_ptr is moved into the server object below, since the Impl itself
    // does not move.
    Impl* raw = impl.get();
    impl->context = g_main_context_new();
    impl->thread = std::thread([raw, &ready] {
        // GDBus delivers method calls to the context that is the thread default at registration.
        // Without this push they would go to the global default context, which this thread's loop
        // does not run.
        g_main_context_push_thread_default(raw->context);
        raw->loop = g_main_loop_new(raw->context, FALSE);
        GError* err = nullptr;
        raw->connection =
            g_dbus_connection_new_for_address_sync(raw->address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
        bool ok = raw->connection != nullptr;
        if (ok) {
            // Registration takes its own reference to the interface description, so the parsed
            // node can be released right after it.
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&Impl::on_method, nullptr, nullptr, {}};
            ok = g_dbus_connection_register_object(raw->connection, kPath, info->interfaces[0], &vtable, raw, nullptr,
                                                   nullptr) != 0;
            g_dbus_node_info_unref(info);
        }
        if (ok) {
            // The name is requested after the object is registered, so a client that finds the
            // service by name also finds the object behind it.
            GVariant* reply = g_dbus_connection_call_sync(
                raw->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                nullptr);
            ok = reply != nullptr;
            if (reply != nullptr) g_variant_unref(reply);
        }
        if (err != nullptr) g_error_free(err);
        // Releases start before the loop runs. Calls arriving in between wait in the context until
        // the loop picks them up.
        ready.set_value(ok);
        if (ok) g_main_loop_run(raw->loop);
    });
    // On failure the worker skips the loop and ends by itself, so this join does not hang.
    if (!started.get()) {
        if (impl->thread.joinable()) impl->thread.join();
        kill(impl->daemon, SIGTERM);
        waitpid(impl->daemon, nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<FakeNotificationServer>(new FakeNotificationServer(std::move(impl)));
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeNotificationServer::~FakeNotificationServer() {
    // The join must come before the unrefs, because the worker may still be inside on_method using
    // the connection.
    g_main_loop_quit(impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->connection != nullptr) g_object_unref(impl_->connection);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    kill(impl_->daemon, SIGTERM);
    // Reaps the daemon, which would otherwise stay a zombie for the rest of the test process.
    waitpid(impl_->daemon, nullptr, 0);
    g_spawn_close_pid(impl_->daemon);
}

const std::string& FakeNotificationServer::address() const {
    return impl_->address;
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notified() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->notified;
}

std::vector<std::uint32_t> FakeNotificationServer::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool FakeNotificationServer::wait_notified(std::size_t count) const {
    return impl_->wait([&] { return impl_->notified.size() >= count; });
}

bool FakeNotificationServer::wait_closed(std::size_t count) const {
    return impl_->wait([&] { return impl_->closed.size() >= count; });
}

void FakeNotificationServer::set_body_markup(bool on) {
    impl_->body_markup = on;
}

// Sent from the calling thread without checking that the id or the key was ever notified, so a
// test can also send signals for unknown notifications.
void FakeNotificationServer::invoke_action(std::uint32_t id, const std::string& key) {
    impl_->emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
    impl_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace zub::test
