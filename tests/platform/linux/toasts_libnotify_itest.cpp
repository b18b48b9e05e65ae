// The libnotify toasts against a fake notification service on a private D-Bus session bus.
// libnotify binds itself to the first session bus it meets, so the whole executable shares one
// bus and one service; each test tells its notifications apart by their order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/framework_commands.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "context/main_window.hpp"
#include "context/states.hpp"
#include "notificacoes/notificacoes.hpp"
#include "platform/toasts.hpp"
#include "platform/window_events.hpp"
#include "support/fake_notification_server.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using platform::ToastDismissal;
using Server = test::FakeNotificationServer;

constexpr std::string_view kAppId = "com.orvaneit.zub.desktop";

// What the handlers of one toast saw.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> activations;
    std::vector<std::optional<ToastDismissal>> dismissals;

    // Counts activations and dismissals together and returns false after five seconds. Events that
    // arrived before the call count as well, because the predicate is tested before the first
    // sleep.
    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return activations.size() + dismissals.size() >= count; });
    }
};

// The handlers keep `seen` alive: a late signal may still arrive after a test has ended.
platform::Toast toast_for(const std::shared_ptr<Seen>& seen, std::string tag,
                          std::vector<platform::ToastButton> buttons = {}) {
    platform::Toast t;
    t.document = "<toast/>";
    t.tag = std::move(tag);
    t.group = "zub";
    // The first line becomes the notification's summary and the rest its body, so a toast left
    // with this single line has an empty body.
    t.lines = {"Título"};
    t.buttons = std::move(buttons);
    t.on_activated = [seen](std::optional<std::string> arguments) {
        std::lock_guard lock(seen->mutex);
        seen->activations.push_back(std::move(arguments));
        seen->changed.notify_all();
    };
    // The reason is optional because the service can close a notification without a cause that
    // maps to a ToastDismissal.
    t.on_dismissed = [seen](std::optional<ToastDismissal> reason) {
        std::lock_guard lock(seen->mutex);
        seen->dismissals.push_back(reason);
        seen->changed.notify_all();
    };
    return t;
}

class LibnotifyToasts : public ::testing::Test {
protected:
    // Runs once, before any test shows a toast, so that libnotify finds the private bus address
    // when it first connects. If the service could not start, the environment stays untouched and
    // SetUp skips each test.
    static void SetUpTestSuite() {
        server_ = Server::start().release();
        if (server_ != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", server_->address().c_str(), 1);
    }
    // No tear-down: libnotify keeps its bus connection for the rest of the process (a lost
    // session bus would end the process), and the daemon ends with the process.

    void SetUp() override {
        if (server_ == nullptr) GTEST_SKIP() << "dbus-daemon is not available";
    }

    // Shows `toast` and answers the notification the service received for it.
    Server::Notification show(platform::Toast toast) {
        // The count taken before showing is also the index of the new notification: with 3 already
        // received, the new one is all[3]. This relies on nothing else sending to the service in
        // the meantime.
        auto before = server_->notified().size();
        auto shown = toasts_->show(kAppId, std::move(toast));
        EXPECT_TRUE(shown) << (shown ? "" : shown.error().code);
        EXPECT_TRUE(server_->wait_notified(before + 1));
        auto all = server_->notified();
        // If nothing arrived, a blank notification is returned, so the caller's checks fail
        // instead of reading past the end of the list.
        return all.size() > before ? all[before] : Server::Notification{};
    }

    // The service is shared by the whole suite, so a test that changes its settings must restore
    // them. The toasts object below is made anew for each test.
    static Server* server_;
    std::shared_ptr<platform::Toasts> toasts_ = platform::make_system_toasts();
};

Server* LibnotifyToasts::server_ = nullptr;

TEST_F(LibnotifyToasts, a_toast_becomes_one_notification_with_escaped_body_and_its_buttons_as_actions) {
    auto seen = std::make_shared<Seen>();
    auto t = toast_for(seen, "completo", {{"sim", "Sim", false}, {"nao", "Não", true}});
    t.lines = {"Título <b>", "<i>sub</i>", "corpo & mais &lt;"};
    t.silent = true;
    auto n = show(std::move(t));
    EXPECT_EQ(n.app_name, kAppId);
    EXPECT_EQ(n.summary, "Título <b>");
    // The summary goes out as written, while the body lines are joined by a newline and escaped.
    // An ampersand is escaped even when it already starts an entity, so "&lt;" becomes "&amp;lt;"
    // and the user sees the original characters.
    EXPECT_EQ(n.body, "&lt;i&gt;sub&lt;/i&gt;\ncorpo &amp; mais &amp;lt;");
    // Actions alternate key and label. Button keys are built from the position, "zub-0" and
    // "zub-1", not from the button's own argument, which is looked up again when the press comes
    // back.
    EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Abrir", "zub-0", "Sim", "zub-1", "Não"}));
    EXPECT_EQ(n.hints["suppress-sound"], "true");
    EXPECT_EQ(n.hints["desktop-entry"], "'com.orvaneit.zub.desktop'");
    EXPECT_EQ(n.expire_timeout, 0) << "a toast with buttons stays until the user acts";
}

TEST_F(LibnotifyToasts, the_body_is_escaped_only_for_a_service_that_reads_markup) {
    auto seen = std::make_shared<Seen>();
    auto t = toast_for(seen, "sem-markup");
    t.lines = {"T", "<b>&lt;</b>"};
    // The same toast is shown under both settings, so the service's markup support cannot be read
    // once and kept for good. Markup is switched back on before the second show, which also leaves
    // the shared service as other tests expect it.
    server_->set_body_markup(false);
    auto raw = show(t);
    server_->set_body_markup(true);
    auto escaped = show(t);
    EXPECT_EQ(raw.body, "<b>&lt;</b>");
    EXPECT_EQ(escaped.body, "&lt;b&gt;&amp;lt;&lt;/b&gt;");
}

TEST_F(LibnotifyToasts, a_plain_toast_has_only_the_body_action_and_the_default_timeout) {
    auto seen = std::make_shared<Seen>();
    auto n = show(toast_for(seen, "simples"));
    EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Abrir"}));
    EXPECT_EQ(n.hints.count("suppress-sound"), 0u);
    // In the notification specification -1 leaves the timeout to the service, whereas 0 means that
    // the notification never expires.
    EXPECT_EQ(n.expire_timeout, -1);
    EXPECT_EQ(n.body, "");
}

TEST_F(LibnotifyToasts, user_actions_reach_the_handlers) {
    struct Case {
        const char* what;
        std::optional<std::string> action;  // ActionInvoked key, then a close by the user
        // The numbers are the close reasons of the notification specification: 1 is expired, 2 is
        // dismissed by the user and 4 is undefined, which the handler receives as nullopt.
        std::optional<std::uint32_t> close_reason;
        std::vector<std::optional<std::string>> activations;
        std::vector<std::optional<ToastDismissal>> dismissals;
    };
    // In the first row "zub-1" is the second button, so the handler gets its argument "depois".
    // The close that follows must not add a dismissal, since the toast has already been answered.
    // A click on the body arrives as "open".
    const std::vector<Case> cases = {
        {"button press, then the daemon closes it", "zub-1", 2u, {"depois"}, {}},
        {"body click", "default", std::nullopt, {"open"}, {}},
        {"closed by the user", std::nullopt, 2u, {}, {ToastDismissal::user_canceled}},
        {"expired", std::nullopt, 1u, {}, {ToastDismissal::timed_out}},
        {"undefined reason", std::nullopt, 4u, {}, {std::nullopt}},
    };
    int k = 0;
    for (const auto& c : cases) {
        // Each case has its own Seen and its own tag, so a late signal cannot land in the next
        // case and no toast replaces the previous one.
        auto seen = std::make_shared<Seen>();
        auto n = show(
            toast_for(seen, "acao-" + std::to_string(k++), {{"agora", "Agora", false}, {"depois", "Depois", false}}));
        if (c.action) server_->invoke_action(n.id, *c.action);
        if (c.close_reason) server_->close(n.id, *c.close_reason);
        // The result is not checked here: after a timeout the comparisons below fail and name the
        // case.
        seen->wait_for_events(c.activations.size() + c.dismissals.size());
        // Give a stray dismissal after an activation the time to arrive.
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->activations, c.activations) << c.what;
        EXPECT_EQ(seen->dismissals, c.dismissals) << c.what;
    }
}

TEST_F(LibnotifyToasts, removal_closes_the_notification_of_that_tag_and_group) {
    auto seen = std::make_shared<Seen>();
    auto n = show(toast_for(seen, "remover"));
    auto closes = server_->closed().size();
    // Removing with a group that does not match succeeds without closing anything. It comes first
    // so that a wrong close would show up in the exact count below.
    ASSERT_TRUE(toasts_->remove(kAppId, "remover", "outro-grupo"));
    ASSERT_TRUE(toasts_->remove(kAppId, "remover", "zub"));
    ASSERT_TRUE(server_->wait_closed(closes + 1));
    EXPECT_EQ(server_->closed().back(), n.id);
    EXPECT_EQ(server_->closed().size(), closes + 1);
    ASSERT_TRUE(seen->wait_for_events(1));
    std::lock_guard lock(seen->mutex);
    // A close requested by the app still reaches the handler, as application_hidden, which tells
    // it apart from a dismissal by the user.
    EXPECT_EQ(seen->dismissals, (std::vector<std::optional<ToastDismissal>>{ToastDismissal::application_hidden}));
}

TEST_F(LibnotifyToasts, the_same_tag_and_group_replace_the_earlier_toast) {
    // Separate records show whose handlers run: after the replacement, a click on the second
    // notification must reach the second toast.
    auto first = std::make_shared<Seen>();
    auto second = std::make_shared<Seen>();
    auto a = show(toast_for(first, "repetido"));
    auto closes = server_->closed().size();
    auto b = show(toast_for(second, "repetido"));
    ASSERT_TRUE(server_->wait_closed(closes + 1));
    EXPECT_EQ(server_->closed().back(), a.id);
    server_->invoke_action(b.id, "default");
    ASSERT_TRUE(second->wait_for_events(1));
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(second->activations, (std::vector<std::optional<std::string>>{"open"}));
}

TEST_F(LibnotifyToasts, a_document_with_a_control_character_is_refused_before_the_bus) {
    auto seen = std::make_shared<Seen>();
    auto t = toast_for(seen, "controle");
    // The hex escape ends at "<", which is not a hex digit, so the document holds exactly one
    // control character, one that XML 1.0 does not allow.
    t.document = std::string("<toast>\x01</toast>");
    auto before = server_->notified().size();
    auto shown = toasts_->show(kAppId, std::move(t));
    ASSERT_FALSE(shown);
    // There is no event to wait for when nothing should happen, so a short pause gives a wrongly
    // sent notification time to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_->notified().size(), before);
}

// Follows one answer all the way: the commands register a category and show a notice, the service
// reports a press, and the app queues the answer, emits an event and brings up the window.
TEST_F(LibnotifyToasts, a_button_press_ends_in_the_answer_queue_of_the_app) {
    auto events = std::make_shared<RecordingEventSink>();
    App::Parts parts;
    parts.events = events;
    parts.toasts = platform::make_system_toasts();
    App app(std::move(parts));
    app.manage(std::make_shared<Fila>());
    notificacoes::remember_app_config(app);
    std::atomic<int> windows{0};
    set_main_window_shower(app, [&] { ++windows; });

    auto invoke = [&](std::string name, nlohmann::json args) {
        // Starting as a failure makes a command that never replies fail the caller's check. The
        // reply writes to this local by reference, so the commands used here must answer before
        // dispatch_command returns.
        Result<nlohmann::json> answer = fail("no answer");
        EXPECT_TRUE(dispatch_command(app, Call{std::move(name), std::move(args), "main",
                                               [&](Result<nlohmann::json> r) { answer = std::move(r); }}));
        return answer;
    };
    using nlohmann::json;
    ASSERT_TRUE(
        invoke("notifications_categories",
               {{"categorias",
                 json::array({{{"id", "convite"},
                               {"acoes", json::array({{{"id", "entrar"}, {"rotulo", "Entrar"}, {"primeiroPlano", true}},
                                                      {{"id", "ignorar"}, {"rotulo", "Ignorar"}}})}}})}}));
    auto before = server_->notified().size();
    ASSERT_TRUE(
        invoke("notifications_show", {{"aviso", {{"id", "call:1"}, {"titulo", "Reunião"}, {"categoria", "convite"}}}}));
    ASSERT_TRUE(server_->wait_notified(before + 1));
    auto n = server_->notified()[before];
    EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Abrir", "zub-0", "Entrar", "zub-1", "Ignorar"}));

    server_->invoke_action(n.id, "zub-0");
    // Polls for at most 500 times 10 ms, about five seconds, and the size check afterwards reports
    // a timeout.
    for (int i = 0; i < 500 && events->named("notification:response").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(events->named("notification:response").size(), 1u);
    // The pressed action "entrar" was registered with primeiroPlano set to true, and the window is
    // shown exactly once for it.
    EXPECT_EQ(windows.load(), 1);
    auto answers = invoke("notification_responses", json::object());
    ASSERT_TRUE(answers);
    // The queued answer carries the ids that the page gave, "call:1" and "entrar", not the
    // notification number or the "zub-0" key used on the bus.
    EXPECT_EQ(*answers, json::array({{{"id", "call:1"}, {"acao", "entrar"}}}));

    auto closes = server_->closed().size();
    ASSERT_TRUE(invoke("notifications_remove", {{"ids", json::array({"call:1"})}}));
    // Already answered: the daemon may still show it, so removal closes it.
    EXPECT_TRUE(server_->wait_closed(closes + 1));
}

// Gives no result for any command; it is here because a FrameworkCall needs a NativeCommands to
// refer to.
class NoNative final : public platform::NativeCommands {
public:
    std::optional<Result<nlohmann::json>> run(std::string_view, std::string_view, const nlohmann::json&) override {
        return std::nullopt;
    }
};

TEST_F(LibnotifyToasts, framework_notifications_reach_the_service_and_never_the_answer_queue) {
    using nlohmann::json;
    auto events = std::make_shared<RecordingEventSink>();
    App::Parts parts;
    parts.events = events;
    parts.toasts = platform::make_system_toasts();
    App app(std::move(parts));
    // The queue is managed although nothing should enter it, so the last check can show that it
    // stayed empty.
    app.manage(std::make_shared<Fila>());
    auto context = config::build_context(Settings::from_build(), config::EmbeddedFiles::compiled_in());
    platform::WindowEventBus bus;
    NoNative native;
    // Runs the handler directly and returns its result, without the reply callback that
    // dispatch_command takes.
    auto call = [&](std::string name, json args) {
        platform::FrameworkCall c{app, context, bus, native, "main", name, std::move(args)};
        return platform::find_framework_command(name)->sync(c);
    };
    EXPECT_EQ(call("plugin:notification|is_permission_granted", json::object()), Result<json>(json(true)));
    ASSERT_TRUE(call("plugin:notification|register_action_types",
                     {{"types", {{{"id", "t"}, {"actions", {{{"id", "ok"}, {"title", "OK"}}}}}}}}));
    auto before = server_->notified().size();
    // The actionTypeId "t" refers to the type registered just above, so registration has to come
    // first. Its only action, "ok", becomes the button with key "zub-0".
    ASSERT_TRUE(call("plugin:notification|notify",
                     {{"options", {{"id", 5}, {"title", "Olá"}, {"body", "mundo"}, {"actionTypeId", "t"}}}}));
    ASSERT_TRUE(server_->wait_notified(before + 1));
    auto n = server_->notified()[before];
    EXPECT_EQ(n.summary, "Olá");
    EXPECT_EQ(n.body, "mundo");
    server_->invoke_action(n.id, "zub-0");
    for (int i = 0; i < 500 && events->named("notification:action").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(events->named("notification:action").size(), 1u);
    // Comparing parsed JSON makes the order of the keys irrelevant, while the id must still be the
    // number 5 rather than text.
    EXPECT_EQ(json::parse(events->named("notification:action")[0].payload), (json{{"id", 5}, {"action", "ok"}}));
    EXPECT_TRUE(events->named("notification:response").empty());
    EXPECT_TRUE(app.state<Fila>()->respostas.lock()->empty());
}

}  // namespace
}  // namespace zub
