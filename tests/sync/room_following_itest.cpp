// The shared room pieces of the synchronisation against real SQLite files and the fake backend:
// following the room's state, its enhanced notes, removing deleted copies, deleting the server
// copy and handing enhanced notes to the room.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_rooms.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "sync/acompanhar_a_sala.hpp"
#include "sync/apagar_copia_no_servidor.hpp"
#include "sync/enhanced_notes.hpp"
#include "sync/estado_da_sala.hpp"
#include "sync/removal.hpp"
#include "transcription/espelhar_mudanca_da_sala.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync::EstadoDaSala;
using sync::FalhaDaMelhorada;
using test::Reply;

// Each test gets its own app and store joined to one fake backend and starts signed out, so a test
// that needs a session calls sign_in() itself.
class RoomFollowing : public ::testing::Test {
protected:
    // The app options are built from server, which is why server has to exist before t.
    RoomFollowing() : t(test::backend_options(server)), rooms(server) {}

    Store& store() { return *t.app().state<Store>(); }
    // The row starts with title "Antigo", project "p", type "t" and no group, and the expectations
    // below are measured against those values. A failed ASSERT here returns only from this helper,
    // so the calling test would carry on.
    void add(const std::string& id) {
        Meeting m;
        m.id = id;
        m.title = "Antigo";
        m.startedAtMs = 1000;
        m.projectId = "p";
        m.meetingTypeId = "t";
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    // The first value() unwraps the storage result and the second the optional meeting, so call
    // this only for a meeting that is known to exist.
    Meeting row(const std::string& id) { return meeting_by_id(store(), id).value().value(); }
    EstadoDaSala estado(const std::string& text) { return sync::read_room_state(std::string_view(text)).value(); }
    // The count runs from the start of the test and is never reset, so expectations give running
    // totals and not the events of the last call.
    std::size_t changed() { return t.events().named("meetings:changed").size(); }
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }

    // Members are built in declaration order and destroyed in reverse: server comes first because
    // t and rooms are constructed from it, and it outlives them both.
    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
};

// --- the room's state ---------------------------------------------------------------------

TEST_F(RoomFollowing, the_room_state_is_read_strictly_with_every_key_optional) {
    // An object with no keys is valid and equals the default state, so a missing key is not an
    // error.
    EXPECT_EQ(sync::read_room_state(std::string_view("{}")), EstadoDaSala{});
    // The unknown key "other" is ignored, whatever its value, while the known keys are checked for
    // type.
    auto full = estado(R"({"title":"T","projectId":null,"classificationHidden":true,"classifiedAt":"x",
                          "enhancedNotes":"n","enhancedAtMs":5,"other":[1]})");
    EXPECT_EQ(full.title, "T");
    // A null project compares equal to nullopt, so null alone does not ask for a clear; the next
    // test shows that it takes classifiedAt or the hidden flag as well.
    EXPECT_EQ(full.projectId, std::nullopt);
    EXPECT_EQ(full.classificationHidden, true);
    EXPECT_EQ(full.enhancedAtMs, 5);
    // One bad field rejects the whole state: a repeated key, text or a fraction where an integer
    // belongs, and 1 in place of a boolean. An array, empty text and cut-off JSON fail too.
    for (const char* bad : {R"({"title":"a","title":"b"})", R"({"enhancedAtMs":"5"})", R"({"classificationHidden":1})",
                            R"({"enhancedAtMs":1.5})", "[]", "", "{"}) {
        EXPECT_FALSE(sync::read_room_state(std::string_view(bad)).has_value()) << bad;
    }
}

// The same starting row, project "p" and type "t" without a group, meets one room state per case,
// and all three fields are compared afterwards, including those the state did not mention.
TEST_F(RoomFollowing, each_classification_field_is_set_cleared_or_kept_by_the_rooms_state) {
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> project;
        std::optional<std::string> type;
        std::optional<std::string> group;
        // True when the classification changes; it decides both the log line and whether one
        // "meetings:changed" event is expected.
        bool info;
    };
    // A null project clears the fields only together with classifiedAt; without it "p" and "t"
    // stay. The hidden flag outranks an id sent with it: in the last case "q" is not stored and
    // project and type end up empty.
    const std::vector<Case> cases = {
        {"the room sets another project", R"({"projectId":"q"})", "q", "t", std::nullopt, true},
        {"the room sets a group the copy lacks", R"({"groupId":"g"})", "p", "t", "g", true},
        {"equal values change nothing", R"({"projectId":"p","meetingTypeId":"t"})", "p", "t", std::nullopt, false},
        {"no project, classified in the room: cleared", R"({"projectId":null,"classifiedAt":"2024"})", std::nullopt,
         std::nullopt, std::nullopt, true},
        {"no project, not classified: kept", R"({"projectId":null,"classificationHidden":false})", "p", "t",
         std::nullopt, false},
        {"hidden in the room: cleared", R"({"classificationHidden":true,"projectId":"q"})", std::nullopt, std::nullopt,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A new app per case restores the "p" and "t" row and an event count of zero, so one case
        // cannot affect the next.
        test::TestApp app(test::backend_options(server));
        Store& s = *app.app().state<Store>();
        Meeting m;
        m.id = "m";
        m.title = "Antigo";
        m.projectId = "p";
        m.meetingTypeId = "t";
        ASSERT_TRUE(insert_meeting(s, m).has_value());
        // Opened after the insert and once per case, so the check looks at what following the room
        // logged.
        log::Capture capture;
        sync::acompanhar_a_sala(app.app(), "m", estado(c.state));
        auto after = meeting_by_id(s, "m").value().value();
        EXPECT_EQ(after.projectId, c.project) << c.name;
        EXPECT_EQ(after.meetingTypeId, c.type) << c.name;
        EXPECT_EQ(after.groupId, c.group) << c.name;
        EXPECT_EQ(capture.has("a sala mudou a reunião — a cópia daqui acompanhou"), c.info) << c.name;
        EXPECT_EQ(app.events().named("meetings:changed").size(), c.info ? 1u : 0u) << c.name;
    }
}

TEST_F(RoomFollowing, the_rooms_title_is_taken_trimmed_and_only_when_it_differs) {
    add("m");
    // "  Antigo " trims to the stored title and so counts as no change; the blank title on the
    // next line trims to nothing and must not erase the stored one.
    sync::acompanhar_a_sala(t.app(), "m", estado(R"({"title":"  Antigo "})"));
    sync::acompanhar_a_sala(t.app(), "m", estado(R"({"title":"   "})"));
    EXPECT_EQ(row("m").title, "Antigo");
    EXPECT_EQ(changed(), 0u);
    sync::acompanhar_a_sala(t.app(), "m", estado(R"({"title":"  Novo  "})"));
    EXPECT_EQ(row("m").title, "Novo");
    EXPECT_EQ(changed(), 1u);
    // A meeting that is not here is skipped silently.
    sync::acompanhar_a_sala(t.app(), "ghost", estado(R"({"title":"X"})"));
    // Still 1: the unknown meeting raised no event.
    EXPECT_EQ(changed(), 1u);
}

TEST_F(RoomFollowing, a_changed_hidden_flag_alone_is_announced_without_the_info_line) {
    add("m");
    log::Capture capture;
    // Every value here equals the stored one, so nothing is written or announced.
    sync::acompanhar_a_sala(t.app(), "m", estado(R"({"title":"Antigo","projectId":"p","meetingTypeId":"t",
                                                    "classificationHidden":false})"));
    EXPECT_EQ(changed(), 0u);  // the flag was already false
    // Setting the flag locally makes the room's false a real difference, while project and type
    // still match; the flag is then the only thing that can cause the event.
    ASSERT_TRUE(set_classification_hidden(store(), "m", true).has_value());
    sync::acompanhar_a_sala(t.app(), "m",
                            estado(R"({"projectId":"p","meetingTypeId":"t","classificationHidden":false})"));
    EXPECT_FALSE(classification_hidden(store(), "m").value());
    EXPECT_EQ(changed(), 1u);
    // The capture spans both calls: the info line belongs to classification and title changes, and
    // a flag flip raises the event without it.
    EXPECT_FALSE(capture.has("a sala mudou a reunião — a cópia daqui acompanhou"));
}

TEST_F(RoomFollowing, a_hidden_classification_is_cleared_by_the_mirror_instead_of_taken) {
    add("m");
    ASSERT_TRUE(set_classification_hidden(store(), "m", true).has_value());
    // With the stored flag on, set("q") ends as an empty project and set("g") as an empty group,
    // while keep() leaves type "t" alone. Hiding therefore overrides a set but does not turn a
    // keep into a clear.
    transcription::espelhar_mudanca_da_sala(t.app(), "m", std::nullopt, transcription::FieldChange::set("q"),
                                            transcription::FieldChange::keep(), transcription::FieldChange::set("g"));
    auto m = row("m");
    EXPECT_EQ(m.projectId, std::nullopt);
    EXPECT_EQ(m.meetingTypeId, "t");
    EXPECT_EQ(m.groupId, std::nullopt);
    // Nothing given still announces the change.
    transcription::espelhar_mudanca_da_sala(t.app(), "m", std::nullopt, {}, {}, {});
    // One event for each of the two calls, although the second had no field to change.
    EXPECT_EQ(changed(), 2u);
}

TEST_F(RoomFollowing, the_rooms_enhanced_notes_are_taken_only_when_strictly_newer) {
    add("m");
    // Notes without a time cannot be compared with the stored version and are refused; blank notes
    // are refused on the next line even though they carry a time.
    EXPECT_FALSE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"n"})")));
    EXPECT_FALSE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"  \n","enhancedAtMs":9})")));
    EXPECT_TRUE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"v1","enhancedAtMs":10})")));
    // The stored time is now 10, so another text with the same time loses, and so does one with
    // time 9; "v1" stays.
    EXPECT_FALSE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"v2","enhancedAtMs":10})")));
    EXPECT_FALSE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"v2","enhancedAtMs":9})")));
    EXPECT_EQ(row("m").enhancedNotes, "v1");
    // The time decides, not the text: the same "v1" at 11 is newer than 10, so it is taken and the
    // stored time moves on.
    EXPECT_TRUE(sync::trazer_melhorada_da_sala(t.app(), "m", estado(R"({"enhancedNotes":"v1","enhancedAtMs":11})")));
    EXPECT_EQ(row("m").enhancedAtMs, 11);
    EXPECT_FALSE(
        sync::trazer_melhorada_da_sala(t.app(), "ghost", estado(R"({"enhancedNotes":"x","enhancedAtMs":99})")));
    // Only the versions at 10 and 11 were taken, and each raised one event; the refusals and the
    // unknown meeting raised none.
    EXPECT_EQ(changed(), 2u);
}

// --- removing deleted copies -----------------------------------------------------------------

TEST_F(RoomFollowing, removed_copies_leave_the_queue_and_are_announced_in_list_order) {
    add("a");
    add("b");
    std::vector<NewSegment> segments(2);
    segments[0].text = "um";
    segments[1].text = "dois";
    ASSERT_TRUE(insert_segments(store(), "b", segments).has_value());
    // Confirms that "b" is waiting for upload, so that finding it out of the queue later proves
    // the removal took it out.
    ASSERT_TRUE(is_queued(store(), "b").value());

    // An empty list returns 0 and stays silent, without even the closing "meetings:changed".
    EXPECT_EQ(sync::remover_copias_apagadas(t.app(), {}), 0u);
    EXPECT_TRUE(t.events().events().empty());

    // The result counts meetings that were really here, so "ghost" is left out of the 2, yet it
    // still gets its own "meetings:deleted" event below.
    EXPECT_EQ(sync::remover_copias_apagadas(t.app(), {"b", "ghost", "a"}), 2u);
    EXPECT_FALSE(is_queued(store(), "a").value());
    EXPECT_FALSE(is_queued(store(), "b").value());
    EXPECT_EQ(meeting_by_id(store(), "b").value(), std::nullopt);
    auto deleted = t.events().named("meetings:deleted");
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(deleted[0].payload, R"({"meetingId":"b"})");
    EXPECT_EQ(deleted[1].payload, R"({"meetingId":"ghost"})");
    EXPECT_EQ(deleted[2].payload, R"({"meetingId":"a"})");
    // The whole batch shares one "meetings:changed", sent after the deletion events, so a listener
    // that reloads on it finds the rows already gone.
    EXPECT_EQ(changed(), 1u);
    EXPECT_EQ(t.events().events().back().name, "meetings:changed");
}

TEST_F(RoomFollowing, removing_the_recorded_meeting_ends_its_transcription_and_its_followed_note) {
    add("m");
    add("other");
    // The recording is staged by hand: the live session, the audio room entry and the followed
    // note all point at "m", so each can be checked separately after the removal.
    t.app().state<Live>()->current.lock()->emplace(LiveSession{LiveSnapshot{"m", "r"}, nullptr});
    t.app().state<ComAudio>()->rooms.lock()->emplace("m", "r");
    NotaAcompanhada followed;
    followed.reuniao = "m";
    t.app().state<NotaAoVivo>()->current.lock()->emplace(std::move(followed));
    // Removing a different meeting must leave the live session and the followed note as they are.
    EXPECT_EQ(sync::remover_copias_apagadas(t.app(), {"other"}), 1u);
    EXPECT_TRUE(live_snapshot(t.app()).has_value());
    EXPECT_TRUE(t.app().state<NotaAoVivo>()->current.lock()->has_value());

    EXPECT_EQ(sync::remover_copias_apagadas(t.app(), {"m"}), 1u);
    EXPECT_FALSE(live_snapshot(t.app()).has_value());
    EXPECT_TRUE(t.app().state<ComAudio>()->rooms.lock()->empty());
    EXPECT_FALSE(t.app().state<NotaAoVivo>()->current.lock()->has_value());
    auto state = t.events().named("transcription:state");
    // One event over both removals, so deleting "other" announced no change of recording state.
    ASSERT_EQ(state.size(), 1u);
    // Both sides are parsed before comparing, so the order of the keys in the payload does not
    // matter.
    EXPECT_EQ(json::parse(state[0].payload),
              json::parse(R"({"recording":false,"meetingId":null,"clockOriginMs":null,"systemAudio":false})"));
}

// --- the server copy ---------------------------------------------------------------------------

TEST_F(RoomFollowing, deleting_the_server_copy_maps_every_status_and_dequeues_only_on_success) {
    // The space in the id is deliberate: the last check of this test looks at how it is encoded in
    // the query.
    add("m 1");
    auto run = [&] {
        return test::co_run(t.app().runtime().get_executor(), sync::apagar_copia_no_servidor(t.app(), "m 1"));
    };
    // Run before sign_in(): without a session the call fails and no request reaches the server.
    auto not_signed_in = run();
    ASSERT_FALSE(not_signed_in);
    EXPECT_TRUE(server.requests().empty());
    sign_in();
    struct Case {
        Reply reply;
        std::optional<std::string> failure_prefix;  ///< none: success
    };
    // Every status but the final 200 is a failure, 404 included. The dropped connection has an
    // empty prefix, which any text starts with, so that case checks only that the call failed and
    // the meeting stayed queued.
    const std::vector<Case> cases = {
        {Reply::json(json{{"error", "x"}}, 401), "o servidor respondeu 401"},
        {Reply::json(json{{"error", "nao_participa"}}, 403), "o servidor respondeu 403"},
        {Reply::empty(404), "o servidor respondeu 404"},
        {Reply::empty(409), "o servidor respondeu 409 Conflict"},
        {Reply::empty(429), "o servidor respondeu 429"},
        {Reply::text("quebrou", 503), "o servidor respondeu 503"},
        {test::FakeRooms::dropped(), ""},
        {Reply::text("", 200), std::nullopt},
    };
    for (const auto& c : cases) {
        // Updating the text leaves the meeting queued, which gives every case the same start; the
        // next line confirms it before the reply is set up.
        ASSERT_TRUE(update_meeting_texts(store(), "m 1", std::string("t"), std::nullopt, std::nullopt).has_value());
        ASSERT_TRUE(is_queued(store(), "m 1").value());
        rooms.copy_delete("m 1", c.reply);
        auto answer = run();
        EXPECT_EQ(answer.has_value(), !c.failure_prefix) << c.reply.status;
        if (c.failure_prefix) {
            EXPECT_TRUE(answer.error().starts_with(*c.failure_prefix)) << answer.error();
            // A failed delete keeps the meeting in the queue; only the success branch expects it
            // gone.
            EXPECT_TRUE(is_queued(store(), "m 1").value());
        } else {
            EXPECT_FALSE(is_queued(store(), "m 1").value());
        }
    }
    EXPECT_EQ(rooms.deleted_copies().back(), "m 1");
    // The space travels as "+" in the query, and the server side still reads the id back as "m 1".
    EXPECT_EQ(server.requests_to("/api/v1/meetings/sync", "DELETE").back().query, "id=m+1");
}

// --- enhanced notes to the room ---------------------------------------------------------------

TEST_F(RoomFollowing, the_enhanced_notes_hand_over_maps_the_rooms_answers) {
    sign_in();
    using Outcome = std::variant<std::int64_t, FalhaDaMelhorada>;
    // Builds the expected outcome for answers that say nothing final about the notes: 401, 408,
    // 429, 503 and a success without a version.
    auto sem_rede = [](std::string text) {
        return Outcome(FalhaDaMelhorada{FalhaDaMelhorada::SemRede{std::move(text)}});
    };
    // Builds the expected outcome for a refusal, carrying the server's error code.
    auto recusado = [](std::string code) {
        return Outcome(FalhaDaMelhorada{FalhaDaMelhorada::Recusado{std::move(code)}});
    };
    const Outcome sem_copia = FalhaDaMelhorada{FalhaDaMelhorada::SemCopia{}};
    struct Case {
        const char* name;
        Reply reply;
        Outcome outcome;
    };
    // A 404 and a 409 "sem_copia" mean the same. "melhorada_mudou" becomes Mudou only when the
    // notes come with it; otherwise it is a plain refusal with that code. A refusal without a JSON
    // code falls back to "recusado", but an empty code is passed on as it is.
    const std::vector<Case> cases = {
        {"2xx with the version", Reply::json(json{{"enhancedAtMs", 42}}), Outcome(std::int64_t{42})},
        {"2xx without the version", Reply::json(json::object()), sem_rede("resposta sem a versão")},
        {"2xx with a null version", Reply::json(json{{"enhancedAtMs", nullptr}}), sem_rede("resposta sem a versão")},
        {"404", Reply::text("no", 404), sem_copia},
        {"409 sem_copia", Reply::json(json{{"error", "sem_copia"}}, 409), sem_copia},
        {"409 changed with notes and time",
         Reply::json(json{{"error", "melhorada_mudou"}, {"enhancedNotes", "deles"}, {"enhancedAtMs", 7}}, 409),
         Outcome(FalhaDaMelhorada{FalhaDaMelhorada::Mudou{"deles", 7}})},
        {"409 changed without the notes", Reply::json(json{{"error", "melhorada_mudou"}, {"enhancedAtMs", 7}}, 409),
         recusado("melhorada_mudou")},
        {"403 nao_participa", Reply::json(json{{"error", "nao_participa"}}, 403), recusado("nao_participa")},
        {"403 plain text", Reply::text("proibido", 403), recusado("recusado")},
        {"422 empty code", Reply::json(json{{"error", ""}}, 422), recusado("")},
        {"400 empty body", Reply::empty(400), recusado("recusado")},
        {"401", Reply::json(json{{"error", "x"}}, 401), sem_rede("o servidor respondeu 401 Unauthorized")},
        {"408", Reply::empty(408), sem_rede("o servidor respondeu 408 Request Timeout")},
        {"429", Reply::empty(429), sem_rede("o servidor respondeu 429 Too Many Requests")},
        {"503", Reply::empty(503), sem_rede("o servidor respondeu 503 Service Unavailable")},
    };
    for (const auto& c : cases) {
        rooms.enhanced("r/1", c.reply);
        auto answer = test::co_run(t.app().runtime().get_executor(),
                                   sync::enviar_melhorada_a_sala(t.app(), "r/1", "texto", std::nullopt));
        // Success and failure are folded into one variant, so a single comparison covers both the
        // kind of outcome and its contents.
        const Outcome got = answer ? Outcome(*answer) : Outcome(answer.error());
        EXPECT_EQ(got, c.outcome) << c.name;
    }
    // Transport failures and unreadable success bodies did not reach the room.
    for (const auto& reply :
         {test::FakeRooms::dropped(), Reply::text(""), Reply::text(R"({"enhancedAtMs":1,"enhancedAtMs":2})")}) {
        // The last body repeats enhancedAtMs with 1 and 2; it is treated as unreadable and neither
        // value is picked.
        rooms.enhanced("r/1", reply);
        auto answer = test::co_run(t.app().runtime().get_executor(),
                                   sync::enviar_melhorada_a_sala(t.app(), "r/1", "texto", std::int64_t{5}));
        ASSERT_FALSE(answer);
        // Only the kind is checked here, because the failure text may differ between a lost
        // connection and a bad body.
        EXPECT_TRUE(std::holds_alternative<FalhaDaMelhorada::SemRede>(answer.error().kind)) << reply.body;
    }
    auto bodies = rooms.enhanced_bodies("r/1");
    ASSERT_FALSE(bodies.empty());
    // The first request came from the table above, which passed no base version, and that is sent
    // as an explicit null instead of leaving the key out; the last one carried 5.
    EXPECT_EQ(bodies.front(), (json{{"baseAtMs", nullptr}, {"text", "texto"}}));
    EXPECT_EQ(bodies.back(), (json{{"baseAtMs", 5}, {"text", "texto"}}));
    EXPECT_EQ((FalhaDaMelhorada{FalhaDaMelhorada::Mudou{"a", 3}}.log_text()), R"(Mudou { texto: "a", em_ms: 3 })");
}

}  // namespace
}  // namespace zub
