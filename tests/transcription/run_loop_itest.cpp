// The live transcription's run loop: room events fed straight into its queue (segment times,
// the copilot's turns, voices, recaps, speakers, room changes, pauses), and a real room
// connection on 127.0.0.1 that drops and comes back, or does not (re-join, hints first on the
// new socket, back-off, give-up, a stop while waiting, a room that moved).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "copilot/copilot.hpp"
#include "falantes/voices.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"
#include "transcription/rota_da_sala.hpp"
#include "transcription/run_loop.hpp"

namespace zub::transcription {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
namespace ev = live::evento;

// Goes into both the current LiveSession and the LoopContext, so the loop and the session the
// tests put in place carry the same number.
constexpr std::uint64_t kNumber = 41;
// Eight steps of 5 ms: the number of steps bounds the join attempts (the tests below count eight),
// and the short waits let a test go through all of them in moments.
constexpr Backoff kFastBackoff{5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms};

// A failed ASSERT returns from this helper and not from the test that called it, so the caller
// goes on with the failure recorded.
void add_meeting(test::TestApp& t, const std::string& id) {
    Meeting m;
    m.id = id;
    m.title = "Reunião " + id;
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
}

// Replaces whatever session is current. It has to run before the loop starts, because the tests
// treat an empty `current` as the end of the transcription.
void make_current(App& app, const std::string& meeting, std::uint64_t number) {
    LiveSession s;
    s.snapshot.meeting_id = meeting;
    s.snapshot.recording = true;
    s.number = number;
    *app.state<Live>()->current.lock() = std::move(s);
}

// Ends the session from outside the loop, as a user's stop would look to it: the loop finds
// `current` empty. The session is moved into `taken`, declared outside the inner block, so its
// destructor runs after the lock is released.
void stop_live(App& app) {
    std::optional<LiveSession> taken;
    {
        auto guard = app.state<Live>()->current.lock();
        taken = std::move(*guard);
        // A moved-from optional still holds a value, so without this reset `current` would go on
        // looking like a running session.
        guard->reset();
    }
}

bool current(App& app) {
    return app.state<Live>()->current.lock()->has_value();
}

// Starts the loop on the App's runtime; the flag turns true when it ended.
std::shared_ptr<std::atomic<bool>> start_loop(App& app, LoopContext context) {
    // Shared between the caller and the completion handler, so the flag stays valid whichever of
    // them goes away first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The handler ignores the exception pointer: the flag turns true for a normal end and for an
    // escaped exception alike, so a test that cares about the difference has to look at the events
    // or the log.
    boost::asio::co_spawn(app.runtime(), run_live_transcription(std::move(context)),
                          [done](std::exception_ptr) { *done = true; });
    return done;
}

// An event as "name payload", the payload's keys sorted.
std::string line(std::string_view name, const json& payload) {
    return std::string(name) + " " + payload.dump();
}

// The source is fixed to "them"; failure("sala_caiu") gives transcription:failed
// {"reason":"sala_caiu","source":"them"}, in the form names_of returns.
std::string failure(std::string_view reason) {
    return line(kTranscriptionFailed, json{{"source", "them"}, {"reason", reason}});
}

// Keeps the order in which the events were sent, across all the wanted names, so one comparison
// checks both content and order. Parsing and dumping the payload again makes the result
// independent of its key order and spacing.
std::vector<std::string> names_of(test::TestApp& t, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& e : t.events().events()) {
        for (const auto& w : wanted) {
            if (e.name == w) out.push_back(line(e.name, json::parse(e.payload)));
        }
    }
    return out;
}

// One string for each warning with exactly this message, its fields written as "k=v " in logged
// order. The space after the last field stays, which is why the expected strings end in one; a
// warning without fields gives an empty string and still counts.
std::vector<std::string> warn_lines(const log::Capture& logs, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.message != message || r.level != log::Level::warn) continue;
        std::string fields;
        for (const auto& [k, v] : r.fields) fields += k + "=" + v + " ";
        out.push_back(fields);
    }
    return out;
}

// ---- the event table, fed straight into the loop's queue ----

struct FedLoop {
    // A negative offset puts the transcript's origin in the past: with -1500 and a clock that has
    // not moved, a segment gets 1500 ms. The meeting is stored and made current before the loop
    // can start.
    explicit FedLoop(std::int64_t origin_offset_ms = 0, bool start = true) : t(options()) {
        add_meeting(t, "m");
        make_current(t.app(), "m", kNumber);
        // The queue is bounded and `feed` does not wait for room, so what a test feeds before `go`
        // has to fit in kRoomEventQueue.
        auto [tx, rx] = async::channel<live::EventoDaSala>(live::kRoomEventQueue);
        sender.emplace(std::move(tx));
        LoopContext c;
        c.app = &t.app();
        c.events = std::move(rx);
        c.meeting_id = "m";
        c.live_meeting_id = "sala-1";
        c.clock_origin_ms = clock().system_now_ms() + origin_offset_ms;
        c.route = std::make_shared<RotaDaSala>();
        c.number = kNumber;
        c.rate = 16000;
        c.backoff = kFastBackoff;
        context = std::move(c);
        if (start) go();
    }
    // Starts the loop (a loop made with start false: events fed before find a full queue).
    void go() { done = start_loop(t.app(), std::move(*context)); }
    static test::TestAppOptions options() {
        test::TestAppOptions o;
        // Time moves when a test advances it and not by itself, which lets the tests compare
        // transcript times exactly.
        o.manual_clock = true;
        return o;
    }
    ManualClock& clock() { return *t.manual_clock(); }
    Store& store() { return *t.app().state<Store>(); }
    void feed(live::EventoDaSala event) { ASSERT_TRUE(sender->try_send(std::move(event))); }
    // Ends the queue without a drop and waits for the loop to end.
    void finish() {
        // Dropping the one sender closes the channel. The loop still handles what is queued before
        // it ends, so after `finish` a test can check the effects of everything it fed.
        sender.reset();
        ASSERT_TRUE(eventually([&] { return done->load(); }, 5s));
    }
    std::vector<json> segment_events() {
        std::vector<json> out;
        for (const auto& e : t.events().named(kTranscriptionSegment)) out.push_back(json::parse(e.payload));
        return out;
    }

    // Declared first and so destroyed last: the context holds a plain pointer to this App, and the
    // sender and context must go before it.
    test::TestApp t;
    std::optional<async::Sender<live::EventoDaSala>> sender;
    std::optional<LoopContext> context;
    std::shared_ptr<std::atomic<bool>> done;
};

// Sets the number and the text alone; label, name, email and replay keep their defaults unless a
// test fills them in.
ev::Segment segment(std::int64_t seq, std::string text) {
    ev::Segment s;
    s.seq = seq;
    s.text = std::move(text);
    return s;
}

TEST(RunLoopEvents, a_repeated_number_keeps_the_time_of_its_first_sighting) {
    FedLoop loop(-1500);
    loop.feed(segment(7, "primeiro"));
    // The first segment must be handled before the clock moves. Otherwise it could be timed after
    // the advance, at 3500 instead of 1500.
    ASSERT_TRUE(eventually([&] { return loop.segment_events().size() == 1; }));
    loop.clock().advance(2s);
    loop.feed(segment(7, "segundo texto"));
    loop.feed(segment(-3, "outro número"));
    loop.finish();

    auto stored = transcript(loop.store(), "m");
    ASSERT_TRUE(stored.has_value());
    // The repeated number came with another text, so it is a row of its own that takes over the
    // first one's 1500 ms. The number -3 is new and gets 1500 + 2000 = 3500.
    ASSERT_EQ(stored->size(), 3u);
    std::vector<std::pair<std::string, std::int64_t>> times;
    for (const auto& s : *stored) times.emplace_back(s.text, s.atMs);
    EXPECT_EQ(times, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"primeiro", 1500}, {"segundo texto", 1500}, {"outro número", 3500}}));
}

// A queue full of segments is stored in bursts; what the room sent in between keeps its place.
TEST(RunLoopEvents, queued_segments_are_stored_together_in_arrival_order_around_other_messages) {
    // Not started yet, so all 62 messages (60 segments, one repeat, one note) are waiting when the
    // loop first reads its queue and it has bursts to store.
    FedLoop loop(-1000, false);
    std::vector<std::string> expected;
    for (int seq = 1; seq <= 60; ++seq) {
        loop.feed(segment(seq, "trecho " + std::to_string(seq)));
        expected.push_back("segment " + std::to_string(seq));
        if (seq == 30) {
            loop.feed(segment(30, "trecho 30"));  // a repeat inside the burst: stored once
            ev::Note note;
            note.update = "nota no meio";
            // Falls between segments 30 and 31. If the loop stored a burst past the note and
            // announced the note afterwards, the order compared below would differ.
            loop.feed(note);
            expected.push_back("note");
        }
    }
    loop.go();
    loop.finish();

    std::vector<std::string> seen;
    for (const auto& e : loop.t.events().events()) {
        // The room's number comes back as a string under "turn", hence the get<std::string>.
        if (e.name == kTranscriptionSegment)
            seen.push_back("segment " + json::parse(e.payload)["turn"].get<std::string>());
        if (e.name == kLiveNote) seen.push_back("note");
    }
    EXPECT_EQ(seen, expected);
    auto stored = transcript(loop.store(), "m");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 60u);
}

TEST(RunLoopEvents, transcript_time_counts_from_the_origin_and_never_goes_below_zero) {
    struct Case {
        const char* name;
        std::int64_t origin_offset_ms;
        std::int64_t at_ms;
    };
    // The time is now minus the origin: 1500 ms for the first case, and -60000 for the last, which
    // is held at 0.
    const Case cases[] = {
        {"origin 1500 ms ago", -1500, 1500},
        {"origin now", 0, 0},
        {"origin in the future", 60'000, 0},
    };
    for (const auto& c : cases) {
        FedLoop loop(c.origin_offset_ms);
        loop.feed(segment(1, "olá"));
        loop.finish();
        auto events = loop.segment_events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0]["atMs"], c.at_ms) << c.name;
    }
}

TEST(RunLoopEvents, only_new_unreplayed_turns_reach_the_copilot_with_label_and_name_apart) {
    FedLoop loop(-1000);
    // The copilot is bound to the meeting and switched on before the first event, since its queue
    // of turns lives in that binding.
    copilot::copilot_vincular_reuniao(loop.t.app(), "m");
    copilot::copilot_ligar(loop.t.app(), true);
    // A local row without the room's number, with the text that segment 5 repeats later as a
    // replay: the row that replay has to adopt.
    ASSERT_TRUE(insert_segment(loop.store(), "m", SpeakerSource::them, 0, "já estava aqui", std::nullopt).has_value());

    struct Case {
        const char* name;
        std::int64_t seq;
        const char* text;
        std::optional<std::string> label;
        std::optional<std::string> speaker_name;
        bool replay;
        bool reaches_copilot;
    };
    const Case cases[] = {
        {"name and label", 1, "um dois", "B", "Ana", false, true},
        {"label only", 2, "tres quatro", "B", std::nullopt, false, true},
        {"neither (the other side)", 3, "cinco seis", std::nullopt, std::nullopt, false, true},
        {"the same segment again (not new)", 1, "um dois", "B", "Ana", false, false},
        {"replayed new segment", 4, "sete oito", "C", "Caio", true, false},
        {"replay adopting the local copy", 5, "já estava aqui", std::nullopt, std::nullopt, true, false},
    };
    // Built in feeding order from the cases marked as reaching the copilot. The whole queue is
    // compared, so a repeated or replayed turn that slipped in would fail the test.
    std::vector<Fala> expected;
    for (const auto& c : cases) {
        auto s = segment(c.seq, c.text);
        s.speaker = c.label;
        s.speakerName = c.speaker_name;
        s.replay = c.replay;
        loop.feed(s);
        // 1000 is the origin's offset; the clock never moves in this test, so the expected turns
        // share one time.
        if (c.reaches_copilot) expected.push_back(Fala{c.label, c.speaker_name, c.text, 1000});
    }
    loop.finish();

    auto fields = loop.t.app().state<Copilot>()->fields.lock();
    ASSERT_TRUE(fields->binding.has_value());
    EXPECT_EQ(fields->binding->queue, expected);
    // The replayed new row is stored and shown; the adopted local copy is not stored again.
    std::vector<std::string> shown;
    for (const auto& e : loop.segment_events()) shown.push_back(e["text"]);
    EXPECT_EQ(shown, (std::vector<std::string>{"um dois", "tres quatro", "cinco seis", "sete oito"}));
    auto stored = transcript(loop.store(), "m");
    ASSERT_TRUE(stored.has_value());
    // The local row plus segments 1 to 4. The repeat of 1 and the adopted replay 5 add none.
    EXPECT_EQ(stored->size(), 5u);
}

TEST(RunLoopEvents, voices_are_matched_only_for_a_label_with_an_email) {
    FedLoop loop;
    struct Case {
        std::int64_t seq;
        const char* text;
        std::optional<std::string> label;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {1, "a", "B", "bia@orvane.com.br"},           {2, "b", "C", std::nullopt},
        {3, "c", std::nullopt, "caio@orvane.com.br"}, {4, "d", "D", std::nullopt},
        {4, "d", "D", "davi@orvane.com.br"},  // a known segment still hands its voice over
    };
    for (const auto& c : cases) {
        auto s = segment(c.seq, c.text);
        s.speaker = c.label;
        s.speakerEmail = c.email;
        loop.feed(s);
    }
    loop.finish();
    auto& seen = loop.t.app().ensure<falantes::SeenVoices>();
    // mark_seen answers false for a voice that is already marked, so it serves as the probe here;
    // asking also marks the voice, so each label can be asked about once.
    EXPECT_FALSE(seen.mark_seen("m", "B"));  // handed over already
    EXPECT_TRUE(seen.mark_seen("m", "C"));
    // Segment 4 came first without an email and then again with one, so the voice was handed over
    // by a message that stored nothing new.
    EXPECT_FALSE(seen.mark_seen("m", "D"));
}

TEST(RunLoopEvents, a_fault_inside_the_loop_ends_the_transcription_as_a_failure) {
    FedLoop loop;
    // The loop calls this hook while it handles a Meeting message whose flag is true, so the
    // exception starts inside the loop and not in the test.
    attach_loop_hooks(loop.t.app(), LoopHooks{[](App&, std::string_view) { throw std::runtime_error("defeito"); }});
    log::Capture logs;
    loop.feed(ev::Meeting{std::nullopt, true});
    // The sender is still open here, so it is the fault and not a closed queue that ends the loop.
    ASSERT_TRUE(eventually([&] { return loop.done->load(); }, 5s));
    EXPECT_FALSE(current(loop.t.app()));
    auto failures = names_of(loop.t, {std::string(kTranscriptionFailed)});
    EXPECT_EQ(failures, std::vector<std::string>{failure("falha_interna")});
    bool logged = false;
    for (const auto& r : logs.records()) {
        // The record must carry exactly one field, and its value is the exception's own text.
        if (r.level == log::Level::error && r.message == "a transcrição parou por uma falha inesperada")
            logged = r.fields.size() == 1 && r.fields[0].second == "defeito";
    }
    EXPECT_TRUE(logged) << logs.text();
}

TEST(RunLoopEvents, room_messages_become_stored_changes_and_events) {
    FedLoop loop;
    std::vector<std::string> rereads;
    attach_loop_hooks(loop.t.app(), LoopHooks{[&](App&, std::string_view id) { rereads.emplace_back(id); }});
    // A recap that is there already, so the test can see the readable one from the room replace
    // it.
    ASSERT_TRUE(save_recap(loop.store(),
                           Recap{"m", "antiga", "resumo", {RecapItem{"enviar ata", "Ana", false}}, 5, std::nullopt})
                    .has_value());
    log::Capture logs;

    loop.feed(ev::Resumed{});
    loop.feed(ev::Note{"n1"});
    loop.feed(ev::Presence{"p1"});
    loop.feed(ev::NoteCompact{});
    // Not JSON: it is logged as unreadable and the stored recap stays as it was, but live:recap is
    // still sent.
    loop.feed(ev::Recap{"isto não é json"});
    loop.feed(ev::Recap{R"({"meetingId":"outra","sourceId":"s2","summary":"novo","items":[],"createdAtMs":9})"});
    // By now the stored recap has an empty item list, so this check matches no item; it is
    // announced all the same.
    loop.feed(ev::RecapCheck{"nada com este texto", true});
    loop.feed(ev::Speaker{"p-1", std::string("B"), "Bia"});
    loop.feed(ev::Meeting{std::nullopt, true});
    loop.feed(ev::Meeting{std::string("Novo título"), false});
    loop.feed(ev::Paused{"desconhecido"});
    loop.feed(ev::NoteCompact{});
    loop.finish();

    // The three live:recap lines belong to the unreadable recap, the readable one and the check.
    // The unknown pause reason is passed on word for word, and the live:noteCompact after it shows
    // that the loop went on.
    EXPECT_EQ(names_of(loop.t, {"transcription:resumed", "live:note", "live:presence", "live:noteCompact", "live:recap",
                                "meeting:voices", "transcription:failed"}),
              (std::vector<std::string>{
                  R"(transcription:resumed "m")",
                  line(kLiveNote, json{{"meetingId", "m"}, {"update", "n1"}}),
                  line(kLivePresence, json{{"meetingId", "m"}, {"update", "p1"}}),
                  R"(live:noteCompact "m")",
                  R"(live:recap "m")",
                  R"(live:recap "m")",
                  R"(live:recap "m")",
                  R"(meeting:voices "m")",
                  failure("desconhecido"),
                  R"(live:noteCompact "m")",
              }));
    EXPECT_EQ(warn_lines(logs, "recap da sala veio ilegível").size(), 1u);
    auto recap = recap_of(loop.store(), "m");
    // Two layers: the outer value says the read worked, the inner one that the meeting has a
    // recap.
    ASSERT_TRUE(recap.has_value() && recap->has_value());
    EXPECT_EQ((*recap)->meetingId, "m");  // the room's meeting id is replaced by this meeting's
    EXPECT_EQ((*recap)->summary, "novo");
    auto speakers = list_speakers(loop.store(), "m");
    ASSERT_TRUE(speakers.has_value());
    ASSERT_EQ(speakers->size(), 1u);
    EXPECT_EQ((*speakers)[0].personId, std::optional<std::string>("p-1"));
    // One call for two Meeting messages: the one with a title and a false flag does not ask for a
    // reread.
    EXPECT_EQ(rereads, (std::vector<std::string>{"m"}));
    EXPECT_EQ(loop.t.events().named("meetings:changed").size(), 2u);
    auto meeting = meeting_by_id(loop.store(), "m");
    ASSERT_TRUE(meeting.has_value() && meeting->has_value());
    EXPECT_EQ((*meeting)->title, "Novo título");
    // An unknown pause neither reconnects nor ends the transcription.
    EXPECT_TRUE(current(loop.t.app()));
    EXPECT_TRUE(loop.t.events().named("transcription:state").empty());
}

TEST(RunLoopEvents, the_rooms_questions_reach_the_end_of_meeting_question) {
    FedLoop loop;
    call::armar_fim_da_call(loop.t.app(), "m");
    // Drops whatever arming may have sent, so the list below holds the effects of the three fed
    // messages alone.
    loop.t.events().clear();
    loop.feed(ev::Confirm{2, 60});
    loop.feed(ev::Confirmed{});
    loop.feed(ev::Idle{true});
    loop.finish();
    std::vector<json> questions;
    for (const auto& e : loop.t.events().named(call::kRecordingQuestion)) {
        auto payload = json::parse(e.payload);
        // Keeps the reason and leaves out the other fields, which this test does not check.
        // Confirmed sends a null payload, which stays null.
        questions.push_back(payload.is_null() ? payload : json{{"motivo", payload["motivo"]}});
    }
    EXPECT_EQ(questions, (std::vector<json>{json{{"motivo", "hora"}}, nullptr, json{{"motivo", "silencio"}}}));
}

TEST(RunLoopEvents, storage_failures_are_logged_and_still_announced) {
    FedLoop loop;
    // With its table gone the write of the speaker fails, while the rest of the store goes on
    // working.
    ASSERT_TRUE(
        loop.store().with([](db::Connection& c) { return c.exec_batch("DROP TABLE meeting_speakers"); }).has_value());
    log::Capture logs;
    loop.feed(ev::Speaker{"p-1", std::string("B"), "Bia"});
    loop.finish();
    EXPECT_EQ(warn_lines(logs, "não deu para gravar de quem é a voz").size(), 1u);
    EXPECT_EQ(loop.t.events().named("meeting:voices").size(), 1u);
}

TEST(RunLoopEvents, a_room_that_ends_for_lack_of_confirmation_ends_the_transcription) {
    FedLoop loop;
    log::Capture logs;
    loop.feed(ev::Paused{"sem_confirmacao"});
    // Waits for the session to be gone before feeding more, so the next message is certain to be
    // handled after the transcription ended.
    ASSERT_TRUE(eventually([&] { return !current(loop.t.app()); }, 5s));
    loop.feed(ev::NoteCompact{});  // the loop goes on until the room connection closes
    loop.finish();
    EXPECT_TRUE(logs.has("a sala encerrou: ninguém confirmou que a reunião continua"));
    EXPECT_EQ(names_of(loop.t, {"transcription:failed", "live:noteCompact"}),
              (std::vector<std::string>{failure("sem_confirmacao"), R"(live:noteCompact "m")"}));
    EXPECT_FALSE(loop.t.events().named("transcription:state").empty());
}

// ---- a real room connection that drops ----

constexpr std::string_view kHints = R"({"type":"hints","words":["Orvane"]})";

// The room on 127.0.0.1: each accepted socket says "ready" with the next rate of `rates` (the
// last one repeats). Every join is answered by `joins` first (FakeLiveRooms), pointing at it.
struct RoomLoop {
    // Sets up one live connection before the loop starts: the server's route first, then the
    // socket, then the route's two front senders joined to that socket, and last the loop. EXPECT
    // is used because ASSERT returns from the function, which a constructor cannot do.
    explicit RoomLoop(std::vector<std::int64_t> room_rates = {16000}, std::uint32_t rate = 16000,
                      Backoff backoff = kFastBackoff)
        : rooms(server), t(test::backend_options(server)), rates(std::move(room_rates)) {
        test::sign_in_directly(t, server.identity(), 3600s);
        add_meeting(t, "m");
        server.route_ws("/room", [this](const test::FakeRequest&) {
            // With rates {24000, 16000} the first socket is told 24000 and the second and later
            // ones 16000, as the index stops at the last entry.
            std::size_t n = accepted++;
            return test::WsReply::room(rates[std::min(n, rates.size() - 1)]);
        });
        make_current(t.app(), "m", kNumber);

        // This first connection is opened directly, without a join, so `rooms.joins()` counts the
        // loop's own attempts to come back and nothing else.
        auto conn = test::co_run(t.app().runtime().get_executor(),
                                 live::connect_room_socket(t.app(), room_url(), "t-sala-1", true));
        EXPECT_TRUE(conn.has_value());
        // The server's end of the first connection. Taking it here means the next call of
        // next_ws_session in a test gives the reconnected socket.
        first = server.next_ws_session();
        EXPECT_TRUE(first);
        route = std::make_shared<RotaDaSala>();
        // The fronts outlive the sockets: a test goes on sending into the same audio_front after a
        // reconnection, and the route carries it to the new socket.
        auto fronts = abrir_rota_da_sala(t.app(), route);
        audio_front.emplace(std::move(fronts.first));
        text_front.emplace(std::move(fronts.second));
        EXPECT_TRUE(ligar_rota(*route, std::move(conn->audio), std::move(conn->text)));

        LoopContext c;
        c.app = &t.app();
        c.events = std::move(conn->events);
        c.meeting_id = "m";
        c.live_meeting_id = "sala-1";
        c.clock_origin_ms = t.app().clock().system_now_ms();
        c.hints_text = std::string(kHints);
        c.route = route;
        c.number = kNumber;
        // The rate the transcription runs at. A room that comes back asking for another one ends
        // it, so a test that sets `rates` has to match this with the first entry.
        c.rate = rate;
        c.backoff = backoff;
        done = start_loop(t.app(), std::move(c));
    }
    // Takes the session away first so that the loop has a reason to end, then waits for it: the
    // loop uses the App, and the server's handler uses this object, so neither may go while it
    // runs.
    ~RoomLoop() {
        stop_live(t.app());
        audio_front.reset();
        text_front.reset();
        EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    }
    std::string room_url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/room"; }
    // The token follows the room's name, so "sala-1" gives "t-sala-1", the one the first
    // connection used.
    test::Reply join_answer(const std::string& room) const {
        return test::Reply::json(
            {{"liveMeetingId", room}, {"heartbeatMs", 1000}, {"audio", {{"url", room_url()}, {"token", "t-" + room}}}});
    }
    bool sent_failure(const std::string& reason) {
        for (const auto& e : t.events().named(kTranscriptionFailed)) {
            if (json::parse(e.payload)["reason"] == reason) return true;
        }
        return false;
    }
    bool ended() {
        return eventually([&] { return done->load(); }, 5s);
    }

    // Declared before `rooms` and `t`, which are built from it, and so destroyed after them.
    test::FakeBackend server;
    test::FakeLiveRooms rooms;
    test::TestApp t;
    std::vector<std::int64_t> rates;
    // Atomic because the server's handler counts up while the test reads it.
    std::atomic<std::size_t> accepted{0};
    std::shared_ptr<test::FakeWsSession> first;
    std::shared_ptr<RotaDaSala> route;
    std::optional<async::Sender<Block>> audio_front;
    std::optional<async::Sender<std::string>> text_front;
    std::shared_ptr<std::atomic<bool>> done;
};

TEST(RunLoopRoom, a_dropped_room_is_joined_again_and_gets_the_hints_before_any_audio) {
    struct Case {
        const char* name;
        bool reset;  // else the room closes the socket
    };
    for (const Case& c : {Case{"reset", true}, Case{"close", false}}) {
        // A new loop for each case, so the joins, events and attempt numbers start from nothing
        // again.
        RoomLoop loop;
        // Scripted before the socket drops: with a 5 ms back-off the join may arrive at once.
        loop.rooms.script_join({loop.join_answer("sala-1")});
        log::Capture logs;
        if (c.reset) {
            loop.first->reset();
        } else {
            loop.first->close("tchau");
        }
        auto second = loop.server.next_ws_session();
        ASSERT_TRUE(second) << c.name;
        // Waits until the loop says it is back before sending audio, so the two frames checked
        // below are the loop's hints and then this block.
        ASSERT_TRUE(eventually([&] { return !loop.t.events().named(kTranscriptionReconnected).empty(); })) << c.name;
        // Audio sent now reaches the new socket after the hints.
        test::co_run(loop.t.app().runtime().get_executor(), loop.audio_front->send(Block(160, 7)));
        ASSERT_TRUE(second->wait_frames(2)) << c.name;
        auto frames = second->frames();
        EXPECT_FALSE(frames[0].binary) << c.name;
        EXPECT_EQ(frames[0].data, kHints) << c.name;
        EXPECT_TRUE(frames[1].binary) << c.name;

        EXPECT_EQ(names_of(loop.t, {"transcription:failed", "transcription:resumed", "transcription:reconnected"}),
                  (std::vector<std::string>{failure("sala_caiu"), R"(transcription:resumed "m")",
                                            R"(transcription:reconnected "m")"}))
            << c.name;
        auto joins = loop.rooms.joins();
        ASSERT_EQ(joins.size(), 1u) << c.name;
        EXPECT_EQ(joins[0]["sendsAudio"], true) << c.name;
        bool info = false;
        for (const auto& r : logs.records()) {
            if (r.message == "a conexão com a sala voltou" && r.level == log::Level::info &&
                r.target == "zub_desktop_lib::transcription") {
                // The attempt number in the log is 1, in agreement with the single join counted
                // above.
                info = r.fields == std::vector<std::pair<std::string, std::string>>{{"tentativa", "1"}};
            }
        }
        EXPECT_TRUE(info) << c.name;
        EXPECT_TRUE(current(loop.t.app())) << c.name;
        EXPECT_FALSE(loop.done->load()) << c.name;
    }
}

TEST(RunLoopRoom, a_room_that_refuses_every_join_ends_the_transcription_after_eight_attempts) {
    RoomLoop loop;
    // One refusal for each step of kFastBackoff.
    loop.rooms.script_join(std::vector<test::Reply>(8, test::Reply::empty(503)));
    log::Capture logs;
    loop.first->reset();
    ASSERT_TRUE(loop.ended());

    std::vector<std::string> expected;
    for (int k = 1; k <= 8; ++k) expected.push_back("tentativa=" + std::to_string(k) + " ");
    EXPECT_EQ(warn_lines(logs, "a sala ainda não voltou — sem entrada"), expected);
    EXPECT_EQ(warn_lines(logs, "a sala não voltou — a gravação parou").size(), 1u);
    EXPECT_EQ(loop.rooms.joins().size(), 8u);
    EXPECT_FALSE(current(loop.t.app()));
    auto states = loop.t.events().named("transcription:state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(json::parse(states.back().payload)["recording"], false);
    // The first failure is the drop itself (sala_caiu), so the give-up has to be looked for at the
    // end of the list.
    auto failures = names_of(loop.t, {"transcription:failed"});
    EXPECT_EQ(failures.back(), failure("sala_nao_voltou"));
}

// A room that accepts every connection and drops it at once is not back: each short connection
// goes on with the back-off from its step instead of starting over, so the transcription ends
// after the last step like one whose room is away (and is not joined again once a second for ever).
TEST(RunLoopRoom, a_room_that_drops_every_connection_at_once_follows_the_back_off_and_ends) {
    RoomLoop loop;
    // More answers than the back-off has steps, so it is the back-off that ends the attempts and
    // not the end of the script.
    loop.rooms.script_join(std::vector<test::Reply>(40, loop.join_answer("sala-1")));
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        while (!stop) {
            // The 50 ms limit brings the thread back to check `stop` even when no further
            // connection comes.
            if (auto session = loop.server.next_ws_session(50ms)) session->reset();
        }
    });
    loop.first->reset();
    // The result is kept and asserted after the join. An ASSERT that returned here would destroy a
    // joinable std::thread, which ends the whole process.
    bool ended = eventually([&] { return loop.done->load(); }, 20s);
    stop = true;
    dropper.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(loop.sent_failure("sala_nao_voltou"));
    EXPECT_LE(loop.rooms.joins().size(), kFastBackoff.size());
    EXPECT_FALSE(current(loop.t.app()));
}

TEST(RunLoopRoom, an_unreachable_room_is_tried_again_with_the_connection_code) {
    RoomLoop loop;
    // The join succeeds but points at a port where nothing is expected to listen, so the failure
    // comes from opening the socket. That gives the warning with a code, not the one about a
    // refused join.
    auto unreachable =
        test::Reply::json({{"liveMeetingId", "sala-1"}, {"audio", {{"url", "ws://127.0.0.1:1/room"}, {"token", "t"}}}});
    loop.rooms.script_join({unreachable, loop.join_answer("sala-1")});
    log::Capture logs;
    loop.first->reset();
    ASSERT_TRUE(eventually([&] { return !loop.t.events().named(kTranscriptionReconnected).empty(); }));
    EXPECT_EQ(warn_lines(logs, "a sala ainda não voltou"),
              (std::vector<std::string>{"tentativa=1 codigo=stt_connect "}));
}

TEST(RunLoopRoom, a_room_that_comes_back_at_another_rate_ends_at_once) {
    RoomLoop loop({24000, 16000}, 24000);
    // The second answer is there to be left unused: a loop that tried again after the wrong rate
    // would take it and make the join count 2.
    loop.rooms.script_join({loop.join_answer("sala-1"), loop.join_answer("sala-1")});
    log::Capture logs;
    loop.first->reset();
    ASSERT_TRUE(loop.ended());
    EXPECT_EQ(warn_lines(logs, "a sala voltou pedindo outra taxa de áudio"),
              (std::vector<std::string>{"antes=24000 agora=16000 "}));
    EXPECT_EQ(loop.rooms.joins().size(), 1u);
    EXPECT_FALSE(current(loop.t.app()));
    EXPECT_TRUE(loop.sent_failure("sala_nao_voltou"));
}

TEST(RunLoopRoom, a_stop_during_the_wait_ends_the_loop_quietly) {
    // The long first step leaves time for the stop to fall inside the wait; the later steps are
    // not reached.
    RoomLoop loop({16000}, 16000, Backoff{300ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms});
    log::Capture logs;
    loop.first->reset();
    // This event is sent when the drop is noticed, before the wait ends, so it marks the moment to
    // stop.
    ASSERT_TRUE(eventually([&] { return loop.sent_failure("sala_caiu"); }));
    stop_live(loop.t.app());
    ASSERT_TRUE(loop.ended());
    EXPECT_TRUE(loop.rooms.joins().empty());
    EXPECT_FALSE(loop.sent_failure("sala_nao_voltou"));
    EXPECT_FALSE(logs.has("a sala não voltou — a gravação parou"));
}

TEST(RunLoopRoom, a_stop_during_the_rejoin_leaves_no_audio_mark_behind) {
    RoomLoop loop;
    auto slow = loop.join_answer("sala-1");
    // The fake counts the join when it arrives and answers 300 ms later, so a stop made once the
    // count is 1 falls while the loop is waiting for the answer.
    slow.delay = 300ms;
    loop.rooms.script_join({slow});
    loop.first->reset();
    ASSERT_TRUE(eventually([&] { return loop.rooms.joins().size() == 1; }));
    stop_live(loop.t.app());
    ASSERT_TRUE(loop.ended());
    // The marks are kept by meeting id. One left behind would say that a stopped meeting still
    // sends audio.
    EXPECT_FALSE(loop.t.app().state<ComAudio>()->rooms.lock()->contains("m"));
    EXPECT_EQ(loop.accepted.load(), 1u);  // no new connection was opened
    EXPECT_FALSE(loop.sent_failure("sala_nao_voltou"));
}

TEST(RunLoopRoom, a_reconnection_into_another_room_moves_the_transcription_there) {
    RoomLoop loop;
    // The loop was started in "sala-1", so this answer makes the reconnection a change of room.
    loop.rooms.script_join({loop.join_answer("sala-2")});
    loop.first->reset();
    ASSERT_TRUE(eventually([&] { return !loop.t.events().named(kTranscriptionReconnected).empty(); }));
    {
        // Both locks are taken in blocks of their own, so neither is held while the test waits for
        // the check-in below.
        auto rooms = loop.t.app().state<Salas>()->rooms.lock();
        ASSERT_TRUE(rooms->contains("sala-2"));
        // Exactly one user of the new room: the move must neither leave it unheld nor count the
        // transcription twice.
        EXPECT_EQ(rooms->at("sala-2").usuarios[0], 1u);
    }
    {
        auto live = loop.t.app().state<Live>()->current.lock();
        ASSERT_TRUE(live->has_value());
        EXPECT_TRUE((*live)->holds.holds_room());
    }
    EXPECT_TRUE(eventually([&] { return !loop.rooms.checkins("sala-2").empty(); }));
    // The mark stays under the same meeting and now names the new room.
    EXPECT_EQ(loop.t.app().state<ComAudio>()->rooms.lock()->at("m"), "sala-2");
}

}  // namespace
}  // namespace zub::transcription
