// meeting_recap against the fake backend's AI route: when a stored recap is answered, which
// earlier meeting a new one is written from, how the answer is read, and the live room.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "recap/recap.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/fake_backend.hpp"
#include "support/long_ai_answer.hpp"
#include "support/recording_room.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// One day in milliseconds: 24 × 60 × 60 × 1000.
constexpr std::int64_t kDay = 86'400'000;
// The fixed present of the manual clock. Since it doesn't drift, ages can be tested to the
// millisecond.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::string_view kRoute = "/api/v1/meetings/recap";

// The defaults give two rows the same project and type and no group, so one can be the source of
// the other unless a test changes a field. Notes are blank by default, and a row needs notes or a
// transcript to serve as a source. Designated initializers must follow the order of these fields.
struct Row {
    std::string id;
    std::int64_t started = kNow;
    std::optional<std::string> project = "p";
    std::optional<std::string> type = "t";
    std::optional<std::string> group = std::nullopt;
    std::string shared = "";
    std::string enhanced = "";
};

void add(Store& store, const Row& r) {
    Meeting m;
    m.id = r.id;
    m.title = "Reunião " + r.id;
    m.startedAtMs = r.started;
    m.projectId = r.project;
    m.meetingTypeId = r.type;
    m.groupId = r.group;
    m.sharedNotes = r.shared;
    m.enhancedNotes = r.enhanced;
    ASSERT_TRUE(insert_meeting(store, m).has_value());
}

// Sends the whole text as a single delta and no closing "done" event; the stream ending is enough
// for the answer to be read.
Reply answer_with(const std::string& text) {
    return Reply::sse({{{"type", "delta"}, {"text", text}}});
}

// Has no "done" field in its pending entry, so the "done": false seen in results is added by the
// app.
const std::string kGood = R"({"summary":"Fechamos o escopo","pending":[{"text":"Enviar proposta","owner":"Ana"}]})";

// Every test starts signed in, on the manual clock, with a good answer ready on the recap route. A
// test that needs another answer calls server.reply again for the same route.
class MeetingRecap : public ::testing::Test {
protected:
    // options() runs while the app is being built and reads both the clock and the server, so
    // those two must stay declared before it.
    MeetingRecap() : t(options()) {
        test::sign_in_directly(t, server.identity(), 3600s);
        server.reply("POST", std::string(kRoute), answer_with(kGood));
    }
    test::TestAppOptions options() {
        auto o = test::backend_options(server);
        o.clock = clock;
        return o;
    }
    Store& store() { return *t.app().state<Store>(); }
    Result<json> recap(const std::string& id) { return t.invoke("meeting_recap", {{"meetingId", id}}); }
    std::size_t requests() { return server.requests_to(kRoute).size(); }
    // Unwraps the query's result only; a meeting without a recap gives nullopt.
    std::optional<Recap> stored(const std::string& id) { return recap_of(store(), id).value(); }

    // Manual wall clock; waits shortened a hundredfold.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow, 0.01);
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(MeetingRecap, a_new_recap_is_written_from_the_previous_meeting_stored_and_answered) {
    // The notes hold a fenced "lousa" block and an HTML tag, so the request body can show what is
    // removed before the text is sent.
    add(store(), {.id = "antes", .started = kNow - 3 * kDay, .shared = "Decidimos\n```lousa\nq\n```\n<u>tudo</u>"});
    ASSERT_TRUE(insert_segment(store(), "antes", SpeakerSource::me, 0, "Vamos fechar", std::nullopt));
    add(store(), {.id = "hoje", .started = kNow - kDay});

    auto answer = recap("hoje");
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ((*answer)["meetingId"], "hoje");
    EXPECT_EQ((*answer)["sourceId"], "antes");
    EXPECT_EQ((*answer)["summary"], "Fechamos o escopo");
    // The entry comes from the pending list of the answer and starts out as not done.
    EXPECT_EQ((*answer)["items"], (json::array({{{"text", "Enviar proposta"}, {"owner", "Ana"}, {"done", false}}})));
    EXPECT_EQ((*answer)["createdAtMs"], kNow);
    // The basis records how the meeting was classified when the recap was made. It is compared
    // later to decide whether the stored recap still counts.
    EXPECT_EQ((*answer)["basis"], (json{{"projectId", "p"}, {"meetingTypeId", "t"}, {"groupId", nullptr}}));
    ASSERT_TRUE(stored("hoje"));
    EXPECT_EQ(stored("hoje")->sourceId, "antes");

    auto body = server.requests_to(kRoute).at(0).json();
    // Title, day, notes and transcript describe the earlier meeting, while the meetingId in the
    // body is that of the meeting being recapped.
    EXPECT_EQ(body["title"], "Reunião antes");
    EXPECT_EQ(body["when"], recap::dia_da_reuniao(kNow - 3 * kDay));
    EXPECT_EQ(body["notes"].get<std::string>().find("lousa"), std::string::npos);
    EXPECT_NE(body["transcript"].get<std::string>().find("Vamos fechar"), std::string::npos);
    EXPECT_TRUE(body["context"].is_string());
    EXPECT_EQ(body["meetingId"], "hoje");
    EXPECT_FALSE(body.contains("feature"));

    // Asked again: the stored recap, no request.
    EXPECT_EQ(recap("hoje").value(), *answer);
    // The total is still one, so the second answer came from the store.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(MeetingRecap, a_stored_recap_is_kept_while_it_fits_the_meeting) {
    add(store(), {.id = "antes", .started = kNow - 40 * kDay, .enhanced = "notas"});
    add(store(), {.id = "velha", .started = kNow - 30 * kDay});
    add(store(), {.id = "sem-base", .started = kNow - 30 * kDay, .project = "outro"});
    // The basis lists project, group and type in that order, and here it matches the meeting.
    // "velha" is 30 days old, past the age at which a new recap would be written, so only the
    // stored one can be the answer.
    Recap fits{"velha", "antes", "guardado", {}, 5, RecapBasis{"p", std::nullopt, "t"}};
    ASSERT_TRUE(save_recap(store(), fits));
    // Without a basis there is nothing to compare, so the recap is kept even though this meeting
    // belongs to another project.
    Recap no_basis{"sem-base", "x", "sem base", {}, 5, std::nullopt};
    ASSERT_TRUE(save_recap(store(), no_basis));

    EXPECT_EQ(recap("velha").value()["summary"], "guardado");  // a month old, still answered
    EXPECT_EQ(recap("sem-base").value()["summary"], "sem base");
    EXPECT_EQ(requests(), 0u);

    // Reclassified: the stored recap no longer counts, and a new one replaces it.
    add(store(), {.id = "nova", .started = kNow - kDay, .type = "t2"});
    // Shares the type "t2" with "nova", which makes it the source. "antes" has type "t" and no
    // longer fits.
    add(store(), {.id = "antes2", .started = kNow - 2 * kDay, .type = "t2", .enhanced = "notas"});
    // Made when the meeting had type "t". The meeting is now "t2", so this recap is passed over
    // and then overwritten.
    ASSERT_TRUE(save_recap(store(), Recap{"nova", "antes", "velho", {}, 5, RecapBasis{"p", std::nullopt, "t"}}));
    auto fresh = recap("nova");
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["sourceId"], "antes2");
    EXPECT_EQ(stored("nova")->summary, "Fechamos o escopo");
}

TEST_F(MeetingRecap, null_when_there_is_nothing_to_recap) {
    // Older than every meeting in the table, so it can be a source for all of them. Its 20 days
    // also show that the seven-day limit applies to the meeting being recapped and not to its
    // source.
    add(store(), {.id = "fonte", .started = kNow - 20 * kDay, .enhanced = "notas"});
    struct Case {
        const char* name;
        Row meeting;
        bool made;
    };
    // The limit is inclusive: 7 × 86,400,000 ms is still recapped and one millisecond more is not.
    // A start in the future passes. A meeting without a project or a type has nothing to be
    // matched by.
    std::vector<Case> cases{
        {"exactly seven days", {.id = "sete", .started = kNow - 7 * kDay, .enhanced = "n"}, true},
        {"seven days and 1 ms", {.id = "sete+1", .started = kNow - 7 * kDay - 1, .enhanced = "n"}, false},
        {"in the future", {.id = "futura", .started = kNow + kDay, .enhanced = "n"}, true},
        {"no project", {.id = "sem-projeto", .started = kNow, .project = std::nullopt}, false},
        {"no type", {.id = "sem-tipo", .started = kNow, .type = std::nullopt}, false},
        {"a group the source lacks", {.id = "com-grupo", .started = kNow, .group = "g"}, false},
    };
    for (const auto& c : cases) {
        add(store(), c.meeting);
        // Requests add up over the loop, so each case compares with the count taken just before
        // it.
        const auto before = requests();
        auto answer = recap(c.meeting.id);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().code;
        // Having nothing to recap is a successful null, not an error.
        EXPECT_EQ(!answer->is_null(), c.made) << c.name;
        EXPECT_EQ(requests() - before, c.made ? 1u : 0u) << c.name;
    }
    const auto asked = requests();
    EXPECT_TRUE(recap("ghost").value().is_null());
    EXPECT_EQ(requests(), asked);  // an unknown meeting asks nothing

    // A source whose notes and transcript are blank gives none.
    add(store(), {.id = "vazia", .started = kNow - kDay, .type = "t3", .shared = "  ", .enhanced = " \n"});
    // The type "t3" shuts out the earlier meetings of this test, leaving "vazia" as the only
    // candidate. Its notes are just whitespace.
    add(store(), {.id = "depois", .started = kNow, .type = "t3"});
    const auto before = requests();
    EXPECT_TRUE(recap("depois").value().is_null());
    EXPECT_EQ(requests(), before);
}

TEST_F(MeetingRecap, the_source_is_the_latest_earlier_meeting_of_the_same_group) {
    // "b" goes in before "a", so its win in the tie comes from the id and not from being inserted
    // last.
    add(store(), {.id = "b", .started = kNow - 2 * kDay, .group = "g", .enhanced = "b"});
    add(store(), {.id = "a", .started = kNow - 2 * kDay, .group = "g", .enhanced = "a"});
    add(store(), {.id = "outro-grupo", .started = kNow - kDay, .group = "h", .enhanced = "x"});
    // Both this one and "outro-grupo" start a day later than "a" and "b" and would win if the
    // group were ignored. Having no group does not match the group "g".
    add(store(), {.id = "sem-grupo", .started = kNow - kDay, .enhanced = "x"});
    add(store(), {.id = "m", .started = kNow, .group = "g"});
    EXPECT_EQ(recap("m").value()["sourceId"], "b");  // tie on start: the greater id

    // Same millisecond as the meeting: used only when its id sorts before.
    add(store(), {.id = "l", .started = kNow, .group = "g", .enhanced = "l"});
    // Meetings are ordered by start and then by id, and a source must come strictly before. With
    // equal starts "l" sorts before "m" and qualifies, while "z" sorts after it and does not.
    add(store(), {.id = "z", .started = kNow, .group = "g", .enhanced = "z"});
    // The recap stored by the first call still fits "m" and would be answered again, hiding the
    // new candidates.
    ASSERT_TRUE(store().with([](db::Connection& c) { return c.exec_batch("DELETE FROM meeting_recaps"); }));
    EXPECT_EQ(recap("m").value()["sourceId"], "l");
}

TEST_F(MeetingRecap, the_answer_text_is_read_from_its_first_to_its_last_brace) {
    add(store(), {.id = "fonte", .started = kNow - kDay, .enhanced = "notas"});
    // Twelve entries, with blank texts at 2 and 5 and no owner at 0, to test the filter, the limit
    // and the missing owner together.
    json twelve = json::array();
    for (int i = 0; i < 12; ++i) {
        json entry = {{"text", i == 2 || i == 5 ? std::string("  ") : "item " + std::to_string(i)}};
        if (i != 0) entry["owner"] = "Dono";
        twelve.push_back(entry);
    }
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> code;
        std::string summary;
        std::size_t items;
    };
    // A "done" event with text replaces the deltas and ends the reading; with empty text it keeps
    // them. An "error" event fails the call with its own code even after a complete recap has
    // arrived. In the first case the stray brace at the end is harmless, because reading stops at
    // the last closing one.
    std::vector<Case> cases{
        {"prose around the object", answer_with("Claro!\n" + kGood + "\nAbraços {de nada"), std::nullopt,
         "Fechamos o escopo", 1},
        {"split deltas, done without text",
         Reply::sse({{{"type", "delta"}, {"text", R"({"summary":)"}},
                     {{"type", "delta"}, {"text", R"("dois"})"}},
                     {{"type", "done"}, {"text", ""}}}),
         std::nullopt, "dois", 0},
        {"done text replaces, later events unread",
         Reply::sse({{{"type", "delta"}, {"text", "lixo"}},
                     {{"type", "done"}, {"text", R"({"summary":"final"})"}},
                     {{"type", "error"}, {"code", "tarde"}}}),
         std::nullopt, "final", 0},
        {"twelve pending, two blank", answer_with(json{{"pending", twelve}}.dump()), std::nullopt, "", 8},
        {"no brace", answer_with("não sei resumir"), "ai_bad_stream", "", 0},
        {"no text at all", Reply::sse({}), "ai_bad_stream", "", 0},
        {"error event", Reply::sse({{{"type", "delta"}, {"text", kGood}}, {{"type", "error"}, {"code", "ai_cap"}}}),
         "ai_cap", "", 0},
        // A readable recap, but past the cap on an answer's text.
        {"past the cap", test::answer_past_the_cap(R"({"summary":")", R"("})"), "ai_bad_stream", "", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "m" + std::to_string(n++);
        add(store(), {.id = id, .started = kNow, .enhanced = "notas"});  // the source of the next one
        server.reply("POST", std::string(kRoute), c.reply);
        log::Capture logs;
        auto answer = recap(id);
        ASSERT_EQ(answer.has_value(), !c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(answer.error().code, *c.code) << c.name;
            // A failed attempt stores nothing, so asking again can still produce a recap.
            EXPECT_FALSE(stored(id)) << c.name;
            EXPECT_TRUE(logs.has("não deu para montar o recap")) << c.name;
            continue;
        }
        EXPECT_EQ((*answer)["summary"], c.summary) << c.name;
        EXPECT_EQ((*answer)["items"].size(), c.items) << c.name;
    }
    // "m3" is the fourth case, the one with twelve entries. Blanks are dropped before the limit of
    // eight applies: 0, 1, 3, 4, 6, 7, 8 and 9 remain, so the last is "item 9". Cutting to eight
    // first would leave only six.
    auto items = stored("m3")->items;
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].text, "item 0");
    EXPECT_EQ(items[0].owner, "");  // no owner: empty text
    EXPECT_EQ(items[2].text, "item 3");
    EXPECT_EQ(items[7].text, "item 9");
}

TEST_F(MeetingRecap, an_unreadable_answer_is_logged_short) {
    add(store(), {.id = "fonte", .started = kNow - kDay, .enhanced = "notas"});
    add(store(), {.id = "m", .started = kNow});
    // 200,000 characters without a brace: unreadable as a recap, and far too long to be copied
    // whole into the log.
    server.reply("POST", std::string(kRoute), answer_with(std::string(200'000, 'x')));
    log::Capture logs;
    EXPECT_EQ(recap("m").error().code, "ai_bad_stream");
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.message != "recap veio num formato ilegível") continue;
        found = true;
        EXPECT_EQ(r.target, "zub_desktop_lib::recap");
        for (const auto& [name, value] : r.fields) {
            if (name == "bruto") {
                // The raw answer is logged, but shortened to under 1000 bytes.
                EXPECT_LT(value.size(), 1000u);
            }
            if (name == "reuniao") {
                EXPECT_EQ(value, "m");
            }
        }
    }
    // Without this the test would pass when the message is never logged, since the checks inside
    // the loop would not run.
    EXPECT_TRUE(found);
}

TEST_F(MeetingRecap, during_a_live_meeting_the_room_gets_the_recap_after_a_wait) {
    add(store(), {.id = "fonte", .started = kNow - kDay, .enhanced = "notas"});
    add(store(), {.id = "m", .started = kNow});
    std::vector<std::string> sent;
    ASSERT_TRUE(test::record_live_room(t.app(), "m", sent));
    // The wait still happens here, but the manual clock shortens it: two seconds at 0.01 are about
    // 20 ms.
    auto answer = recap("m");
    ASSERT_TRUE(answer);
    ASSERT_EQ(sent.size(), 1u);
    auto message = json::parse(sent[0]);
    EXPECT_EQ(message["type"], "recap");
    ASSERT_TRUE(message["data"].is_string());
    // "data" holds the recap as JSON text inside the JSON message, so it has to be parsed a second
    // time. It must equal what the caller received.
    EXPECT_EQ(json::parse(message["data"].get<std::string>()), *answer);
}

// The real clock: the wait of a live meeting is two real seconds here.
TEST(MeetingRecapLive, a_live_meeting_waits_two_seconds_for_the_rooms_recap) {
    test::FakeBackend server;
    test::TestApp t(test::backend_options(server));
    test::sign_in_directly(t, server.identity(), 3600s);
    server.reply("POST", std::string(kRoute), answer_with(kGood));
    Store& store = *t.app().state<Store>();
    const std::int64_t now = RealClock().system_now_ms();
    add(store, {.id = "fonte", .started = now - kDay, .enhanced = "notas"});
    // Has notes of its own, so it can be the source for "n": they start together and "m" sorts
    // first.
    add(store, {.id = "m", .started = now, .enhanced = "notas de m"});
    add(store, {.id = "n", .started = now});
    std::vector<std::string> sent;
    ASSERT_TRUE(test::record_live_room(t.app(), "m", sent));

    // Made here: no earlier than two seconds after the call.
    const auto began = std::chrono::steady_clock::now();
    // The recap is for "n" while the live room belongs to "m", so the wait depends on a live
    // meeting being under way and not on which meeting is asked about.
    ASSERT_TRUE(t.invoke("meeting_recap", {{"meetingId", "n"}}).value().is_object());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(server.requests_to(kRoute).size(), 1u);

    // A recap that the room brings during the wait is answered as it is.
    auto pending = std::async(std::launch::async, [&] { return t.invoke("meeting_recap", {{"meetingId", "m"}}); });
    // Long enough for the call to have found no stored recap and begun waiting, and well short of
    // the two seconds, so the save below lands during the wait.
    std::this_thread::sleep_for(300ms);
    // The basis has to match the project and type of "m", or this recap would not count as
    // fitting. Saving it directly stands in for its arrival from the room.
    Recap from_room{"m", "fonte", "da sala", {}, 9, RecapBasis{"p", std::nullopt, "t"}};
    ASSERT_TRUE(save_recap(store, from_room));
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["summary"], "da sala");
    // The single request is the one made for "n"; the recap of "m" never reached the AI route.
    EXPECT_EQ(server.requests_to(kRoute).size(), 1u);
}

}  // namespace
}  // namespace zub
