/*
 * Drives commands through the dispatcher and checks which text comes back, on which thread and how
 * often. A test either names a command through invoke, dispatch_command or dispatch_command_text,
 * or hands an entry it built itself to run_command, which needs no table lookup. Slow bodies park
 * on one process-wide Gate, closed before and opened after each test of the fixture, so a test
 * decides when asynchronous work may finish. Replies come back through callbacks that fill an
 * Answers, a promise or a local variable. Waits for asynchronous replies carry a time limit, so a
 * lost reply fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// A gate that slow test bodies wait on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};

    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        // After 20 seconds the wait gives up and its result is ignored, so a body whose gate stays
        // shut still returns instead of holding its thread for good.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    // Leaves the gate open: later waiters pass straight through until SetUp closes it again. A
    // second call changes nothing, which lets TearDown release after a test that already did.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};
// Bodies are passed as plain functions and cannot capture an object of the test, so they reach the
// shared gate through this function.
Gate& gate() {
    static Gate g;
    return g;
}

Result<json> slow_blocking_body(const Args&) {
    gate().wait();
    return json("slow done");
}

// Takes Args by value because a coroutine copies its parameters into its frame; a reference could
// dangle once the body is suspended. It polls the gate with a timer instead of calling Gate::wait,
// which would block the executor's thread and every coroutine waiting for it.
boost::asio::awaitable<Result<json>> slow_task_body(Args) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        {
            // The inner block drops the lock before the co_await. Held across the suspension, it
            // would keep release() out and might be unlocked on a different thread, which
            // std::mutex forbids.
            std::lock_guard lock(gate().mutex);
            if (gate().open) break;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return json("task done");
}

// The order of the reads is what the tests check: the state first, then meetingId, aceita and
// projectId. ZUB_TRY returns the first error at once, so with meetingId 7 and aceita "x" only
// meetingId is reported.
Result<json> counting_body(const Args& args) {
    gate().runs++;
    auto store = ZUB_TRY(args.state<Store>());
    (void)store;
    auto meeting = ZUB_TRY(args.required<std::string>("meetingId"));
    auto aceita = ZUB_TRY(args.required<bool>("aceita"));
    // A missing projectId and an explicit null are both accepted and leave the optional empty,
    // which the answer shows as null. A value of another type, such as 3.5, is still an error.
    auto project = ZUB_TRY(args.optional<std::string>("projectId"));
    return json{{"meetingId", meeting}, {"aceita", aceita}, {"projectId", project ? json(*project) : json(nullptr)}};
}

Result<json> throwing_body(const Args&) {
    throw std::runtime_error("boom");
}

boost::asio::awaitable<Result<json>> throwing_task(Args) {
    throw std::runtime_error("boom");
    // Never reached, but its presence makes the function a coroutine. Without it the exception
    // would leave the call itself instead of surfacing when the awaitable is run.
    co_return json(nullptr);
}

// Answers of one call, with the thread that answered.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<std::string, Result<json>>> got;
    std::condition_variable cv;

    // The callback keeps a pointer to this object and a copy of the tag, so the Answers must
    // outlive every call it was handed to. It locks because replies may come from several threads.
    Reply reply(std::string tag) {
        return [this, tag](Result<json> r) {
            std::lock_guard lock(mutex);
            got.emplace_back(tag, std::move(r));
            cv.notify_all();
        };
    }
    // Returns false if fewer than n answers came within 20 seconds. Extra answers also satisfy it,
    // so a test that cares about the exact number has to count them itself.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
    // Copies the tags in order of arrival under the lock, so the caller can compare them while
    // other replies still come in.
    std::vector<std::string> order() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [tag, r] : got) out.push_back(tag);
        return out;
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    // The gate outlives each test and TearDown leaves it open; without this reset the slow bodies
    // of the next test would finish at once.
    void SetUp() override {
        std::lock_guard lock(gate().mutex);
        gate().open = false;
        gate().runs = 0;
    }
    // A failed ASSERT leaves the test before its own release, so any body still waiting is let go
    // here.
    void TearDown() override { gate().release(); }
};

TEST_F(DispatcherTest, app_version_answers_the_version_whatever_the_arguments) {
    test::TestApp t;
    EXPECT_EQ(*t.invoke("app_version"), json("1.0.27"));
    EXPECT_EQ(*t.invoke("app_version", {{"x", 1}, {"url", nullptr}}), json("1.0.27"));
    EXPECT_EQ(*t.invoke("app_version", json::array({1, 2})), json("1.0.27"));
}

TEST_F(DispatcherTest, names_are_matched_exactly_and_no_body_runs_for_an_unknown_one) {
    test::TestApp t;
    // Near misses of real names: other case, stray spaces, one character short or long. The
    // explicit length 10 keeps the NUL after open_link; built from the bare literal, the string
    // would end before it and match the real command. The empty and the 100,000-byte name probe
    // the extremes of length.
    const std::vector<std::string> names = {
        "App_version",
        "app_version ",
        " app_version",
        "app_versio",
        "app_version_",
        "APP_VERSION",
        "Open_link",
        "open_link ",
        "open_lin",
        "app",
        std::string(30, 'a'),
        std::string("open_link\0", 10),
        "",
        std::string(100000, 'o'),
    };
    for (const std::string& name : names) {
        auto r = t.invoke(name, {{"url", "https://example.com"}});
        ASSERT_FALSE(r) << name;
        // The name is echoed whole, including the NUL byte and all 100,000 letters of the longest
        // one.
        EXPECT_EQ(r.error().code, "Command " + name + " not found");
    }
    // Each call carried a usable url, so an open_link matched too loosely would have left a trace
    // here.
    EXPECT_TRUE(t.launcher().opened().empty());
}

// At this level an unknown name yields only the return value false. The reply is never called, so
// telling the window is left to the caller.
TEST_F(DispatcherTest, unknown_name_is_dropped_without_answer) {
    test::TestApp t;
    bool answered = false;
    Call call{"nope_nope", json::object(), "main", [&](Result<json>) { answered = true; }};
    EXPECT_FALSE(dispatch_command(t.app(), std::move(call)));
    EXPECT_FALSE(answered);
    // The text repeats a key, which for a known command is answered with an error. Here the
    // unknown name outweighs it: false again, and no reply.
    EXPECT_FALSE(dispatch_command_text(t.app(), "nope_nope", R"({"a":1,"a":2})", "main",
                                       [&](Result<json>) { answered = true; }));
    EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, table_names_are_unique_snake_case_and_within_the_length_bounds) {
    std::set<std::string_view> seen;
    for (const auto& entry : all_commands()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
        // Adding a command with a shorter or longer name means moving these two bounds along with
        // the table.
        EXPECT_GE(entry.name.size(), kShortestCommand);
        EXPECT_LE(entry.name.size(), kLongestCommand);
        for (char c : entry.name)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
        // Compares addresses, not contents: the lookup must hand out the table's own element.
        EXPECT_EQ(find_command(entry.name), &entry);
        // Ties the mode to the kind of body. A task entry needs a coroutine and no plain function,
        // every other mode the reverse; the normal and the ordered variant of a pointer count
        // alike.
        bool has_task = entry.task != nullptr || entry.task_ordered != nullptr;
        bool has_plain = entry.plain != nullptr || entry.plain_ordered != nullptr;
        EXPECT_TRUE((entry.mode == Mode::task) == has_task) << entry.name;
        EXPECT_TRUE((entry.mode != Mode::task) == has_plain) << entry.name;
    }
}

TEST_F(DispatcherTest, the_shell_commands_are_synchronous) {
    for (std::string_view name : {"app_version", "open_link", "open_manual_download"}) {
        const CommandEntry* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, Mode::sync) << name;
    }
}

TEST_F(DispatcherTest, commands_whose_work_grows_with_stored_text_run_off_the_interface_thread) {
    // A meeting's title or notes can be megabytes: reading and weighing them must not freeze the
    // windows.
    for (std::string_view name : {"meeting_suggestion"}) {
        const CommandEntry* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        // Blocking and task are both acceptable, since either takes the work off the calling
        // thread.
        EXPECT_NE(entry->mode, Mode::sync) << name;
    }
}

TEST_F(DispatcherTest, a_sync_call_is_answered_on_the_calling_thread_while_slow_async_calls_still_run) {
    test::TestApp t;
    Answers answers;
    const auto caller = std::this_thread::get_id();
    std::thread::id sync_thread;
    std::promise<std::thread::id> slow_thread;

    // Both slow calls use entries built here and start before the sync one, so they are pending on
    // the closed gate when it is dispatched.
    run_command(t.app(), blocking_command("slow_blocking", &slow_blocking_body),
                Call{"slow_blocking", json::object(), "main", [&](Result<json> r) {
                         // Set before the answer is counted, so once wait_for(3) has succeeded the
                         // get() further down finds its value ready.
                         slow_thread.set_value(std::this_thread::get_id());
                         answers.reply("blocking")(std::move(r));
                     }});
    run_command(t.app(), task_command("slow_task", &slow_task_body),
                Call{"slow_task", json::object(), "main", answers.reply("task")});

    Call sync{"app_version", json::object(), "main", [&](Result<json> r) {
                  sync_thread = std::this_thread::get_id();
                  answers.reply("sync")(std::move(r));
              }};
    ASSERT_TRUE(dispatch_command(t.app(), std::move(sync)));
    // Answered before the dispatcher returned, on the caller's thread, while both slow ones wait.
    EXPECT_EQ(answers.order(), std::vector<std::string>{"sync"});
    EXPECT_EQ(sync_thread, caller);

    gate().release();
    ASSERT_TRUE(answers.wait_for(3));
    auto order = answers.order();
    EXPECT_EQ(order.front(), "sync");
    EXPECT_NE(slow_thread.get_future().get(), caller);
    std::lock_guard lock(answers.mutex);
    for (auto& [tag, r] : answers.got) ASSERT_TRUE(r) << tag;
}

TEST_F(DispatcherTest, an_async_call_returns_at_once_and_answers_exactly_once_later) {
    test::TestApp t;
    std::atomic<int> replies{0};
    std::promise<Result<json>> done;
    run_command(t.app(), blocking_command("slow_blocking", &slow_blocking_body),
                Call{"slow_blocking", json::object(), "main", [&](Result<json> r) {
                         // A second set_value on the same promise would throw. Counting first
                         // keeps an extra reply harmless here and lets the last check report it.
                         if (replies++ == 0) done.set_value(std::move(r));
                     }});
    // The gate is still closed. Had run_command waited for the body, it would have come back only
    // after the gate's own 20 seconds, with one reply already counted.
    EXPECT_EQ(replies.load(), 0);
    gate().release();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(*future.get(), json("slow done"));
    // Leaves a surplus reply some time to arrive before the count is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(replies.load(), 1);
}

// Runs one test entry through the dispatcher's second half and waits for the answer.
Result<json> run_entry(App& app, const CommandEntry& entry, json args) {
    // A sync entry fulfils the promise before run_command returns, the other modes do so later
    // from elsewhere; waiting on the future serves both.
    std::promise<Result<json>> promise;
    auto future = promise.get_future();
    run_command(app, entry, Call{std::string(entry.name), std::move(args), "main", [&](Result<json> r) {
                                     promise.set_value(std::move(r));
                                 }});
    // The timeout becomes an ordinary error, so the caller's check fails and shows test_timeout as
    // the code.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("test_timeout");
    return future.get();
}

TEST_F(DispatcherTest, bad_arguments_answer_the_bridge_texts_in_reading_order) {
    test::TestApp t;
    const CommandEntry feedback = sync_command("meeting_suggestion_feedback", &counting_body);
    const std::string prefix = "invalid args `";
    struct Case {
        json args;
        std::string error;  // empty: succeeds
    };
    // A missing key and a null are different errors for a required argument: without aceita the
    // text says missing, with null it says invalid type. Keys match exactly, so MeetingId and
    // meeting_id do not stand in for meetingId, and unknown keys such as extra are ignored. An
    // array in place of the object counts as having no keys, so its first error is the missing
    // meetingId.
    const std::vector<Case> cases = {
        {json{{"meetingId", "m1"}, {"aceita", true}}, ""},
        {json{{"meetingId", "m1"}, {"aceita", false}, {"projectId", nullptr}, {"extra", {1, 2}}}, ""},
        {json::object(),
         "invalid args `meetingId` for command `meeting_suggestion_feedback`: command meeting_suggestion_feedback "
         "missing required key meetingId"},
        {json{{"meetingId", "m1"}},
         "invalid args `aceita` for command `meeting_suggestion_feedback`: command meeting_suggestion_feedback missing "
         "required key aceita"},
        {json{{"meetingId", "m1"}, {"aceita", nullptr}},
         "invalid args `aceita` for command `meeting_suggestion_feedback`: invalid type: null, expected a boolean"},
        {json{{"meetingId", "m1"}, {"aceita", "true"}},
         "invalid args `aceita` for command `meeting_suggestion_feedback`: invalid type: string \"true\", expected a "
         "boolean"},
        {json{{"meetingId", "m1"}, {"aceita", 1}},
         "invalid args `aceita` for command `meeting_suggestion_feedback`: invalid type: integer `1`, expected a "
         "boolean"},
        // The first argument that cannot be read decides; later ones are not read.
        {json{{"meetingId", 7}, {"aceita", "x"}},
         "invalid args `meetingId` for command `meeting_suggestion_feedback`: invalid type: integer `7`, expected a "
         "string"},
        {json{{"meetingId", "m1"}, {"aceita", true}, {"projectId", 3.5}},
         "invalid args `projectId` for command `meeting_suggestion_feedback`: invalid type: floating point `3.5`, "
         "expected a string"},
        {json{{"MeetingId", "m1"}, {"meeting_id", "m1"}, {"aceita", true}},
         "invalid args `meetingId` for command `meeting_suggestion_feedback`: command meeting_suggestion_feedback "
         "missing required key meetingId"},
        {json::array({"m1", true}),
         "invalid args `meetingId` for command `meeting_suggestion_feedback`: command meeting_suggestion_feedback "
         "missing required key meetingId"},
    };
    for (const auto& c : cases) {
        auto r = run_entry(t.app(), feedback, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.args.dump() << " -> " << r.error().code;
        } else {
            ASSERT_FALSE(r) << c.args.dump();
            EXPECT_EQ(r.error().code, c.error) << c.args.dump();
        }
    }
}

TEST_F(DispatcherTest, a_huge_wrong_typed_argument_is_quoted_only_in_part) {
    test::TestApp t;
    const CommandEntry feedback = sync_command("meeting_suggestion_feedback", &counting_body);
    // 10 MB of two-byte letters: the cut must fall between characters.
    std::string huge;
    for (std::size_t i = 0; i < 5'000'000; ++i) huge += "\xc3\xa9";
    // Puts the huge text in the second argument read, then in the first, and ends with a small
    // wrong value, so the limit is checked at both places and beside an ordinary message.
    for (const auto& args : {json{{"meetingId", "m1"}, {"aceita", huge}}, json{{"meetingId", huge}, {"aceita", "x"}},
                             json{{"meetingId", 1}, {"aceita", true}}}) {
        auto r = run_entry(t.app(), feedback, args);
        ASSERT_FALSE(r);
        EXPECT_LT(r.error().code.size(), 1000u);
        // A cut in the middle of a two-byte letter would leave a lone lead byte and fail here.
        EXPECT_TRUE(is_utf8(r.error().code));
        EXPECT_TRUE(r.error().code.starts_with("invalid args `")) << r.error().code.substr(0, 100);
    }
    // The loop checks only size and beginning. This looks at the end: an ellipsis marks the cut,
    // and the closing quote and the expected type still follow it.
    auto r = run_entry(t.app(), feedback, json{{"meetingId", "m1"}, {"aceita", huge}});
    EXPECT_TRUE(r.error().code.ends_with("\u2026\", expected a boolean")) << r.error().code.substr(0, 100);
}

TEST_F(DispatcherTest, a_state_never_registered_fails_before_any_argument_is_read) {
    test::TestApp t({.register_states = false});
    // The arguments are empty too, so a body that read them first would report the missing
    // meetingId instead of the state.
    auto r = run_entry(t.app(), sync_command("meeting_classification_hidden", &counting_body), json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code,
              "state not managed for field `store` on command `meeting_classification_hidden`. You must call "
              "`.manage()` before using this command");
}

TEST_F(DispatcherTest, argument_text_with_a_key_given_twice_is_refused_before_the_body_runs) {
    test::TestApp t;
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // These go in as raw text because a parsed json object holds one value per key and the
    // repetition would be lost. The message names the top-level argument first and then the
    // repeated field: two id inside aviso give `aviso` and `id`, two k inside the array x give `x`
    // and `k`. Even app_version, which reads no arguments, is refused.
    const std::vector<Case> cases = {
        {"open_link", R"({"url":"https://a.example","url":"https://b.example"})",
         "invalid args `url` for command `open_link`: duplicate field `url`"},
        {"open_link", R"({"aviso":{"id":"1","id":"2"},"url":"https://a.example"})",
         "invalid args `aviso` for command `open_link`: duplicate field `id`"},
        {"open_link", R"({"url":"https://a.example","x":[{"k":1,"k":2}]})",
         "invalid args `x` for command `open_link`: duplicate field `k`"},
        {"app_version", R"({"a":1,"a":1})", "invalid args `a` for command `app_version`: duplicate field `a`"},
    };
    for (const auto& c : cases) {
        // Both commands are sync and a refusal is answered at once, so the reply must be here when
        // the dispatcher returns and no wait is needed. The optional tells no reply apart from an
        // error.
        std::optional<Result<json>> got;
        ASSERT_TRUE(
            dispatch_command_text(t.app(), c.name, c.text, "main", [&](Result<json> r) { got = std::move(r); }));
        ASSERT_TRUE(got.has_value()) << c.text;
        ASSERT_FALSE(*got) << c.text;
        EXPECT_EQ(got->error().code, c.error);
    }
    EXPECT_TRUE(t.launcher().opened().empty());
}

TEST_F(DispatcherTest, argument_text_that_is_not_json_answers_an_error_and_runs_nothing) {
    test::TestApp t;
    // In turn: an object cut short, a complete object with text after it, a byte that is not
    // UTF-8, and balanced brackets 100,000 levels deep. The last is refused for its depth, not its
    // grammar.
    for (std::string text : {std::string("{"), std::string(R"({"url":"https://a.example"} x)"), std::string("\xff"),
                             std::string(100000, '[') + std::string(100000, ']')}) {
        std::optional<Result<json>> got;
        ASSERT_TRUE(
            dispatch_command_text(t.app(), "open_link", text, "main", [&](Result<json> r) { got = std::move(r); }));
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(*got);
        EXPECT_TRUE(got->error().code.starts_with("invalid args for command `open_link`: ")) << got->error().code;
    }
    EXPECT_TRUE(t.launcher().opened().empty());

    // The counterpart of the refusals: valid text on the same route does open the link, which
    // shows that the empty launcher above means something. The unknown key other is ignored.
    std::optional<Result<json>> ok;
    ASSERT_TRUE(dispatch_command_text(t.app(), "open_link", R"({"url":"https://a.example/x","other":null})", "main",
                                      [&](Result<json> r) { ok = std::move(r); }));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(t.launcher().opened(), std::vector<std::string>{"https://a.example/x"});
}

TEST_F(DispatcherTest, huge_arguments_are_answered_without_harm) {
    test::TestApp t;
    json many = json::object();
    for (int i = 0; i < 100000; ++i) many["k" + std::to_string(i)] = i;
    EXPECT_EQ(*t.invoke("app_version", many), json("1.0.27"));

    std::string long_path(4 * 1024 * 1024, 'a');
    ASSERT_TRUE(t.invoke("open_link", {{"url", "https://example.com/" + long_path}}));
    ASSERT_EQ(t.launcher().opened().size(), 1u);
    // The link reaches the launcher uncut: 20 bytes of prefix plus 4,194,304 of path. Comparing
    // sizes keeps a failure from printing megabytes.
    EXPECT_EQ(t.launcher().opened()[0].size(), std::string("https://example.com/").size() + long_path.size());

    // A string is the right type, so the argument is read without complaint and the refusal
    // carries the command's own code instead of an "invalid args" text.
    auto refused = t.invoke("open_link", {{"url", std::string(4 * 1024 * 1024, 'x')}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "parametro_invalido");
    auto huge_host = t.invoke("open_link", {{"url", "https://" + std::string(2 * 1024 * 1024, 'b') + ".example/"}});
    ASSERT_TRUE(huge_host) << huge_host.error().code;
}

TEST_F(DispatcherTest, a_body_that_throws_answers_interno_once_in_every_mode) {
    test::TestApp t;
    log::Capture capture;
    for (const CommandEntry& entry :
         {sync_command("throws_sync", &throwing_body), blocking_command("throws_blocking", &throwing_body),
          task_command("throws_task", &throwing_task)}) {
        auto r = run_entry(t.app(), entry, json::object());
        ASSERT_FALSE(r) << entry.name;
        // The window gets only this fixed code; the text of the exception goes to the log, where
        // the capture looks for it.
        EXPECT_EQ(r.error().code, "interno");
    }
    EXPECT_NE(capture.text().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Returning ordered_json keeps the keys in the order they were inserted, so zeta stays first.
Result<nlohmann::ordered_json> ordered_record_body(const Args&) {
    nlohmann::ordered_json o;
    o["zeta"] = 1;
    o["alpha"] = 2;
    return o;
}

// A plain nlohmann::json object sorts its keys, so alpha comes out first although zeta was written
// first.
Result<nlohmann::json> generic_object_body(const Args&) {
    return nlohmann::json{{"zeta", 1}, {"alpha", 2}};
}

TEST(DispatcherAnswers, records_keep_declaration_order_and_generic_objects_are_sorted) {
    test::TestApp t({.register_states = false});
    for (auto [entry, expected] :
         {std::pair{sync_command("ordered_body", &ordered_record_body), R"({"zeta":1,"alpha":2})"},
          std::pair{blocking_command("generic_body", &generic_object_body), R"({"alpha":2,"zeta":1})"},
          std::pair{blocking_command("ordered_blocking", &ordered_record_body), R"({"zeta":1,"alpha":2})"}}) {
        // The reply takes an Answer, not json: converting to json would sort the keys and hide the
        // difference under test.
        std::promise<Result<Answer>> promise;
        auto future = promise.get_future();
        run_command(t.app(), entry,
                    Call{std::string(entry.name), nlohmann::json::object(), "main",
                         [&](Result<Answer> r) { promise.set_value(std::move(r)); }});
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = future.get();
        ASSERT_TRUE(r);
        // Compares the dumped text, because equality of json objects would not notice a different
        // order.
        EXPECT_EQ(r->dump(), expected) << entry.name;
    }
}

}  // namespace
}  // namespace zub
