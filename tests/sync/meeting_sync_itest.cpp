// The on-demand synchronisation (one meeting with its room and the server's tips; the room
// sweep now), the merge of two local copies and the room re-read, through the command table
// against the fake backend.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
#include "storage/whiteboards.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_rooms.hpp"
#include "support/fake_sync.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "sync/local_copies.hpp"
#include "sync/sala.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Apart from id and text the fields are fixed, and kind, severity and time equal those the
// fixture's tip() stores. Equal text is therefore enough for a local tip and a server tip to
// match.
json tip_json(std::int64_t id, const std::string& text) {
    return json{{"id", id}, {"meetingId", "m"}, {"kind", "k"}, {"severity", "s"}, {"text", text}, {"atMs", 5}};
}

class MeetingSync : public ::testing::Test {
protected:
    // The members are built in the order they are declared: the server must exist before the app
    // takes its options from it, and on the way out the app is destroyed before the server it
    // talks to.
    MeetingSync() : t(test::backend_options(server)), rooms(server), sync(server) {
        test::sign_in_directly(t, server.identity(), 3600s);
    }
    Store& store() { return *t.app().state<Store>(); }
    // The default start of 10,000 is the zero point for room times in these tests. Storing a
    // meeting this way also leaves it queued for upload, which several tests rely on. An ASSERT
    // that fails in here ends this helper, not the test that called it.
    void add(const std::string& id, std::optional<std::string> room = std::nullopt, std::int64_t started = 10'000) {
        Meeting m;
        m.id = id;
        m.title = "Local";
        m.startedAtMs = started;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
    }
    void tip(const std::string& id, const std::string& text) {
        ASSERT_TRUE(insert_tip(store(), id, "k", "s", text, std::nullopt, 5).has_value());
    }
    std::vector<std::string> tip_texts(const std::string& id) {
        std::vector<std::string> out;
        auto tips = tips_of_meeting(store(), id).value();  // owned here: the loop outlives the Result
        for (const auto& x : tips) out.push_back(x.text);
        return out;
    }
    // Counts from the start of the app, so a test expecting one event must not have caused another
    // before.
    std::size_t tips_synced() { return t.events().named("copilot:tips-synced").size(); }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
    test::FakeSync sync;
};

// The server does hold a tip for this id, so the empty store at the end shows that the missing
// local meeting decides, not a lack of data to write.
TEST_F(MeetingSync, an_unknown_meeting_is_not_found_and_gets_nothing_stored) {
    sync.tips("ghost", json::array({tip_json(77, "um")}));
    auto answer = t.invoke("sync_meeting_with_room", json{{"meetingId", "ghost"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "not_found");
    EXPECT_TRUE(tips_of_meeting(store(), "ghost").value().empty());
    EXPECT_EQ(tips_synced(), 0u);
    // The storage step refuses on its own too (a meeting removed while its tips were read).
    EXPECT_EQ(replace_tips_from_server(store(), "ghost", {}).error(), StorageError::not_found);
}

TEST_F(MeetingSync, a_meeting_without_a_room_whose_tips_match_answers_null_quietly) {
    add("m");
    tip("m", "um");
    // With the queue emptied there is nothing to upload, so a request to the sync path could only
    // come from the tips comparison going wrong. dequeue_meeting takes the queued row itself,
    // hence the read before it.
    ASSERT_TRUE(dequeue_meeting(store(), queued_meeting(store(), "m").value().value()).has_value());
    // The id 77 is the server's own; a match rests on the content, so the differing id must not
    // cause a rewrite or an event.
    sync.tips("m", json::array({tip_json(77, "um")}));
    log::Capture capture;
    EXPECT_EQ(t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}}), json(nullptr));
    EXPECT_EQ(tips_synced(), 0u);
    EXPECT_TRUE(server.requests_to("/api/v1/meetings/sync").empty());
    EXPECT_FALSE(capture.has("dicas acertadas com o servidor"));
}

TEST_F(MeetingSync, the_room_step_follows_the_room_and_completes_the_transcript) {
    add("m", "sala");
    ASSERT_TRUE(
        insert_segments(store(), "m", {NewSegment{"Já estava", std::nullopt, std::nullopt, 1, SpeakerSource::me}})
            .has_value());
    sync.room("sala", json{{"title", "  Título da sala "}, {"enhancedNotes", "melhor"}, {"enhancedAtMs", 9}});
    // The line at 8,000 differs from the stored "Já estava" in case and spacing alone and is
    // dropped. The one at 12,000 is new and becomes a row at 12,000 - 10,000 = 2,000, which is why
    // the event reports one added.
    sync.transcript("sala",
                    json::array({json{{"absMs", 8'000}, {"source", "me"}, {"text", "já   ESTAVA"}},
                                 json{{"absMs", 12'000}, {"source", "x"}, {"text", "nova"}, {"speaker", "Bia"}}}));
    EXPECT_EQ(t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}}), json(nullptr));
    auto m = meeting_by_id(store(), "m").value().value();
    EXPECT_EQ(m.title, "Título da sala");
    EXPECT_EQ(m.enhancedNotes, "melhor");
    auto rows = transcript(store(), "m").value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, "nova");
    EXPECT_EQ(rows[1].atMs, 2'000);
    EXPECT_EQ(rows[1].speaker, "Bia");
    ASSERT_EQ(t.events().named("meeting:transcript-synced").size(), 1u);
    EXPECT_EQ(t.events().named("meeting:transcript-synced")[0].payload, R"({"added":1,"meetingId":"m"})");
}

TEST_F(MeetingSync, a_failed_room_read_fails_the_command_even_when_the_tips_change) {
    add("m", "sala");
    tip("m", "velha");
    sync.room_reply("sala", Reply::empty(503));
    // Sent with id 2 before id 1: the stored order "a", "b" shows that the tips are sorted by the
    // server's id before they replace the old one.
    sync.tips("m", json::array({tip_json(2, "b"), tip_json(1, "a")}));
    log::Capture capture;
    // The room answers 503, yet the tips step still runs and its changes stay. The error reports
    // the room step without undoing the rest, so the checks below look at both.
    auto answer = t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "sync_offline");
    EXPECT_EQ(tip_texts("m"), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(tips_synced(), 1u);
    EXPECT_EQ(t.events().named("copilot:tips-synced")[0].payload, R"("m")");
    EXPECT_TRUE(capture.has("dicas acertadas com o servidor"));
    // The queued meeting went up before the tips were read, and the row read before it went.
    EXPECT_EQ(sync.records().size(), 1u);
    EXPECT_FALSE(is_queued(store(), "m").value());
}

TEST_F(MeetingSync, unreadable_room_answers_fail_the_room_step) {
    add("m", "sala");
    // Three ways to be unreadable: the expected key is absent, a segment has no text, and the key
    // "segments" appears twice. The last is refused although many JSON parsers would quietly keep
    // one of the two.
    for (const auto& reply : {Reply::json(json{{"segmentos", json::array()}}),
                              Reply::json(json{{"segments", json::array({json{{"absMs", 1}, {"source", "me"}}})}}),
                              Reply::text("{\"segments\":[],\"segments\":[]}", 200, "application/json")}) {
        sync.transcript_reply("sala", reply);
        auto answer = t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}});
        ASSERT_FALSE(answer.has_value()) << reply.body;
        EXPECT_EQ(answer.error().code, "sync_offline");
    }
}

TEST_F(MeetingSync, a_refused_upload_leaves_the_tips_alone) {
    add("m");
    tip("m", "local");
    // A refused record stays queued and the server's tips are not even requested. Replacing the
    // local list at this point would lose a tip that the server has not accepted.
    sync.record_reply("m", Reply::empty(422));
    sync.tips("m", json::array({tip_json(1, "servidor")}));
    EXPECT_EQ(t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}}), json(nullptr));
    EXPECT_EQ(tip_texts("m"), (std::vector<std::string>{"local"}));
    EXPECT_EQ(tips_synced(), 0u);
    EXPECT_TRUE(is_queued(store(), "m").value());
    EXPECT_TRUE(server.requests_to("/api/v1/meetings/m/tips").empty());
}

TEST_F(MeetingSync, the_meeting_being_recorded_is_neither_uploaded_nor_given_the_servers_tips) {
    add("m");
    tip("m", "local");
    {
        // The inner scope releases the lock before the command runs. The command has to look at
        // this same state to learn which meeting is being recorded, and would wait on a lock still
        // held here.
        auto live = t.app().state<Live>()->current.lock();
        *live = LiveSession{};
        (*live)->snapshot.meeting_id = "m";
    }
    sync.tips("m", json::array({tip_json(1, "servidor")}));
    EXPECT_EQ(t.invoke("sync_meeting_with_room", json{{"meetingId", "m"}}), json(nullptr));
    EXPECT_EQ(tip_texts("m"), (std::vector<std::string>{"local"}));
    EXPECT_TRUE(server.requests_to("/api/v1/meetings/sync").empty());
}

TEST_F(MeetingSync, sync_rooms_now_answers_null_or_sync_offline) {
    add("m", "sala");
    EXPECT_EQ(t.invoke("sync_rooms_now"), json(nullptr));
    sync.sweep_reply(Reply::empty(500));
    auto answer = t.invoke("sync_rooms_now");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "sync_offline");
    // This app shares the server but was not signed in. It has a store of its own, so it needs its
    // own meeting with a room before there is anything to sweep.
    test::TestApp signed_out(test::backend_options(server));
    Meeting m;
    m.id = "x";
    ASSERT_TRUE(insert_meeting(*signed_out.app().state<Store>(), m).has_value());
    ASSERT_TRUE(set_live_meeting_id(*signed_out.app().state<Store>(), "x", "sala").has_value());
    EXPECT_EQ(signed_out.invoke("sync_rooms_now").error().code, "sync_offline");
}

TEST_F(MeetingSync, merging_notes_appends_only_what_is_new) {
    struct Case {
        const char* fica;
        const char* sai;
        const char* after;
    };
    // In the first row the kept note loses its trailing newline, the other is trimmed, and a blank
    // line joins them. In the second, the trimmed "beta" already occurs in the kept text, so
    // nothing is added. A blank kept note is replaced by the other exactly as written, spaces
    // included, and a blank note that goes adds nothing.
    const std::vector<Case> cases = {
        {"alfa\n", "  beta  ", "alfa\n\nbeta"},
        {"já tem beta aqui", " beta ", "já tem beta aqui"},
        {"   ", "  beta  ", "  beta  "},
        {"alfa", "   ", "alfa"},
    };
    for (const auto& c : cases) {
        // A new app for each row gives an empty store, so the ids "fica" and "sai" can be used
        // again.
        test::TestApp app(test::backend_options(server));
        Store& s = *app.app().state<Store>();
        for (const auto& [id, notes] : {std::pair{"fica", c.fica}, std::pair{"sai", c.sai}}) {
            Meeting m;
            m.id = id;
            m.notes = notes;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
        }
        sync::fundir_copias_duplicadas(app.app(), "fica", "sai");
        EXPECT_EQ(meeting_by_id(s, "fica").value()->notes, c.after) << c.fica << "|" << c.sai;
        EXPECT_FALSE(meeting_by_id(s, "sai").value().has_value());
    }
}

// Mended: the copy that goes hands its tips and questions over to the copy that stays (each
// once), and its enhanced and shared notes where the copy that stays has none of its own.
TEST_F(MeetingSync, a_merge_hands_over_tips_questions_and_the_notes_the_kept_copy_lacks) {
    struct Copy {
        std::vector<std::string> tips;
        std::vector<std::string> questions;
        std::string enhanced;
        std::string shared;
    };
    struct Case {
        const char* name;
        Copy fica;
        Copy sai;
        Copy after;
    };
    // The rows cover an empty kept copy, an overlap and blank text. In the overlap "comum" is on
    // both sides and must come out once, and the kept copy's own notes win over the others.
    const std::vector<Case> cases = {
        {"the kept copy has none",
         {{}, {}, "", ""},
         {{"t1", "t2"}, {"q1"}, "melhorada", "compartilhada"},
         {{"t1", "t2"}, {"q1"}, "melhorada", "compartilhada"}},
        {"both hold some",
         {{"comum"}, {"q comum"}, "minha", "nossa"},
         {{"comum", "nova"}, {"q comum", "q nova"}, "outra", "outra nota"},
         {{"comum", "nova"}, {"q comum", "q nova"}, "minha", "nossa"}},
        {"blank notes count as none",
         {{}, {}, "  ", "\n"},
         {{}, {}, "melhorada", "compartilhada"},
         {{}, {}, "melhorada", "compartilhada"}},
    };
    const std::vector<std::uint8_t> state = {1, 2, 3};
    for (const auto& c : cases) {
        test::TestApp app(test::backend_options(server));
        Store& s = *app.app().state<Store>();
        // The last element is the time of the enhanced notes. It differs between the copies (10
        // and 77), so the merged row shows whose time came along with the text.
        for (const auto& [id, copy, at] : {std::tuple{"fica", c.fica, 10}, std::tuple{"sai", c.sai, 77}}) {
            Meeting m;
            m.id = id;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
            for (const auto& text : copy.tips) {
                ASSERT_TRUE(insert_tip(s, id, "k", "s", text, std::nullopt, 5));
            }
            for (const auto& text : copy.questions) {
                ASSERT_TRUE(insert_meeting_message(s, id, MessageRole::user, text, 7));
            }
            // An empty string means the copy has no enhanced notes at all, so nothing is stored
            // and no time is set; the blank "  " of the third row is stored, time included.
            if (!copy.enhanced.empty()) {
                ASSERT_TRUE(store_enhanced_notes(s, id, copy.enhanced, at));
            }
            ASSERT_TRUE(update_meeting_texts(s, id, std::nullopt, std::nullopt, copy.shared));
        }
        // The state is given to the copy that goes alone. Any state found on the kept copy
        // afterwards was therefore moved by the merge.
        ASSERT_TRUE(store_shared_note_state(s, "sai", state));
        sync::fundir_copias_duplicadas(app.app(), "fica", "sai");
        ASSERT_FALSE(meeting_by_id(s, "sai").value().has_value()) << c.name;
        auto fica = meeting_by_id(s, "fica").value().value();
        std::vector<std::string> tips;
        const auto kept_tips = tips_of_meeting(s, "fica").value();  // owned here: the loop outlives the Result
        for (const auto& tip : kept_tips) tips.push_back(tip.text);
        std::vector<std::string> questions;
        const auto kept_messages = list_meeting_messages(s, "fica").value();
        for (const auto& message : kept_messages) questions.push_back(message.text);
        EXPECT_EQ(tips, c.after.tips) << c.name;
        EXPECT_EQ(questions, c.after.questions) << c.name;
        EXPECT_EQ(fica.enhancedNotes, c.after.enhanced) << c.name;
        // Notes and their time travel together: where the other copy's text was taken, its 77 must
        // replace the 10 that the blank notes of the third row carried.
        if (c.after.enhanced == c.sai.enhanced) {
            EXPECT_EQ(fica.enhancedAtMs, std::optional<std::int64_t>(77)) << c.name;
        }
        EXPECT_EQ(fica.sharedNotes, c.after.shared) << c.name;
        // The state must follow the shared note it belongs to. In the second row "nossa" stays, so
        // the other copy's state must not be attached to it.
        const bool took_shared = c.after.shared == c.sai.shared;
        EXPECT_EQ(shared_note_state(s, "fica").value(), took_shared ? std::optional(state) : std::nullopt) << c.name;
        // What moved goes up with the copy that stays.
        EXPECT_TRUE(is_queued(s, "fica").value()) << c.name;
    }
}

// Mended: a segment the merge brings over keeps the room's number it came with, so the room's
// later line with that number and text is the stored one, even when the merge came first.
TEST_F(MeetingSync, a_merged_segment_is_recognised_by_the_rooms_later_line) {
    add("fica", "sala");
    add("sai", "sala");
    // Index i becomes the room number i + 1 and the time 1000 * i, so a repeated call with the
    // same i sends exactly the same line again.
    auto line = [&](const std::string& meeting, int i) {
        return upsert_room_segment(store(), meeting, i + 1, 1000 * i, "fala " + std::to_string(i), "A", std::nullopt,
                                   false)
            .value();
    };
    // Indexes 2 to 4 go to the copy that will disappear, as if it had joined the room late; the
    // kept copy starts without lines.
    for (int i = 2; i < 5; ++i) ASSERT_EQ(line("sai", i).kind, RoomSegmentOutcome::Kind::inserted);
    sync::fundir_copias_duplicadas(t.app(), "fica", "sai");
    ASSERT_FALSE(meeting_by_id(store(), "sai").value().has_value());
    // The room now sends its lines from the start, live (not as replays of its history).
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(line("fica", i).kind,
                  i < 2 ? RoomSegmentOutcome::Kind::inserted : RoomSegmentOutcome::Kind::already_stored)
            << i;
    }
    // Two inserted after the merge plus the three brought over make five; a larger count would
    // mean a line stored twice.
    EXPECT_EQ(transcript(store(), "fica").value().size(), 5u);
}

// Mended: the copy that goes hands over the snapshots of the boards its notes show and the
// images pasted in its private note, as an adoption does; a board that the kept copy's notes do
// not show (its own shared note stays) goes with the copy that goes, as before.
TEST_F(MeetingSync, a_merge_hands_over_the_boards_and_images_of_the_notes_that_go) {
    struct Case {
        const char* name;
        const char* kept_shared;
        bool shared_board_moves;
    };
    // The rows differ only in the kept copy's shared note. Empty, it takes the other's note and
    // the board shown in it; filled, it stays and that board has no note to follow.
    const std::vector<Case> cases = {
        {"the kept copy takes both notes", "", true},
        {"the kept copy keeps its own shared note", "nossa", false},
    };
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
    for (const auto& c : cases) {
        test::TestApp app(test::backend_options(server));
        Store& s = *app.app().state<Store>();
        // The private note that goes shows quadro01 and the image img1, and the shared one shows
        // quadro02. The private notes are joined in both rows, so quadro01 and the image must move
        // either way.
        for (const auto& [id, notes, shared] : {std::tuple{"fica", std::string("alfa"), std::string(c.kept_shared)},
                                                std::tuple{"sai", std::string("```lousa\nquadro01\n```\n![](img1)"),
                                                           std::string("```lousa\nquadro02\n```")}}) {
            Meeting m;
            m.id = id;
            ASSERT_TRUE(insert_meeting(s, m).has_value());
            ASSERT_TRUE(update_meeting_texts(s, id, std::nullopt, notes, shared).has_value());
        }
        // Both snapshots start with "sai" as owner, so finding "fica" as owner later proves the
        // move rather than a leftover from the setup.
        for (const auto& [board, kind] : {std::pair{"quadro01", "notes"}, std::pair{"quadro02", "shared"}}) {
            ASSERT_TRUE(save_whiteboard_elements(s, board, "[]").has_value());
            ASSERT_TRUE(save_whiteboard_snapshot(s, board, kind, "sai", std::string("desenho ") + board, std::nullopt)
                            .has_value());
        }
        ASSERT_TRUE(put_whiteboard_file(s, meeting_notes_image_group("sai"), "img1", "image/png", png).has_value());

        sync::fundir_copias_duplicadas(app.app(), "fica", "sai");
        ASSERT_FALSE(meeting_by_id(s, "sai").value().has_value()) << c.name;
        auto snapshot = whiteboard_snapshot(s, "quadro01").value();
        ASSERT_TRUE(snapshot.has_value()) << c.name;
        EXPECT_EQ(snapshot->owner_id, "fica") << c.name;
        EXPECT_EQ(whiteboard_file(s, meeting_notes_image_group("fica"), "img1").value(),
                  (WhiteboardImage{"image/png", png}))
            << c.name;
        // The image is moved, not copied: its old group must no longer hold it.
        EXPECT_FALSE(whiteboard_file(s, meeting_notes_image_group("sai"), "img1").value().has_value()) << c.name;
        auto shared = whiteboard_snapshot(s, "quadro02").value();
        EXPECT_EQ(shared.has_value(), c.shared_board_moves) << c.name;
        if (shared) {
            EXPECT_EQ(shared->owner_id, "fica") << c.name;
        }
    }
}

TEST_F(MeetingSync, a_room_notice_rereads_the_room_and_follows_it) {
    add("m", "sala");
    sync.room("sala", json{{"title", "Renomeada"}});
    sync::agendar_releitura_da_sala(t.app(), "m");
    // The re-read runs in the background and gives this test nothing to wait on, so the store is
    // polled; the deadline turns a re-read that never happens into a failure instead of a hang.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (meeting_by_id(store(), "m").value()->title != "Renomeada" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(meeting_by_id(store(), "m").value()->title, "Renomeada");

    log::Capture capture;
    sync.room_reply("sala", Reply::empty(404));
    // Here the re-read itself is run to its end instead of being scheduled, so its log line has
    // been written by the time the capture is checked.
    test::co_run(t.app().runtime().get_executor(), sync::reler_sala_depois_do_aviso(t.app(), "m"));
    EXPECT_TRUE(capture.has("não deu para reler a sala depois do aviso"));
}

// A room that floods "meeting" notices: one re-read runs, one more waits and every later notice
// joins it, so the requests (and what they hold) stay bounded whatever the rate of notices.
TEST_F(MeetingSync, a_flood_of_room_notices_makes_one_reread_at_a_time_plus_one) {
    add("m", "sala");
    add("n", "outra");
    Reply held = Reply::json(json{{"title", "Primeira"}});
    // The held reply keeps the first re-read in flight until release_held, so both floods below
    // arrive while it is running.
    held.hold = true;
    sync.room_reply("sala", held);
    sync.room("outra", json{{"title", "Outra"}});
    const std::string path = "/api/v1/live/meetings/sala";
    auto wait_for = [&](auto done) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        // Asks once more after the loop, so a condition that came true right at the deadline still
        // counts.
        return done();
    };
    for (int i = 0; i < 2000; ++i) sync::agendar_releitura_da_sala(t.app(), "m");
    ASSERT_TRUE(wait_for([&] { return !server.requests_to(path).empty(); }));
    // A second meeting in another room must finish while the first is held, which shows that the
    // limit applies to each meeting and not to the whole app.
    sync::agendar_releitura_da_sala(t.app(), "n");
    ASSERT_TRUE(wait_for([&] { return meeting_by_id(store(), "n").value()->title == "Outra"; }))
        << "another meeting's re-read does not wait behind this one";
    for (int i = 0; i < 2000; ++i) sync::agendar_releitura_da_sala(t.app(), "m");
    // A count that has to stay at 1 cannot be polled for; the pause gives a surplus request time
    // to reach the server before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests_to(path).size(), 1u) << "the first re-read is still held";

    // Must come before the release: the waiting re-read starts once the held one is answered, and
    // has to find the new title already in place.
    sync.room_reply("sala", Reply::json(json{{"title", "Renomeada"}}));
    server.release_held();
    ASSERT_TRUE(wait_for([&] { return meeting_by_id(store(), "m").value()->title == "Renomeada"; }));
    // Time for a third request to show itself, since the title alone would look the same after two
    // re-reads or after many.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests_to(path).size(), 2u) << "4,000 notices: the held re-read and one more";

    // The flood must leave nothing marked as running or waiting; otherwise this single notice
    // would join a re-read that no longer exists and the title would stay "Renomeada".
    sync.room_reply("sala", Reply::json(json{{"title", "De novo"}}));
    sync::agendar_releitura_da_sala(t.app(), "m");
    ASSERT_TRUE(wait_for([&] { return meeting_by_id(store(), "m").value()->title == "De novo"; }))
        << "a notice after the flood re-reads again";
}

}  // namespace
}  // namespace zub
