// Live room join and check-in against the fake backend's live-meeting routes: joins serialised
// and bounded by their time-out, rooms kept while used and let go when idle, the elected audio
// source announced on each machine, and the refusal rules of a recording and of a note.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "context/states.hpp"
#include "live/checkin.hpp"
#include "live/entrada.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Polls on the calling thread every 5 ms of real time, whatever clock the app runs on. The
// condition is asked once more after the limit, so one that became true during the last sleep
// still counts. It takes any lock it needs by itself, and must let it go again so the app can make
// progress between polls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Only the app's clock is scaled. The sleeps and limits written in the tests are real time, so 400
// ms of sleep here covers what the app sees as 8 s.
test::TestAppOptions options(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    o.clock = std::make_shared<test::ScaledClock>(0.05);  // heartbeat 1 s → 50 ms, idle 3 s → 150 ms
    return o;
}

// Signs in with an id token of its own, so the fake room tells the callers apart.
std::string sign_in_as(test::TestApp& t, test::FakeIdentity& identity, const std::string& email) {
    // The session is stored directly, without a login flow. The address goes into two claims of
    // the id token, which makes the tokens of two callers differ, and the token is returned so a
    // test can register it with the fake room.
    auth::StoredSession s;
    s.access_token = "at";
    s.refresh_token = identity.current_refresh_token();
    s.id_token = identity.id_token_with(json{{"email", email}, {"preferred_username", email}}, 3600s);
    s.name = email;
    s.email = email;
    EXPECT_TRUE(auth::save_stored_session(t.app(), s).has_value());
    return *s.id_token;
}

// Returns void because ASSERT_TRUE needs it. A failed insert ends only this helper, not the test
// that called it.
void add_meeting(test::TestApp& t, const std::string& id) {
    Meeting m;
    m.id = id;
    m.title = "Reunião " + id;
    m.attendees = {Attendee{"Bia", std::string(" Bia@Orvane.com.br ")}, Attendee{"Sem email", std::nullopt},
                   Attendee{"Bia de novo", std::string("bia@orvane.com.br")}, Attendee{"Branco", std::string("  ")}};
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
}

// Blocks the calling thread until the join coroutine has finished, so two joins at the same time
// need a thread each.
std::optional<live::SalaAoVivo> join(test::TestApp& t, const std::string& meeting, bool com_audio) {
    return test::co_run(t.app().runtime().get_executor(), live::entrar_na_sala_ao_vivo(t.app(), meeting, com_audio));
}

bool has_room(test::TestApp& t, const std::string& room) {
    auto guard = t.app().state<Salas>()->rooms.lock();
    return guard->contains(room);
}

// Plants a live session by hand, with no audio behind it, so that the rules which end a recording
// have one to end.
void start_recording(test::TestApp& t, const std::string& meeting) {
    auto guard = t.app().state<Live>()->current.lock();
    LiveSession s;
    s.snapshot.meeting_id = meeting;
    s.snapshot.recording = true;
    *guard = std::move(s);
}

bool recording(test::TestApp& t) {
    return t.app().state<Live>()->current.lock()->has_value();
}

// The server is declared first because the fake rooms and the app are built from it. Destruction
// runs the other way, so the app goes down while the server still exists.
class LiveRoom : public ::testing::Test {
protected:
    LiveRoom() : rooms(server), t(options(server)) {
        token = sign_in_as(t, server.identity(), "ana.lima@orvane.com.br");
        add_meeting(t, "m");
    }
    test::FakeBackend server;
    test::FakeLiveRooms rooms;
    test::TestApp t;
    std::string token;
};

TEST_F(LiveRoom, JoinSendsTheMeetingWithDeduplicatedAttendeesAndKeepsTheRoom) {
    auto sala = join(t, "m", true);
    ASSERT_TRUE(sala.has_value());
    EXPECT_EQ(sala->liveMeetingId, "sala-1");
    EXPECT_EQ(sala->audio.token, "t-sala-1");
    // This is the nominal interval from the answer. The scaling happens in the clock, not in this
    // value.
    EXPECT_EQ(sala->heartbeat, 1000ms);
    auto bodies = rooms.joins();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["title"], "Reunião m");
    EXPECT_EQ(bodies[0]["attendees"], json::parse(R"([{"email":"bia@orvane.com.br","name":"Bia"}])"));
    EXPECT_EQ(bodies[0]["canCaptureSystem"], true);
    EXPECT_EQ(bodies[0]["sendsAudio"], true);
    // Nothing is stored for the meeting before its first join, so the body has no room id to
    // offer.
    EXPECT_FALSE(bodies[0].contains("liveMeetingId"));
    EXPECT_EQ(live_meeting_id_of(*t.app().state<Store>(), "m").value(), std::optional<std::string>("sala-1"));
    EXPECT_EQ(t.app().state<ComAudio>()->rooms.lock()->at("m"), "sala-1");

    // The second join sends the stored room id; a note join marks no audio.
    t.app().state<ComAudio>()->rooms.lock()->clear();
    // The audio marks were emptied just before. Otherwise the mark of the first join would still
    // be there, and the final check could not tell which join had set it.
    ASSERT_TRUE(join(t, "m", false).has_value());
    EXPECT_EQ(rooms.joins().at(1)["liveMeetingId"], "sala-1");
    EXPECT_EQ(rooms.joins().at(1)["sendsAudio"], false);
    EXPECT_TRUE(t.app().state<ComAudio>()->rooms.lock()->empty());
}

TEST_F(LiveRoom, JoinFailuresAnswerNoneAndStoreNothing) {
    // Two error statuses, an answer without audio, one with null audio and one that is not JSON.
    // Two of them carry the room id "x", which must not reach the store even though it could be
    // read.
    rooms.script_join({Reply::empty(404), Reply::empty(500), Reply::json(json{{"liveMeetingId", "x"}}),
                       Reply::json(json{{"liveMeetingId", "x"}, {"audio", nullptr}}), Reply::text("not json")});
    // The loop runs once for each scripted reply. Both counts have to change together, since a
    // join beyond the script gets the fake's ordinary answer and succeeds.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(join(t, "m", true).has_value()) << i;
    EXPECT_FALSE(join(t, "unknown", true).has_value());
    EXPECT_EQ(live_meeting_id_of(*t.app().state<Store>(), "m").value(), std::nullopt);
    EXPECT_TRUE(t.app().state<ComAudio>()->rooms.lock()->empty());
}

TEST_F(LiveRoom, ConcurrentJoinsAreSerialised) {
    // A complete, valid answer that the server holds back until release_held, which keeps the
    // first join in flight for as long as the test wants.
    Reply held = Reply::json(json{{"liveMeetingId", "sala-1"}, {"audio", {{"url", "ws://x"}, {"token", "t"}}}});
    held.hold = true;
    rooms.script_join({held});
    auto ex = t.app().runtime().get_executor();
    auto first = std::async(std::launch::async, [&] { return join(t, "m", true); });
    // The second join starts only after the first request has reached the server. Without this
    // wait either of them could be first, and the held reply might go to the wrong one.
    ASSERT_TRUE(eventually([&] { return rooms.joins().size() == 1; }));
    auto second = std::async(std::launch::async, [&] { return join(t, "m", false); });
    // Seeing one waiter proves that the second join is queued at the mutex. The 50 ms that follow
    // give a request that slipped past it time to show up.
    ASSERT_TRUE(eventually([&] { return t.app().state<Entrando>()->mutex.waiting() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rooms.joins().size(), 1u);  // the second waits for the first to answer
    // Has to come before the get calls, as the first join cannot finish normally while its reply
    // is held.
    server.release_held();
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(rooms.joins().size(), 2u);
    (void)ex;
}

TEST(LiveRoomTimeout, AStalledJoinIsReleasedByItsTimeOut) {
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    auto o = options(server);
    // The time-out is set before the app is built from the options, which is why this test does
    // not use the fixture.
    o.settings.live_join_timeout = 300ms;
    test::TestApp t(o);
    sign_in_as(t, server.identity(), "ana.lima@orvane.com.br");
    add_meeting(t, "m");
    Reply stalled = Reply::json(json::object());
    stalled.hold = true;
    rooms.script_join({stalled});
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(join(t, "m", true).has_value());
    // A loose bound for slow machines, yet well under the default of 15 s, so a join that ignored
    // the shorter setting would fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The time-out path has to give the mutex back too. If it stayed locked, the next join would
    // wait behind a caller that has gone.
    EXPECT_FALSE(t.app().state<Entrando>()->mutex.locked());
    EXPECT_TRUE(join(t, "m", true).has_value());  // the next join is not blocked
    // The first reply is still held although its caller gave up. It is let go before the server is
    // destroyed.
    server.release_held();
}

// Pins the defaults, since the time-out test above replaces one of them and would not notice a
// change.
TEST(LiveRoomDefaults, JoinAndCheckInRequestsHaveTotalTimeOuts) {
    Settings s = Settings::from_build();
    EXPECT_EQ(s.live_join_timeout, 15s);
    EXPECT_EQ(s.live_checkin_timeout, 15s);
    EXPECT_EQ(s.live_leave_timeout, 15s);
}

TEST_F(LiveRoom, AnIdleRoomIsKeptWhenSomeoneComesBackAndLetGoOtherwise) {
    auto sala = join(t, "m", true);
    ASSERT_TRUE(sala.has_value());
    {
        // The returned object is the registration: the room counts this user while it lives, and
        // the end of the block releases it.
        auto first = live::entrar_no_socket_da_sala(t.app(), *sala, live::Papel::Gravacao, "m");
        ASSERT_TRUE(eventually([&] { return !rooms.checkins("sala-1").empty(); }));
    }
    // Released: a new registration inside the 3 s keeps the room and its running task.
    auto again = std::make_optional(live::entrar_no_socket_da_sala(t.app(), *sala, live::Papel::Nota, "m"));
    std::this_thread::sleep_for(400ms);  // well past the scaled 150 ms
    EXPECT_TRUE(has_room(t, "sala-1"));
    EXPECT_EQ(rooms.leaves("sala-1"), 0u);
    {
        // The lock lives in a block of its own, so it is free again before the waits below.
        auto guard = t.app().state<Salas>()->rooms.lock();
        EXPECT_TRUE(guard->at("sala-1").ativa);
        // The recording's registration is gone and the note's is counted, so the entry at index 1
        // stands at one.
        EXPECT_EQ(guard->at("sala-1").usuarios[1], 1u);
    }
    // Waits for a check-in newer than those already counted. This shows that the task still runs,
    // and that its latest body describes the note alone.
    auto before = rooms.checkins("sala-1").size();
    ASSERT_TRUE(eventually([&] { return rooms.checkins("sala-1").size() > before; }));
    EXPECT_EQ(rooms.checkins("sala-1").back()["sendsAudio"], false);

    again.reset();
    ASSERT_TRUE(eventually([&] { return rooms.leaves("sala-1") == 1; }));
    EXPECT_FALSE(has_room(t, "sala-1"));
    // The farewell is the last check-in sent. It carries only these two fields, without sendsAudio
    // or the note's state.
    EXPECT_EQ(rooms.checkins("sala-1").back(), json::parse(R"({"canCaptureSystem":false,"left":true})"));
}

TEST_F(LiveRoom, ASecondUserWakesTheRunningTaskAtOnce) {
    auto o = options(server);
    auto sala = join(t, "m", true);
    ASSERT_TRUE(sala.has_value());
    // Scaled by 0.05 this is still 30 s, far beyond the 5 s limit of the wait below, so the timer
    // cannot be what produces the check-in.
    sala->heartbeat = std::chrono::seconds(600);  // only wake-ups check in
    auto rec = live::entrar_no_socket_da_sala(t.app(), *sala, live::Papel::Gravacao, "m");
    *t.app().state<TelaAberta>()->meeting_id.lock() = "m";
    auto note = live::entrar_no_socket_da_sala(t.app(), *sala, live::Papel::Nota, "m");
    ASSERT_TRUE(eventually([&] { return rooms.checkins("sala-1").size() == 1; }));
    auto body = rooms.checkins("sala-1")[0];
    // One body speaks for both users: sendsAudio comes from the recording, and noteOpen from the
    // open screen having been set to "m" before the note registered.
    EXPECT_EQ(body, json::parse(
                        R"({"canCaptureSystem":true,"left":false,"sendsAudio":true,"noteOpen":true,"copilot":false})"));
    (void)o;
}

TEST(LiveRoomElection, TwoMachinesSeeOneElectedSourceAndItsChanges) {
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    test::TestApp a(options(server));
    test::TestApp b(options(server));
    auto token_a = sign_in_as(a, server.identity(), "ana@orvane.com.br");
    auto token_b = sign_in_as(b, server.identity(), "bia@orvane.com.br");
    // The fake room tells callers apart by token, so equal tokens would turn the two machines into
    // one.
    ASSERT_NE(token_a, token_b);
    rooms.name_caller(token_a, "ana@orvane.com.br");
    rooms.name_caller(token_b, "bia@orvane.com.br");
    add_meeting(a, "m");
    add_meeting(b, "m");

    auto sala_a = join(a, "m", true);
    ASSERT_TRUE(sala_a.has_value());
    auto hold_a = std::make_optional(live::entrar_no_socket_da_sala(a.app(), *sala_a, live::Papel::Gravacao, "m"));
    // Ana's election is awaited before Bia joins. This fixes who was first, and with it the source
    // both machines must report.
    ASSERT_TRUE(eventually([&] { return !a.events().named("live:source").empty(); }));
    auto sala_b = join(b, "m", true);
    ASSERT_TRUE(sala_b.has_value());
    auto hold_b = live::entrar_no_socket_da_sala(b.app(), *sala_b, live::Papel::Gravacao, "m");
    ASSERT_TRUE(eventually([&] { return !b.events().named("live:source").empty(); }));

    auto first_a = a.events().named("live:source");
    auto first_b = b.events().named("live:source");
    EXPECT_EQ(json::parse(first_a[0].payload),
              json::parse(R"({"liveMeetingId":"sala-1","email":"ana@orvane.com.br","me":true})"));
    EXPECT_EQ(json::parse(first_b[0].payload),
              json::parse(R"({"liveMeetingId":"sala-1","email":"ana@orvane.com.br","me":false})"));
    // The same elected address in every answer gives no further event.
    std::this_thread::sleep_for(300ms);
    // The 300 ms of sleep are about six heartbeats of 50 ms, so several answers naming the same
    // address have passed by now.
    EXPECT_EQ(a.events().named("live:source").size(), 1u);
    EXPECT_EQ(b.events().named("live:source").size(), 1u);

    // Ana's recording ends: her room is let go and Bia becomes the source.
    hold_a.reset();
    ASSERT_TRUE(eventually([&] { return rooms.leaves("sala-1") == 1; }));
    ASSERT_TRUE(eventually([&] { return b.events().named("live:source").size() == 2; }));
    EXPECT_EQ(json::parse(b.events().named("live:source")[1].payload),
              json::parse(R"({"liveMeetingId":"sala-1","email":"bia@orvane.com.br","me":true})"));
}

// The refusal rules: the check-in answers of the room, what the re-joins answer, and the outcome.
struct RefusalCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    bool recording;
    std::vector<int> checkins;        // statuses; 200 is an ordinary answer
    std::vector<std::string> rejoin;  // rooms the re-joins land in ("" = refused join)
    bool lost;                        // "sala_perdida" and the recording ended
    bool task_ends;                   // the task left the room by itself
    std::size_t joins;                // joins in all (the first included)
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, FollowTheRules) {
    const auto& c = GetParam();
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    test::TestApp t(options(server));
    sign_in_as(t, server.identity(), "ana@orvane.com.br");
    add_meeting(t, "m");
    // Joins before any script is set, so this one gets the ordinary answer and the scripted joins
    // are left for the re-joins.
    auto sala = join(t, "m", c.recording);
    ASSERT_TRUE(sala.has_value());
    std::vector<Reply> script;
    for (int status : c.checkins) {
        script.push_back(status == 200 ? Reply::json(json{{"elected", true}, {"electedEmail", "x@y"}})
                                       : Reply::empty(status));
    }
    // The scripts must be in place before the registration below, because that is what starts the
    // check-ins.
    rooms.script_checkins("sala-1", std::move(script));
    std::vector<Reply> joins;
    for (const auto& room : c.rejoin) {
        joins.push_back(
            room.empty() ? Reply::empty(503)
                         : Reply::json(json{{"liveMeetingId", room}, {"audio", {{"url", "ws://x"}, {"token", "t"}}}}));
    }
    rooms.script_join(std::move(joins));
    if (c.recording) start_recording(t, "m");
    auto hold =
        live::entrar_no_socket_da_sala(t.app(), *sala, c.recording ? live::Papel::Gravacao : live::Papel::Nota, "m");

    // Every scripted answer is used, then one ordinary check-in more.
    ASSERT_TRUE(eventually([&] {
        // A task that ends is recognised by its leave. One that goes on is recognised by a
        // check-in beyond the script, which also proves that it outlived the last refusal.
        return c.task_ends ? rooms.leaves("sala-1") == 1 : rooms.checkins("sala-1").size() > c.checkins.size();
    })) << c.name;
    EXPECT_EQ(rooms.joins().size(), c.joins) << c.name;
    EXPECT_EQ(!t.events().named("transcription:failed").empty(), c.lost) << c.name;
    if (c.lost) {
        EXPECT_EQ(json::parse(t.events().named("transcription:failed")[0].payload),
                  json::parse(R"({"source":"them","reason":"sala_perdida"})"));
    }
    EXPECT_EQ(recording(t), c.recording && !c.lost) << c.name;
    // Declared after the registration, so at the end of the test the lock is dropped before the
    // registration is released.
    auto guard = t.app().state<Salas>()->rooms.lock();
    ASSERT_TRUE(guard->contains("sala-1")) << c.name;  // the holder is still there
    // The room's entry and its task end separately: while a holder remains the entry stays, marked
    // inactive once the task has left.
    EXPECT_EQ(guard->at("sala-1").ativa, !c.task_ends) << c.name;
}

// A note gives up at its first 403. A recording re-joins after each refusal and is lost at the
// fourth in a row: three re-joins plus the first join make 4. In success_resets the 200 restarts
// the count, so five refusals give five re-joins, 6 joins in all, and no loss. Landing in another
// room loses it at once, a failed re-join does not, and 5xx answers cause no re-join.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(RefusalCase{"note_refused", false, {403}, {}, false, true, 1},
                      RefusalCase{
                          "four_refusals", true, {403, 403, 403, 403}, {"sala-1", "sala-1", "sala-1"}, true, true, 4},
                      RefusalCase{"success_resets",
                                  true,
                                  {403, 403, 200, 403, 403, 403},
                                  {"sala-1", "sala-1", "sala-1", "sala-1", "sala-1"},
                                  false,
                                  false,
                                  6},
                      RefusalCase{"other_room", true, {409}, {"sala-2"}, true, true, 2},
                      RefusalCase{"rejoin_fails", true, {403}, {""}, false, false, 2},
                      RefusalCase{"server_errors", true, {500, 502, 503}, {}, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zub
