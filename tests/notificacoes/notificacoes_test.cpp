// The notification commands end to end through the fake toast platform: argument reading, tags
// and groups, the handlers, the answer queue and its filters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/dispatcher.hpp"
#include "context/main_window.hpp"
#include "lib/log.hpp"
#include "notificacoes/notificacoes.hpp"
#include "notificacoes/toasts.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;
using platform::ToastDismissal;

// Exercises the notification commands against a fake toast platform, from the arguments of a call
// to the answers a user's action leaves behind. categories() registers button sets, show() raises
// a toast that may name one of them, and the fake then plays the user by clicking, pressing or
// dismissing it. Those handlers, or queue() directly, put answers in a queue and emit an event,
// and responses() takes the answers out again. The app's state is shared by these steps, so
// categories must be registered before the toast that uses them, and a responses() call changes
// what the next one sees.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        // A counter stands in for the real window, so a test can tell whether an action would have
        // brought it up.
        set_main_window_shower(t.app(), [this] { ++windows_shown; });
    }

    void show(json aviso) {
        auto r = t.invoke("notifications_show", {{"aviso", std::move(aviso)}});
        // A failed ASSERT in a void helper leaves just the helper; the calling test goes on, so
        // its later checks may fail as a consequence.
        ASSERT_TRUE(r) << r.error().code;
        EXPECT_EQ(*r, json(nullptr));
    }

    void categories(json categorias) {
        auto r = t.invoke("notifications_categories", {{"categorias", std::move(categorias)}});
        ASSERT_TRUE(r) << r.error().code;
        EXPECT_EQ(*r, json(nullptr));
    }

    // Reading is destructive: answers handed out here leave the queue. The check on the result is
    // an EXPECT because ASSERT cannot be used in a function that returns a value, and the null
    // returned on failure does not equal the arrays the tests compare with.
    json responses(json args = json::object()) {
        auto r = t.invoke("notification_responses", std::move(args));
        EXPECT_TRUE(r) << (r ? "" : r.error().code);
        return r ? *r : json();
    }

    // Goes straight to the response handler without showing a toast, which lets the filter tests
    // pick ids and actions freely.
    void queue(std::initializer_list<std::pair<std::string, std::string>> answers) {
        for (const auto& [id, acao] : answers) notificacoes::on_toast_response(t.app(), {id, acao});
    }

    static json answer(const std::string& id, const std::string& acao) { return {{"id", id}, {"acao", acao}}; }

    test::TestApp t;
    // Atomic because the shower may run from a toast handler on another thread, as in the test
    // that clicks from eight threads.
    std::atomic<int> windows_shown{0};
};

// ---- arguments ----

TEST_F(Notifications, records_that_do_not_read_fail_with_the_bridge_text_and_show_nothing) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const std::string show_prefix = "invalid args `aviso` for command `notifications_show`: ";
    const std::string cat_prefix = "invalid args `categorias` for command `notifications_categories`: ";
    // The cases separate a key that is absent from one that is null: a record without som is
    // accepted elsewhere, but som given as null is refused as not a boolean. For records given as
    // arrays both directions are covered: one element is too short for the 7 of Aviso, and eight
    // is refused as too long.
    const std::vector<Case> cases = {
        {"notifications_show", json::object(),
         show_prefix.substr(0, show_prefix.size() - 2) + ": command notifications_show missing required key aviso"},
        {"notifications_show", {{"aviso", {{"id", "a"}}}}, show_prefix + "missing field `titulo`"},
        {"notifications_show", {{"aviso", {{"titulo", "T"}}}}, show_prefix + "missing field `id`"},
        {"notifications_show",
         {{"aviso", {{"id", "a"}, {"titulo", "T"}, {"som", nullptr}}}},
         show_prefix + "invalid type: null, expected a boolean"},
        {"notifications_show",
         {{"aviso", {{"id", "a"}, {"titulo", "T"}, {"som", "false"}}}},
         show_prefix + "invalid type: string \"false\", expected a boolean"},
        {"notifications_show",
         {{"aviso", {{"id", 7}, {"titulo", "T"}}}},
         show_prefix + "invalid type: integer `7`, expected a string"},
        {"notifications_show",
         {{"aviso", {{"id", "a"}, {"titulo", "T"}, {"corpo", 1.5}}}},
         show_prefix + "invalid type: floating point `1.5`, expected a string"},
        {"notifications_show", {{"aviso", "a"}}, show_prefix + "invalid type: string \"a\", expected struct Aviso"},
        {"notifications_show",
         {{"aviso", json::array({"a"})}},
         show_prefix + "invalid length 1, expected struct Aviso with 7 elements"},
        {"notifications_show",
         {{"aviso", json::array({"a", "T", nullptr, nullptr, nullptr, nullptr, true, 1})}},
         show_prefix + "invalid length 8, expected fewer elements in array"},
        {"notifications_show",
         {{"aviso", json::array({"a", "T", nullptr, nullptr, nullptr, nullptr, nullptr})}},
         show_prefix + "invalid type: null, expected a boolean"},
        {"notifications_categories", json::object(),
         cat_prefix.substr(0, cat_prefix.size() - 2) +
             ": command notifications_categories missing required key categorias"},
        {"notifications_categories",
         {{"categorias", {{"id", "c"}, {"acoes", json::array()}}}},
         cat_prefix + "invalid type: map, expected a sequence"},
        {"notifications_categories",
         {{"categorias", json::array({json::array({"c"})})}},
         cat_prefix + "invalid length 1, expected struct Categoria with 2 elements"},
        {"notifications_categories",
         {{"categorias", json::array({{{"id", "c"}}})}},
         cat_prefix + "missing field `acoes`"},
        {"notifications_categories",
         {{"categorias", json::array({{{"id", "c"}, {"acoes", json::array({json::array({"b"})})}}})}},
         cat_prefix + "invalid length 1, expected struct Acao with 4 elements"},
        {"notifications_categories",
         {{"categorias",
           json::array({{{"id", "c"}, {"acoes", json::array({json::array({"b", "B", false, false, 1})})}}})}},
         cat_prefix + "invalid length 5, expected fewer elements in array"},
        {"notifications_categories",
         {{"categorias",
           json::array(
               {{{"id", "c"}, {"acoes", json::array({{{"id", "b"}, {"rotulo", "B"}, {"primeiroPlano", nullptr}}})}}})}},
         cat_prefix + "invalid type: null, expected a boolean"},
        {"notifications_remove", json::object(),
         "invalid args `ids` for command `notifications_remove`: command notifications_remove missing required key "
         "ids"},
        {"notifications_remove",
         {{"ids", "a"}},
         "invalid args `ids` for command `notifications_remove`: invalid type: string \"a\", expected a sequence"},
        {"notification_responses",
         {{"so", 1}},
         "invalid args `so` for command `notification_responses`: invalid type: integer `1`, expected a string"},
        {"notification_responses",
         {{"exceto", true}},
         "invalid args `exceto` for command `notification_responses`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = t.invoke(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error().code, c.error) << c.args.dump();
    }
    // Checked once after the loop, so it covers the whole table: a record that fails to read must
    // stop the command before it reaches the platform.
    EXPECT_TRUE(t.toasts().shown().empty());
    EXPECT_TRUE(t.toasts().removed().empty());
}

TEST_F(Notifications, a_key_given_twice_in_a_record_fails_the_call) {
    // Starts as a failure with its own text, so a callback that never ran would show up as a wrong
    // error code below rather than as a pass.
    Result<json> answer = fail("no answer");
    // Sent as raw text because a json object cannot hold the same key twice; built through
    // invoke(), the second id would be lost before the reader saw it.
    ASSERT_TRUE(dispatch_command_text(t.app(), "notifications_show", R"({"aviso":{"id":"a","titulo":"T","id":"b"}})",
                                      "main", [&](Result<json> r) { answer = std::move(r); }));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid args `aviso` for command `notifications_show`: duplicate field `id`");
    EXPECT_TRUE(t.toasts().shown().empty());
}

// A record given as an array holds every position, in key order: a null optional text reads as
// absent, and leaving trailing positions out is refused like any other short array.
TEST_F(Notifications, records_read_from_arrays_need_every_position) {
    // The fourth position of an action is what makes its button destructive: "n" passes true there
    // and is checked below.
    categories(json::array({json::array(
        {"c", json::array({json::array({"s", "Sim", false, false}), json::array({"n", "Não", false, true})})})}));
    // The four nulls leave out both middle texts, the group and the category, so the toast falls
    // back to the group "zub" and has no buttons. The last position is the sound, and true means
    // not silent.
    show(json::array({"a", "T", nullptr, nullptr, nullptr, nullptr, true}));
    auto first = t.toasts().last().toast;
    EXPECT_EQ(first.group, "zub");
    EXPECT_FALSE(first.silent);
    EXPECT_TRUE(first.buttons.empty());

    // The same positions filled in: "g" becomes the group, "c" picks the category registered
    // above, and false in the last place makes the toast silent. Title, "S" and "C" become its
    // lines in that order.
    show(json::array({"b", "T", "S", "C", "g", "c", false}));
    auto second = t.toasts().last().toast;
    EXPECT_EQ(second.group, "g");
    EXPECT_TRUE(second.silent);
    ASSERT_EQ(second.buttons.size(), 2u);
    EXPECT_EQ(second.buttons[1].id, "n");
    EXPECT_TRUE(second.buttons[1].destructive);
    EXPECT_EQ(second.lines, (std::vector<std::string>{"T", "S", "C"}));

    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const std::string show_prefix = "invalid args `aviso` for command `notifications_show`: ";
    const std::string cat_prefix = "invalid args `categorias` for command `notifications_categories`: ";
    const std::vector<Case> short_arrays = {
        {"notifications_show",
         {{"aviso", json::array({"a", "T"})}},
         show_prefix + "invalid length 2, expected struct Aviso with 7 elements"},
        {"notifications_show",
         {{"aviso", json::array({"a", "T", "S", "C", "g", "c"})}},
         show_prefix + "invalid length 6, expected struct Aviso with 7 elements"},
        {"notifications_categories",
         {{"categorias", json::array({json::array({"c", json::array({json::array({"s", "Sim"})})})})}},
         cat_prefix + "invalid length 2, expected struct Acao with 4 elements"},
    };
    // The two good toasts above are already counted, so the refused arrays are checked by the
    // total staying the same and not by an empty list.
    const auto shown = t.toasts().shown().size();
    for (const auto& c : short_arrays) {
        auto r = t.invoke(c.command, c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().code, c.error) << c.args.dump();
    }
    EXPECT_EQ(t.toasts().shown().size(), shown);
}

// Tolerance applies to named keys; an extra position in an array is refused in the argument table
// above.
TEST_F(Notifications, unknown_keys_are_skipped) {
    show({{"id", "a"}, {"titulo", "T"}, {"prioridade", 3}});
    EXPECT_EQ(t.toasts().shown().size(), 1u);
}

// ---- tags, groups and removal ----

TEST_F(Notifications, tag_and_group_follow_the_key_rule_and_removal_reaches_the_same_toast) {
    // The lengths sit on either side of the limit: the 65-character id is replaced by a
    // 16-character key, while the 64-character group is used as it stands.
    const std::string long_id(65, 'i');
    const std::string group64(64, 'g');
    show({{"id", long_id}, {"titulo", "T"}, {"grupo", group64}});
    auto toast = t.toasts().last();
    EXPECT_EQ(toast.app_id, "com.orvaneit.zub.desktop");
    EXPECT_EQ(toast.toast.tag, notificacoes::toast_key(long_id));
    EXPECT_EQ(toast.toast.tag.size(), 16u);
    EXPECT_EQ(toast.toast.group, group64);

    // Removal is given the caller's id, not the tag. It has to derive the same key again and find
    // the group remembered when the toast was shown, or the platform would be asked about a
    // different toast.
    ASSERT_TRUE(t.invoke("notifications_remove", {{"ids", json::array({long_id})}}));
    auto removed = t.toasts().removed();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].app_id, "com.orvaneit.zub.desktop");
    EXPECT_EQ(removed[0].tag, toast.toast.tag);
    EXPECT_EQ(removed[0].group, group64);
}

TEST_F(Notifications, groups_empty_long_replaced_and_unknown) {
    // An empty group is a value of its own and stays empty; the fallback to "zub" is for a group
    // that was not given.
    show({{"id", "vazio"}, {"titulo", "T"}, {"grupo", ""}});
    EXPECT_EQ(t.toasts().last().toast.group, "");
    show({{"id", "longo"}, {"titulo", "T"}, {"grupo", std::string(65, 'g')}});
    EXPECT_EQ(t.toasts().last().toast.group, notificacoes::toast_key(std::string(65, 'g')));
    show({{"id", "dois"}, {"titulo", "T"}, {"grupo", "primeiro"}});
    // Showing the same id again under another group overwrites the remembered one, so the removal
    // below must use "segundo".
    show({{"id", "dois"}, {"titulo", "T"}, {"grupo", "segundo"}});

    // Removals go out in the order of the ids. An id that was never shown is still passed to the
    // platform, with "zub" as its group, because nothing was remembered for it.
    auto r = t.invoke("notifications_remove", {{"ids", json::array({"vazio", "longo", "dois", "nunca-mostrado"})}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(nullptr));
    auto removed = t.toasts().removed();
    ASSERT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed[0].group, "");
    EXPECT_EQ(removed[1].group, notificacoes::toast_key(std::string(65, 'g')));
    EXPECT_EQ(removed[2].group, "segundo");
    EXPECT_EQ(removed[3].tag, "nunca-mostrado");
    EXPECT_EQ(removed[3].group, "zub");
}

TEST_F(Notifications, a_refused_removal_is_ignored_and_the_next_id_follows) {
    t.toasts().fail_remove_with("recusado");
    log::Capture capture;
    auto r = t.invoke("notifications_remove", {{"ids", json::array({"a", "b"})}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(nullptr));
    // A refused removal is silent as well as harmless to the answer: the command returns null and
    // the captured log does not mention this module.
    EXPECT_EQ(capture.text().find("notificacoes"), std::string::npos) << capture.text();
}

TEST_F(Notifications, a_poisoned_group_map_skips_the_record_and_removal_uses_zub) {
    show({{"id", "a"}, {"titulo", "T"}, {"grupo", "antes"}});
    // The guard is a temporary that is released at the end of the statement, so the next show()
    // can take the lock and find it poisoned. That toast still carries its own group "depois";
    // what is lost is the memory of it, and removal uses neither "antes" nor "depois".
    notificacoes::native_toasts(t.app()).toast_groups.lock().poison();
    show({{"id", "a"}, {"titulo", "T"}, {"grupo", "depois"}});
    EXPECT_EQ(t.toasts().last().toast.group, "depois");
    ASSERT_TRUE(t.invoke("notifications_remove", {{"ids", json::array({"a"})}}));
    EXPECT_EQ(t.toasts().removed().at(0).group, "zub");
}

// ---- categories ----

TEST_F(Notifications, later_categories_replace_earlier_ones_of_the_same_id_and_others_stay) {
    // Both entries of one call share the id "c", so the later one must win within a single list
    // too. The second call registers a different id and must not clear "c".
    categories(json::array({{{"id", "c"}, {"acoes", json::array({{{"id", "velho"}, {"rotulo", "V"}}})}},
                            {{"id", "c"}, {"acoes", json::array({{{"id", "novo"}, {"rotulo", "N"}}})}}}));
    categories(json::array({{{"id", "outra"}, {"acoes", json::array()}}}));
    show({{"id", "a"}, {"titulo", "T"}, {"categoria", "c"}});
    auto toast = t.toasts().last().toast;
    ASSERT_EQ(toast.buttons.size(), 1u);
    EXPECT_EQ(toast.buttons[0].id, "novo");
}

// A category that is registered but has no actions is treated like no category: the document gets
// neither the reminder scenario nor an actions element.
TEST_F(Notifications, a_category_without_buttons_gives_a_plain_toast) {
    categories(json::array({{{"id", "vazia"}, {"acoes", json::array()}}}));
    show({{"id", "a"}, {"titulo", "T"}, {"categoria", "vazia"}});
    EXPECT_EQ(t.toasts().last().toast.document.find("reminder"), std::string::npos);
    EXPECT_EQ(t.toasts().last().toast.document.find("<actions>"), std::string::npos);
}

TEST_F(Notifications, a_poisoned_category_registry_shows_the_toast_without_buttons) {
    categories(json::array({{{"id", "c"}, {"acoes", json::array({{{"id", "s"}, {"rotulo", "S"}}})}}}));
    // From here on the registry cannot be used in either direction. Registering "d" still answers
    // null, which the helper checks, and looking up "c" yields no buttons although it was stored
    // before the poisoning.
    notificacoes::native_toasts(t.app()).toast_categories.lock().poison();
    categories(json::array({{{"id", "d"}, {"acoes", json::array({{{"id", "s"}, {"rotulo", "S"}}})}}}));
    show({{"id", "a"}, {"titulo", "T"}, {"categoria", "c"}});
    auto toast = t.toasts().last().toast;
    EXPECT_TRUE(toast.buttons.empty());
    EXPECT_EQ(toast.document.find("reminder"), std::string::npos);
}

// ---- slots and platform failures ----

TEST(NotificationSlots, before_start_up_fills_them_nothing_is_shown_or_removed) {
    // With the states left unregistered the slots for the app id and handle are empty. The
    // commands then answer without an error, and notifications_native reports false so that the
    // caller can tell.
    test::TestApp t({.register_states = false});
    EXPECT_EQ(*t.invoke("notifications_native"), json(false));
    EXPECT_EQ(*t.invoke("notifications_show", {{"aviso", {{"id", "a"}, {"titulo", "T"}}}}), json(nullptr));
    EXPECT_EQ(*t.invoke("notifications_remove", {{"ids", json::array({"a"})}}), json(nullptr));
    EXPECT_TRUE(t.toasts().shown().empty());
    EXPECT_TRUE(t.toasts().removed().empty());
    // Nothing queued, and no queue registered: an empty list.
    EXPECT_EQ(*t.invoke("notification_responses"), json::array());

    // Filling the slots is enough to turn native toasts on; the same app answers true from here.
    notificacoes::remember_app_config(t.app());
    EXPECT_EQ(*t.invoke("notifications_native"), json(true));
}

TEST_F(Notifications, slots_are_set_once) {
    auto& avisos = notificacoes::native_toasts(t.app());
    // set() returns false because start-up has already filled the slot. The repeated
    // remember_app_config below must leave both the id and the handle as they were.
    EXPECT_FALSE(avisos.toast_app_id.set("outro"));
    notificacoes::remember_app_config(t.app());
    EXPECT_EQ(*avisos.toast_app_id.get(), "com.orvaneit.zub.desktop");
    EXPECT_EQ(*avisos.toast_app_handle.get(), &t.app());
    EXPECT_EQ(*t.invoke("notifications_native", {{"ignorado", 1}}), json(true));
}

TEST_F(Notifications, a_platform_refusal_is_logged_and_the_command_still_answers_null) {
    log::Capture capture;
    // The text given here is expected unchanged in the error field of the warning, while the
    // caller of the command sees plain null.
    t.toasts().fail_show_with("Element not found");
    show({{"id", "a"}, {"titulo", "T"}, {"grupo", "g"}});
    auto records = capture.records();
    auto it = std::find_if(records.begin(), records.end(),
                           [](const log::Record& r) { return r.message == "o aviso nativo do Windows não saiu"; });
    ASSERT_NE(it, records.end()) << capture.text();
    EXPECT_EQ(it->level, log::Level::warn);
    EXPECT_EQ(it->target, "zub_desktop_lib::notificacoes::win");
    EXPECT_EQ(it->fields, (std::vector<std::pair<std::string, std::string>>{{"error", "Element not found"}}));
    // The group recorded before the refusal stays.
    ASSERT_TRUE(t.invoke("notifications_remove", {{"ids", json::array({"a"})}}));
    EXPECT_EQ(t.toasts().removed().at(0).group, "g");
}

TEST_F(Notifications, a_control_character_makes_the_document_refused_not_a_crash) {
    log::Capture capture;
    // The length 5 is the four letters plus the bell character, which XML 1.0 does not allow. The
    // document is refused before the fake records a toast, and the same warning is logged as for a
    // platform refusal.
    show({{"id", "a"}, {"titulo", std::string("sino\x07", 5)}});
    EXPECT_TRUE(t.toasts().shown().empty());
    EXPECT_NE(capture.text().find("o aviso nativo do Windows não saiu"), std::string::npos);
}

TEST_F(Notifications, the_request_is_logged_with_its_category) {
    log::Capture capture;
    // No category "convite" has been registered; the log records the name that was asked for,
    // whether or not it is known.
    show({{"id", "a"}, {"titulo", "T"}, {"categoria", "convite"}});
    auto records = capture.records();
    auto it = std::find_if(records.begin(), records.end(),
                           [](const log::Record& r) { return r.message == "aviso nativo pedido"; });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, log::Level::debug);
    EXPECT_EQ(it->target, "zub_desktop_lib::notificacoes");
    EXPECT_EQ(it->fields.at(0), (std::pair<std::string, std::string>{"categoria", "convite"}));
}

// ---- handlers through the fake platform ----

TEST_F(Notifications, user_actions_become_answers_and_bring_the_window_up_when_they_should) {
    // Six actions are registered so that "sexto" lies beyond the fifth button. It cannot be
    // pressed, so its case activates the toast with that id directly and still expects the
    // foreground flag to be honoured.
    json acoes = json::array({
        {{"id", "ver"}, {"rotulo", "Ver"}, {"primeiroPlano", true}},
        {{"id", "depois"}, {"rotulo", "Depois"}},
        {{"id", "open"}, {"rotulo", "Abrir"}},
        {{"id", "b4"}, {"rotulo", "4"}},
        {{"id", "b5"}, {"rotulo", "5"}},
        {{"id", "sexto"}, {"rotulo", "6"}, {"primeiroPlano", true}},
    });
    categories(json::array({{{"id", "c"}, {"acoes", acoes}}}));
    struct Case {
        const char* what;
        std::function<void(platform::FakeToasts&, std::size_t)> act;
        std::optional<std::string> acao;  // none: no answer
        bool window;
    };
    // The window comes up for a foreground action and for the id "open", even though that button
    // does not set primeiroPlano. Missing or empty arguments count as a click on the body, which
    // is also "open". Among the dismissals, the user closing the toast gives an answer; a
    // time-out, hiding by the application or an unreadable reason leaves nothing in the queue.
    const std::vector<Case> cases = {
        {"click on the body", [](auto& f, auto i) { f.click_body(i); }, "open", true},
        {"foreground button", [](auto& f, auto i) { f.press(i, "ver"); }, "ver", true},
        {"background button", [](auto& f, auto i) { f.press(i, "depois"); }, "depois", false},
        {"button whose id is open", [](auto& f, auto i) { f.press(i, "open"); }, "open", true},
        {"foreground id beyond the fifth button", [](auto& f, auto i) { f.activate(i, "sexto"); }, "sexto", true},
        {"unreadable arguments", [](auto& f, auto i) { f.activate(i, std::nullopt); }, "open", true},
        {"empty arguments", [](auto& f, auto i) { f.activate(i, ""); }, "open", true},
        {"closed by the user", [](auto& f, auto i) { f.dismiss(i, ToastDismissal::user_canceled); }, "dismiss", false},
        {"timed out", [](auto& f, auto i) { f.dismiss(i, ToastDismissal::timed_out); }, std::nullopt, false},
        {"hidden by the application", [](auto& f, auto i) { f.dismiss(i, ToastDismissal::application_hidden); },
         std::nullopt, false},
        {"unreadable reason", [](auto& f, auto i) { f.dismiss(i, std::nullopt); }, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "aviso-" + std::to_string(n++);
        show({{"id", id}, {"titulo", "T"}, {"categoria", "c"}});
        // Events and the window counter are reset after show(), so the counts below belong to this
        // case's action alone.
        t.events().clear();
        windows_shown = 0;
        // Toasts from earlier cases stay in the fake's list, so the action is aimed at the last
        // index.
        c.act(t.toasts(), t.toasts().shown().size() - 1);
        EXPECT_EQ(windows_shown.load(), c.window ? 1 : 0) << c.what;
        EXPECT_EQ(t.events().named("notification:response").size(), c.acao ? 1u : 0u) << c.what;
        json expected = json::array();
        if (c.acao) expected.push_back(answer(id, *c.acao));
        // Comparing also empties the queue, which lets the next case expect just its own answer.
        EXPECT_EQ(responses(), expected) << c.what;
    }
}

TEST_F(Notifications, answers_carry_the_id_as_received_not_the_tag) {
    // At 83 characters the id is too long to serve as a tag, and its <&> has a special meaning in
    // XML. Both would show if the answer were rebuilt from the tag or from escaped text.
    const std::string long_id = std::string(80, 'z') + "<&>";
    show({{"id", long_id}, {"titulo", "T"}});
    t.toasts().click_body(0);
    EXPECT_EQ(responses(), json::array({answer(long_id, "open")}));
}

TEST_F(Notifications, the_event_carries_null_and_the_answer_is_logged) {
    log::Capture capture;
    show({{"id", "a"}, {"titulo", "T"}});
    t.toasts().click_body(0);
    auto events = t.events().named("notification:response");
    ASSERT_EQ(events.size(), 1u);
    // The event is just a signal with no data in it; the answer itself has to be fetched through
    // notification_responses. It also names no window as its target.
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_FALSE(events[0].window);
    auto records = capture.records();
    auto it = std::find_if(records.begin(), records.end(),
                           [](const log::Record& r) { return r.message == "resposta de notificação"; });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, log::Level::info);
    EXPECT_EQ(it->fields.at(0), (std::pair<std::string, std::string>{"acao", "open"}));
}

TEST_F(Notifications, handlers_on_other_threads_all_reach_the_queue) {
    show({{"id", "a"}, {"titulo", "T"}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this] {
            for (int k = 0; k < 50; ++k) t.toasts().click_body(0);
        });
    for (auto& th : threads) th.join();
    // Eight threads with 50 clicks each make 400. A lost or doubled answer would change the count,
    // and repeated clicks on the same toast are not merged.
    EXPECT_EQ(responses().size(), 400u);
    EXPECT_EQ(t.events().named("notification:response").size(), 400u);
}

// ---- the answer queue ----

TEST_F(Notifications, responses_are_handed_out_by_prefix_and_the_rest_stay_in_order) {
    struct Case {
        const char* what;
        json args;
        std::vector<std::string> handed_out;  // ids, in order
        std::vector<std::string> staying;
    };
    // An answer is handed out when its id starts with so and does not start with exceto. With so
    // "c" and exceto "call", "Call:3" fails the first test, "call:1" and "call:2" fail the second,
    // and "chat:1" is left. An empty prefix matches every id, so an empty so lets everything out
    // and an empty exceto holds everything back.
    const std::vector<Case> cases = {
        {"no filter hands out everything", json::object(), {"call:1", "chat:1", "call:2", "Call:3"}, {}},
        {"so keeps the others", {{"so", "call:"}}, {"call:1", "call:2"}, {"chat:1", "Call:3"}},
        {"so is case-sensitive", {{"so", "Call"}}, {"Call:3"}, {"call:1", "chat:1", "call:2"}},
        {"exceto hands out the others", {{"exceto", "call:"}}, {"chat:1", "Call:3"}, {"call:1", "call:2"}},
        {"so and exceto together", {{"so", "c"}, {"exceto", "call"}}, {"chat:1"}, {"call:1", "call:2", "Call:3"}},
        {"empty exceto hands out nothing", {{"exceto", ""}}, {}, {"call:1", "chat:1", "call:2", "Call:3"}},
        {"empty so hands out everything", {{"so", ""}}, {"call:1", "chat:1", "call:2", "Call:3"}, {}},
        {"null filters count as absent",
         {{"so", nullptr}, {"exceto", nullptr}},
         {"call:1", "chat:1", "call:2", "Call:3"},
         {}},
    };
    for (const auto& c : cases) {
        queue({{"call:1", "open"}, {"chat:1", "dismiss"}, {"call:2", "aceitar"}, {"Call:3", "open"}});
        auto out = responses(c.args);
        std::vector<std::string> ids;
        for (const auto& a : out) ids.push_back(a.at("id").get<std::string>());
        EXPECT_EQ(ids, c.handed_out) << c.what;
        // The unfiltered second call shows what the filter left behind and in which order, and it
        // clears the queue for the next case.
        auto rest = responses();
        std::vector<std::string> rest_ids;
        for (const auto& a : rest) rest_ids.push_back(a.at("id").get<std::string>());
        EXPECT_EQ(rest_ids, c.staying) << c.what;
    }
}

TEST_F(Notifications, a_second_call_sees_only_new_answers) {
    queue({{"a", "open"}});
    EXPECT_EQ(responses(), json::array({answer("a", "open")}));
    EXPECT_EQ(responses(), json::array());
    queue({{"b", "dismiss"}});
    EXPECT_EQ(responses(), json::array({answer("b", "dismiss")}));
}

TEST_F(Notifications, a_poisoned_queue_answers_empty_and_drops_new_answers_but_still_emits) {
    queue({{"a", "open"}});
    // After this a read answers with an empty list instead of an error, and a new answer is
    // dropped while its event is still emitted.
    t.app().state<Fila>()->respostas.lock().poison();
    EXPECT_EQ(responses(), json::array());
    t.events().clear();
    queue({{"b", "open"}});
    EXPECT_EQ(t.events().named("notification:response").size(), 1u);
    // The guard still gives access to the poisoned content. Finding just "a" shows that the read
    // did not drain the queue and that "b" was not added.
    auto respostas = t.app().state<Fila>()->respostas.lock();
    ASSERT_EQ(respostas->size(), 1u);
    EXPECT_EQ(respostas->at(0).id, "a");
}

}  // namespace
}  // namespace zub
