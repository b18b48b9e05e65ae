// Following a meeting's shared note on a machine that does not record it, against the fake
// backend's join, check-in and room routes: one join and one socket per follow, what the room's
// messages become, the recording that takes the room over at each step, the stops, and the end
// of the room.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/async/chan.hpp"
#include "lib/log.hpp"
#include "live/com_audio.hpp"
#include "live/entrada.hpp"
#include "nota/acompanhar_nota.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/failing_event_sink.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/manual_file_watcher.hpp"
#include "support/recording_launcher.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Reply;
using test::WsReply;

// The room announces a heartbeat of 1000 ms, which this clock turns into 50 ms of real time.
test::TestAppOptions options(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    o.clock = std::make_shared<test::ScaledClock>(0.05);
    return o;
}

// One machine's view: an App on the shared server, with its meetings.
struct Machine {
    // Each machine has its own app, store and session, and shares only the server. That lets two
    // of them stand for two people in one room.
    explicit Machine(test::FakeBackend& server) : t(options(server)) {
        test::sign_in_directly(t, server.identity(), 3600s);
        for (const auto* id : {"m1", "m2"}) {
            Meeting m;
            m.id = id;
            // The fixture's join route gets the meeting's id back by cutting this prefix off the
            // title, so the two have to stay in step.
            m.title = std::string("Reunião ") + id;
            m.startedAtMs = 1;
            EXPECT_TRUE(insert_meeting(store(), m).has_value());
        }
    }
    Store& store() { return *t.app().state<Store>(); }
    // Answers the command's result, where null is a proper answer meaning that the note stays on
    // this machine. A failed command therefore gives the text "<failed>", which cannot be mistaken
    // for it.
    json watch(const std::string& meeting) {
        auto r = t.invoke("watch_shared_note", {{"meetingId", meeting}});
        // The message is built only when the check fails, so error() is not touched on a
        // successful result.
        EXPECT_TRUE(r.has_value()) << r.error().code;
        return r ? *r : json("<failed>");
    }
    std::optional<std::string> followed() { return nota::reuniao_da_nota_acompanhada(t.app()); }
    std::vector<RecordingEventSink::Event> events(std::string_view name) { return t.events().named(name); }

    test::TestApp t;
};

class SharedNoteFollow : public ::testing::Test {
protected:
    // The join route is registered here rather than left to the fake rooms, so that a test can act
    // while a join is in flight. The check-ins still go to the fake rooms, where the tests read
    // them.
    SharedNoteFollow() : rooms(server), b(server) {
        server.route("POST", "/api/v1/live/meetings", [this](const test::FakeRequest& request) {
            auto body = json::parse(request.body);
            // "Reunião m1" gives "m1". The length is counted in bytes on both sides, so the
            // accented letter does no harm, but a title shorter than the prefix would make substr
            // throw.
            std::string meeting = body.value("title", std::string()).substr(std::string("Reunião ").size());
            std::function<void()> hook;
            {
                // The handler and the test share the joins and the hooks. The hook is copied under
                // the lock and called after it is released, so a hook may itself use the helpers
                // that take this mutex.
                std::lock_guard lock(mutex);
                joins.push_back(body);
                hook = on_join;
            }
            // Runs before the answer is sent, while the app is still waiting for its join. This is
            // how the tests place a recording, a stop or a deletion in the middle of a follow.
            if (hook) hook();
            return Reply::json(json{{"liveMeetingId", "sala-" + meeting},
                                    {"heartbeatMs", 1000},
                                    {"audio", {{"url", room_url(meeting)}, {"token", "t-" + meeting}}}});
        });
        for (const auto* id : {"m1", "m2"}) {
            std::string meeting = id;
            // The meeting is captured by value, since the handler outlives the loop that registers
            // it.
            server.route_ws("/room-" + meeting, [this, meeting](const test::FakeRequest& request) {
                std::function<void()> hook;
                {
                    std::lock_guard lock(mutex);
                    hook = on_upgrade;
                }
                // The second point where a test can step in: the join has been answered and the
                // socket is not yet accepted.
                if (hook) hook();
                // Only the token handed out by the join for this same meeting opens the room, so a
                // mixed-up token shows as a failed follow.
                if (request.param("token") != "t-" + meeting) return WsReply::refuse(401);
                return WsReply::room(std::nullopt);
            });
        }
    }
    // The address already has a query, so the app must add its own parameters with "&" and keep
    // the "v=2".
    std::string room_url(const std::string& meeting) {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + "/room-" + meeting + "?v=2";
    }
    std::size_t join_count() {
        std::lock_guard lock(mutex);
        return joins.size();
    }
    // Passing nullptr removes the hook. The tests do so between cases, since a hook left in place
    // would act on the next join as well.
    void hook_join(std::function<void()> f) {
        std::lock_guard lock(mutex);
        on_join = std::move(f);
    }
    void hook_upgrade(std::function<void()> f) {
        std::lock_guard lock(mutex);
        on_upgrade = std::move(f);
    }

    // Declared before the server and the machine, so it is there for all they log, from their
    // construction to their end.
    log::Capture capture;
    test::FakeBackend server;
    test::FakeLiveRooms rooms;
    Machine b;
    std::mutex mutex;
    std::vector<json> joins;
    std::function<void()> on_join;
    std::function<void()> on_upgrade;
};

TEST_F(SharedNoteFollow, a_follow_joins_once_opens_one_socket_without_audio_and_answers_the_room) {
    EXPECT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    // The room's own parameter comes first, followed by audio=0, which tells the room that this
    // socket brings no sound, and the token from the join.
    EXPECT_EQ(session->request().query, "v=2&audio=0&token=t-m1");
    ASSERT_EQ(join_count(), 1u);
    EXPECT_EQ(joins[0]["sendsAudio"], false);
    EXPECT_TRUE(capture.has("acompanhando a nota da sala"));
    EXPECT_EQ(b.followed(), "m1");
    EXPECT_EQ(nota::sala_da_nota_acompanhada(b.t.app()), "sala-m1");

    // Asking again for the meeting already followed gives the same room from the current follow,
    // with neither a join nor a socket.
    EXPECT_EQ(b.watch("m1"), "sala-m1");
    EXPECT_EQ(join_count(), 1u);
    // Proving an absence needs a wait: 300 ms for a second socket that must not come.
    EXPECT_EQ(server.next_ws_session(300ms), nullptr);

    // The interface's updates for this meeting go out on the note's socket.
    EXPECT_TRUE(send_to_open_room(b.t.app(), "m1", json{{"type", "note"}, {"update", "u"}}));
    ASSERT_TRUE(session->wait_frames(1));
    EXPECT_EQ(session->frames()[0].data, R"({"type":"note","update":"u"})");
}

TEST_F(SharedNoteFollow, the_room_check_in_reports_the_open_note_screen) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    ASSERT_TRUE(b.t.invoke("shared_note_screen", {{"meetingId", "m1"}, {"open", true}}).has_value());
    ASSERT_TRUE(eventually([&] {
        // Looks through all check-ins and not just the first, because those sent before the screen
        // opened may still report it closed.
        for (const auto& c : rooms.checkins("sala-m1"))
            if (c.value("noteOpen", false)) return true;
        return false;
    }));
    // Closing another meeting's screen leaves this one open.
    ASSERT_TRUE(b.t.invoke("shared_note_screen", {{"meetingId", "m2"}, {"open", false}}).has_value());
    // The screen state belongs to one meeting, so a close that names another one is ignored.
    EXPECT_TRUE(tela_da_nota_aberta(b.t.app(), "m1"));
    ASSERT_TRUE(b.t.invoke("shared_note_screen", {{"meetingId", "m1"}, {"open", false}}).has_value());
    EXPECT_FALSE(tela_da_nota_aberta(b.t.app(), "m1"));
}

TEST_F(SharedNoteFollow, the_rooms_messages_become_events_and_stored_voices) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->send_json({{"type", "note"}, {"update", "u1"}});
    session->send_json({{"type", "presence"}, {"state", "s1"}});
    session->send_json({{"type", "note_compact"}});
    session->send_json({{"type", "resumed"}});
    session->send_json({{"type", "speaker"}, {"personId", "p1"}, {"name", "Ana"}, {"label", "A"}});
    session->send_json({{"type", "idle"}});
    // The voices event comes from the last message here that produces one. Messages are handled in
    // order, so once it is seen the earlier events can be checked without further waits.
    ASSERT_TRUE(eventually([&] { return b.events("meeting:voices").size() == 1; }));
    ASSERT_EQ(b.events("live:note").size(), 1u);
    EXPECT_EQ(b.events("live:note")[0].payload, R"({"meetingId":"m1","update":"u1"})");
    ASSERT_EQ(b.events("live:presence").size(), 1u);
    // The room calls this field "state", while the interface gets it as "update", in the same
    // shape as a note.
    EXPECT_EQ(b.events("live:presence")[0].payload, R"({"meetingId":"m1","update":"s1"})");
    EXPECT_EQ(b.events("live:noteCompact")[0].payload, R"("m1")");
    EXPECT_EQ(b.events("transcription:resumed")[0].payload, R"("m1")");
    EXPECT_EQ(b.events("meeting:voices")[0].payload, R"("m1")");
    auto speakers = list_speakers(b.store(), "m1").value();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers[0].label, "A");
}

TEST_F(SharedNoteFollow, the_first_segment_lands_at_the_end_of_the_stored_transcript) {
    // A segment at 90 s stands for a transcript made before the follow, and marks the end that new
    // text has to come after.
    ASSERT_TRUE(insert_segment(b.store(), "m1", SpeakerSource::them, 90'000, "antes", std::nullopt).has_value());
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->send_json({{"type", "segment"}, {"text", "depois"}, {"seq", 1}, {"speaker", "B"}});
    ASSERT_TRUE(eventually([&] { return transcript(b.store(), "m1").value().size() == 2; }));
    auto last = transcript(b.store(), "m1").value().back();
    EXPECT_EQ(last.text, "depois");
    // The new segment counts on from the last stored time instead of from zero. The 5 s of room
    // cover the time between the start of the follow and the message.
    EXPECT_GE(last.atMs, 90'000);
    EXPECT_LT(last.atMs, 95'000);
    // A label without an e-mail makes no voice attribution.
    EXPECT_TRUE(list_speakers(b.store(), "m1").value().empty());
}

TEST_F(SharedNoteFollow, a_reclassified_meeting_schedules_a_re_read_and_a_new_title_does_not) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->send_json({{"type", "meeting"}, {"title", "Novo título"}});
    // A marker: messages are handled in order, so when the note's event arrives the new title has
    // been dealt with, and the absence of a GET can be checked.
    session->send_json({{"type", "note"}, {"update", "marca"}});
    ASSERT_TRUE(eventually([&] { return b.events("live:note").size() == 1; }));
    EXPECT_EQ(meeting_by_id(b.store(), "m1").value()->title, "Novo título");
    EXPECT_TRUE(server.requests_to("/api/v1/live/meetings/sala-m1", "GET").empty());
    session->send_json({{"type", "meeting"}, {"reclassified", true}});
    // The re-read is only scheduled by the message, so it is awaited rather than expected at once.
    EXPECT_TRUE(eventually([&] { return !server.requests_to("/api/v1/live/meetings/sala-m1", "GET").empty(); }));
}

TEST_F(SharedNoteFollow, a_room_closed_by_the_server_is_announced_once) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    session->close();
    ASSERT_TRUE(eventually([&] { return b.events("live:noteRoomClosed").size() == 1; }));
    EXPECT_EQ(b.events("live:noteRoomClosed")[0].payload, R"("m1")");
    // By the time the closing is announced the follow has been removed, so the interface can start
    // a new one in response.
    EXPECT_EQ(b.followed(), std::nullopt);
    EXPECT_TRUE(capture.has("a sala da nota fechou"));
    // Leaves time for a second announcement before the count is checked again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.events("live:noteRoomClosed").size(), 1u);
}

TEST_F(SharedNoteFollow, an_unwatch_closes_the_socket_without_announcing_it) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(b.t.invoke("unwatch_shared_note").has_value());
    EXPECT_TRUE(capture.has("deixou de acompanhar a nota da sala"));
    EXPECT_EQ(b.followed(), std::nullopt);
    ASSERT_TRUE(session->wait_ended());
    // The reader logs the closing in this case too. The log line is awaited first, because
    // checking for the missing event before the reader has ended would prove nothing.
    ASSERT_TRUE(eventually([&] { return capture.has("a sala da nota fechou"); }));
    EXPECT_TRUE(b.events("live:noteRoomClosed").empty());
}

TEST_F(SharedNoteFollow, following_another_meeting_ends_the_first) {
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    // Fetched before the second follow opens its own socket, so this is surely the one of m1.
    auto first = server.next_ws_session();
    ASSERT_EQ(b.watch("m2"), "sala-m2");
    EXPECT_EQ(b.followed(), "m2");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->wait_ended());
    EXPECT_TRUE(capture.has("deixou de acompanhar a nota da sala"));
}

TEST_F(SharedNoteFollow, a_late_reader_spares_a_newer_follow_of_its_meeting) {
    auto nota = b.t.app().state<NotaAoVivo>();
    NotaAcompanhada newer;
    newer.reuniao = "m1";
    newer.sala = "sala-m1";
    // Each follow carries a number, and a reader may remove only the follow with its own. Here 7
    // is planted for the same meeting while the reader below runs as 3.
    newer.numero = 7;
    nota->current.lock()->emplace(std::move(newer));
    auto [sender, receiver] = async::channel<live::EventoDaSala>(4);
    // Dropping the only sender closes the channel, so the reader finds the end at once, as it
    // would after the room closed.
    sender = {};
    test::co_run(b.t.app().runtime().get_executor(), nota::ler_sala_da_nota(b.t.app(), "m1", std::move(receiver), 3));
    // Meeting and room are equal, so only the numbers differ. A comparison by meeting alone would
    // have removed the newer follow and told the interface that its room had closed.
    EXPECT_EQ(b.followed(), "m1");
    EXPECT_TRUE(capture.has("a sala da nota fechou"));
    EXPECT_TRUE(b.events("live:noteRoomClosed").empty());
}

TEST_F(SharedNoteFollow, a_recording_of_the_meeting_carries_the_note_instead) {
    // Already recording: the recording's room, nothing opened.
    live::mark_room_with_audio(b.t.app(), "m1", "sala-gravando");
    // The answer is the room the recording is in, so the interface gets a usable room although no
    // follow exists.
    EXPECT_EQ(b.watch("m1"), "sala-gravando");
    EXPECT_EQ(join_count(), 0u);
    EXPECT_TRUE(capture.has("a nota usa o socket da gravação — não abre o seu"));
    EXPECT_EQ(b.followed(), std::nullopt);
}

TEST_F(SharedNoteFollow, a_recording_that_starts_during_the_follow_wins_at_every_step) {
    struct Case {
        std::string name;
        bool at_join;  // else at the socket's opening
    };
    for (const Case& c : {Case{"after the join", true}, Case{"after the socket opened", false}}) {
        // Marks the meeting as recorded from inside a server handler, at a moment when the follow
        // has passed its first check and cannot know of it yet.
        auto mark = [this] { live::mark_room_with_audio(b.t.app(), "m1", "sala-gravando"); };
        if (c.at_join) {
            hook_join(mark);
        } else {
            hook_upgrade(mark);
        }
        // The answer is the recording's room and not "sala-m1", which the join itself returned.
        EXPECT_EQ(b.watch("m1"), "sala-gravando") << c.name;
        EXPECT_EQ(b.followed(), std::nullopt) << c.name;
        hook_join(nullptr);
        hook_upgrade(nullptr);
        // The mark has to go before the next case. If it stayed, the next watch would answer from
        // it at once and never reach the step under test.
        live::esquecer_audio_da_reuniao(b.t.app(), "m1");
    }
    EXPECT_TRUE(capture.has("a gravação chegou no meio — a nota larga o socket dela"));
    // The socket opened for the second case was let go.
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->wait_ended());
}

TEST_F(SharedNoteFollow, a_stop_during_the_follow_is_not_lost) {
    // The stop arrives while the join is unanswered, when there is no registered follow to remove.
    // It has to be remembered until the follow tries to take its place.
    hook_join([this] { parar_de_acompanhar_nota(b.t.app()); });
    EXPECT_EQ(b.watch("m1"), nullptr);
    EXPECT_EQ(b.followed(), std::nullopt);
    auto session = server.next_ws_session();
    // The stop does not cut the follow short: the socket is still opened, and let go once the stop
    // is noticed.
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->wait_ended());
    hook_join(nullptr);
    // A recording's start after the follow stops it too.
    ASSERT_EQ(b.watch("m1"), "sala-m1");
    parar_de_acompanhar_nota(b.t.app());
    EXPECT_EQ(b.followed(), std::nullopt);
}

TEST_F(SharedNoteFollow, a_deletion_during_the_follow_stops_it_only_for_that_meeting) {
    struct Case {
        std::string name;
        std::string deleted;
        json answer;
    };
    // The followed meeting last: a deleted meeting stays deleted.
    const Case cases[] = {
        {"another meeting", "m2", "sala-m1"},
        {"the followed meeting", "m1", nullptr},
    };
    for (const auto& c : cases) {
        // The hook refers to the case of this turn, so it is removed again below before that case
        // goes out of reach.
        hook_join([this, &c] { esquecer_nota_da_reuniao_apagada(b.t.app(), c.deleted); });
        EXPECT_EQ(b.watch("m1"), c.answer) << c.name;
        hook_join(nullptr);
        // Fetched in both cases, so that each turn takes its own socket and none is left over for
        // the next.
        auto session = server.next_ws_session();
        ASSERT_NE(session, nullptr) << c.name;
        if (c.answer.is_null()) {
            EXPECT_EQ(b.followed(), std::nullopt) << c.name;
            EXPECT_TRUE(session->wait_ended()) << c.name;
        } else {
            EXPECT_EQ(b.followed(), "m1") << c.name;
            // Ends the follow before the next case, where a second watch of m1 would otherwise be
            // answered from it without a join.
            ASSERT_TRUE(b.t.invoke("unwatch_shared_note").has_value());
        }
    }
    // A later follow of the deleted meeting keeps nothing either.
    EXPECT_EQ(b.watch("m1"), nullptr);
    EXPECT_EQ(b.followed(), std::nullopt);
}

TEST_F(SharedNoteFollow, a_reader_stores_nothing_for_a_deleted_meeting) {
    // Only the deletion is noted; the meeting's row stays in the store. The last check can
    // therefore see that its title was left alone.
    esquecer_nota_da_reuniao_apagada(b.t.app(), "m1");
    auto [sender, receiver] = async::channel<live::EventoDaSala>(4);
    live::evento::Segment segment;
    segment.text = "depois";
    segment.seq = 1;
    segment.speaker = "A";
    live::evento::Meeting renamed;
    renamed.title = "Novo título";
    // All three messages are queued before the reader runs, and fit the capacity of 4, so try_send
    // has no reason to refuse.
    ASSERT_TRUE(sender.try_send(segment).has_value());
    ASSERT_TRUE(sender.try_send(live::evento::Speaker{"p1", std::string("A"), "Ana"}).has_value());
    ASSERT_TRUE(sender.try_send(renamed).has_value());
    // Closes the channel, but what is queued can still be read: the reader goes through all three
    // messages and then ends.
    sender = {};
    test::co_run(b.t.app().runtime().get_executor(), nota::ler_sala_da_nota(b.t.app(), "m1", std::move(receiver), 1));
    EXPECT_TRUE(transcript(b.store(), "m1").value().empty());
    EXPECT_TRUE(list_speakers(b.store(), "m1").value().empty());
    EXPECT_EQ(meeting_by_id(b.store(), "m1").value()->title, "Reunião m1");
}

TEST_F(SharedNoteFollow, a_reader_that_fails_removes_its_own_follow) {
    // A bare App whose event sink fails on the note's update.
    auto sink = std::make_shared<test::FailingEventSink>("live:note");
    // A separate App is built from its parts because the sink has to be one that throws. The
    // machine's own App already has a recording sink.
    App::Parts parts;
    parts.settings = b.t.app().settings();
    parts.events = sink;
    parts.file_watcher = std::make_shared<platform::ManualFileWatcher>();
    parts.launcher = std::make_shared<platform::RecordingLauncher>();
    App app(std::move(parts));
    auto nota = std::make_shared<NotaAoVivo>();
    // Only the note's state is managed. That is enough here, since a note update goes to the event
    // sink.
    app.manage(nota);
    NotaAcompanhada own;
    own.reuniao = "m1";
    own.sala = "sala-m1";
    // The same number as the reader's below, which makes this follow its own and lets it be
    // removed.
    own.numero = 3;
    nota->current.lock()->emplace(std::move(own));

    auto [sender, receiver] = async::channel<live::EventoDaSala>(4);
    ASSERT_TRUE(sender.try_send(live::evento::Note{"u1"}).has_value());
    // The sender stays: only the failure ends the reader.
    EXPECT_NO_THROW(
        test::co_run(app.runtime().get_executor(), nota::ler_sala_da_nota(app, "m1", std::move(receiver), 3)));
    // A failure takes the same way out as a closed room: the follow is removed and the closing
    // announced, so the interface is not left waiting on a dead reader.
    EXPECT_EQ(nota::reuniao_da_nota_acompanhada(app), std::nullopt);
    EXPECT_TRUE(capture.has("a leitura da sala da nota falhou"));
    EXPECT_EQ(sink->recorded().named("live:noteRoomClosed").size(), 1u);
    // No TestApp owns this App, so the test shuts it down itself.
    app.shutdown();
}

TEST_F(SharedNoteFollow, another_meeting_live_here_keeps_the_note_local) {
    LiveSession session;
    session.snapshot.meeting_id = "m2";
    // A live session of m2 is enough to refuse the note of m1. The check comes before the join, so
    // the server is not asked at all.
    b.t.app().state<Live>()->current.lock()->emplace(std::move(session));
    EXPECT_EQ(b.watch("m1"), nullptr);
    EXPECT_EQ(join_count(), 0u);
    EXPECT_TRUE(capture.has("a nota não entra: já há outra reunião ao vivo nesta máquina"));
    b.t.app().state<Live>()->current.lock()->reset();
}

TEST_F(SharedNoteFollow, two_machines_one_records_the_other_follows) {
    Machine a(server);
    // Machine A counts as recording through this mark alone, so its watch answers without a join
    // and the single join below is B's.
    live::mark_room_with_audio(a.t.app(), "m1", "sala-m1");
    EXPECT_EQ(a.watch("m1"), "sala-m1");
    EXPECT_EQ(b.watch("m1"), "sala-m1");
    EXPECT_EQ(join_count(), 1u);
    EXPECT_EQ(a.followed(), std::nullopt);
    EXPECT_EQ(b.followed(), "m1");
    auto session = server.next_ws_session();
    ASSERT_NE(session, nullptr);
    // The fake sends this as the room would pass on A's edit. A has no note socket, so the event
    // may appear only at B.
    session->send_json({{"type", "note"}, {"update", "de A"}});
    ASSERT_TRUE(eventually([&] { return b.events("live:note").size() == 1; }));
    EXPECT_TRUE(a.events("live:note").empty());
}

TEST_F(SharedNoteFollow, no_room_means_the_note_stays_here) {
    // Takes the place of the fixture's join route for the rest of the test.
    server.reply("POST", "/api/v1/live/meetings", Reply::empty(500));
    EXPECT_EQ(b.watch("m1"), nullptr);
    EXPECT_EQ(b.followed(), std::nullopt);
    // Now the join succeeds but names a local port where no server of this test listens, so the
    // follow fails one step later, at the socket. The answer is null in both cases.
    server.reply(
        "POST", "/api/v1/live/meetings",
        Reply::json(json{{"liveMeetingId", "sala-m1"}, {"audio", {{"url", "ws://127.0.0.1:1/x"}, {"token", "t"}}}}));
    EXPECT_EQ(b.watch("m1"), nullptr);
    EXPECT_TRUE(capture.has("a nota não entrou na sala — fica só nesta máquina"));
}

}  // namespace
}  // namespace zub
