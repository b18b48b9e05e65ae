// `send_to_open_room`: which room connection a meeting's message reaches, with the senders held
// by the live transcription and the followed shared note.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// The warning expected when the only rooms open belong to another meeting; the cases below look
// for it in the captured log.
constexpr std::string_view kOtherRoom = "recusado: a sala aberta é de outra reunião";

// A room connection's queue: accepts or refuses (full or closed), and records what it took.
struct FakeQueue {
    // Read at each send, so changing it also affects senders already handed out.
    bool accepts = true;
    std::vector<std::string> taken;
    // The sender captures this queue by address, so the queue must stay alive and in place for as
    // long as a message may be sent through it.
    RoomSender sender() {
        return [this](std::string text) {
            // A refused text is not recorded, so taken counts deliveries and not attempts.
            if (!accepts) return false;
            taken.push_back(std::move(text));
            return true;
        };
    }
};

// The fields give four situations: {} is absent, {"m", false} is running without a room, {"m",
// true} has a room, and {"m", true, false} has a room whose queue refuses.
struct Side {
    std::optional<std::string> meeting;  ///< none: no transcription / no followed note
    bool open = false;                   ///< a room connection attached
    bool accepts = true;
};

// Puts a live transcription and a followed note (each optional) into the App's states.
void open_sides(App& app, FakeQueue& live, FakeQueue& note, const Side& live_side, const Side& note_side) {
    if (live_side.meeting) {
        // The session goes in before the sender, because attach_room_sender answers false unless
        // the state already holds that meeting. The lock's guard is a temporary that ends with
        // this statement, so it is not held during the attach.
        app.state<Live>()->current.lock()->emplace(LiveSession{LiveSnapshot{*live_side.meeting, "r-live"}, nullptr});
        live.accepts = live_side.accepts;
        if (live_side.open) {
            ASSERT_TRUE(attach_room_sender(app, RoomConnection::live, *live_side.meeting, live.sender()));
        }
    }
    if (note_side.meeting) {
        NotaAcompanhada followed;
        followed.reuniao = *note_side.meeting;
        app.state<NotaAoVivo>()->current.lock()->emplace(std::move(followed));
        note.accepts = note_side.accepts;
        if (note_side.open) {
            // A failed ASSERT here leaves only this helper; the calling test goes on.
            ASSERT_TRUE(attach_room_sender(app, RoomConnection::note, *note_side.meeting, note.sender()));
        }
    }
}

class OpenRoom : public ::testing::Test {
protected:
    void set_up(const Side& live_side, const Side& note_side) { open_sides(t.app(), live, note, live_side, note_side); }
    test::TestApp t;
    FakeQueue live;
    FakeQueue note;
};

TEST_F(OpenRoom, the_message_reaches_only_the_room_of_its_meeting) {
    struct Case {
        const char* name;
        Side live;
        Side note;
        bool answer;
        std::size_t to_live;
        std::size_t to_note;
        bool warned;
    };
    // The live transcription is considered first. If it is of meeting "m", it alone decides, so
    // without a room or with a full queue the answer is false even when the note could deliver. If
    // it is of another meeting, the note gets its turn. The warning appears only when a room is
    // attached but none is of "m"; with nothing open the refusal is silent.
    const std::vector<Case> cases = {
        {"live of this meeting", {"m", true}, {}, true, 1, 0, false},
        {"live of this meeting without a room: the note is not tried", {"m", false}, {"m", true}, false, 0, 0, false},
        {"live of another meeting, note of this one", {"other", true}, {"m", true}, true, 0, 1, false},
        {"note only", {}, {"m", true}, true, 0, 1, false},
        {"note of this meeting without a room", {}, {"m", false}, false, 0, 0, false},
        {"only another meeting's rooms", {"other", true}, {"other2", true}, false, 0, 0, true},
        {"another meeting's live room, no note", {"other", true}, {}, false, 0, 0, true},
        {"nothing open", {}, {}, false, 0, 0, false},
        {"live queue full or closed", {"m", true, false}, {"m", true}, false, 0, 0, false},
        {"note queue full or closed", {}, {"m", true, false}, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own app and queues, so no session or sender carries over; the
        // fixture's members stay unused in this test.
        test::TestApp app;
        FakeQueue live_queue;
        FakeQueue note_queue;
        open_sides(app.app(), live_queue, note_queue, c.live, c.note);
        // Capturing starts after the setup, so only what the send logs is examined.
        log::Capture capture;
        EXPECT_EQ(send_to_open_room(app.app(), "m", json{{"type", "presence"}, {"state", "x"}}), c.answer) << c.name;
        EXPECT_EQ(live_queue.taken.size(), c.to_live) << c.name;
        EXPECT_EQ(note_queue.taken.size(), c.to_note) << c.name;
        EXPECT_EQ(capture.has(kOtherRoom), c.warned) << c.name;
    }
}

TEST_F(OpenRoom, messages_are_compact_json_with_sorted_keys) {
    set_up({"m", true}, {});
    ASSERT_TRUE(send_to_open_room(t.app(), "m", json{{"type", "note"}, {"update", "u"}, {"snapshot", false}}));
    // The keys were given as type, update, snapshot and come out sorted, without spaces, as one
    // text.
    EXPECT_EQ(live.taken, std::vector<std::string>{R"({"snapshot":false,"type":"note","update":"u"})"});
}

TEST_F(OpenRoom, a_sender_is_only_kept_by_the_state_of_its_meeting) {
    FakeQueue queue;
    EXPECT_FALSE(attach_room_sender(t.app(), RoomConnection::live, "m", queue.sender()));  // nothing runs
    // Live now holds "m" and the note holds "n", so the two crossed attachments below fail and
    // only the matching one succeeds.
    set_up({"m", false}, {"n", false});
    EXPECT_FALSE(attach_room_sender(t.app(), RoomConnection::live, "n", queue.sender()));
    EXPECT_FALSE(attach_room_sender(t.app(), RoomConnection::note, "m", queue.sender()));
    EXPECT_TRUE(attach_room_sender(t.app(), RoomConnection::note, "n", queue.sender()));
    EXPECT_TRUE(send_to_open_room(t.app(), "n", json{{"type", "x"}}));
    // A new transcription does not inherit the previous one's room.
    t.app().state<Live>()->current.lock()->emplace(LiveSession{LiveSnapshot{"n", "r2"}, nullptr});
    // Live now claims "n" but has no room, so the message stops there although the note's sender
    // for "n" is still attached. The queue therefore keeps its single message from before.
    EXPECT_FALSE(send_to_open_room(t.app(), "n", json{{"type", "x"}}));
    EXPECT_EQ(queue.taken.size(), 1u);
}

TEST_F(OpenRoom, a_deleted_meetings_note_is_forgotten_and_a_poisoned_state_reads_as_none) {
    set_up({}, {"m", true});
    // Deleting another meeting leaves the followed note and its room in place, as the next send
    // shows.
    esquecer_nota_da_reuniao_apagada(t.app(), "other");
    EXPECT_TRUE(send_to_open_room(t.app(), "m", json{{"type", "x"}}));
    esquecer_nota_da_reuniao_apagada(t.app(), "m");
    EXPECT_FALSE(t.app().state<NotaAoVivo>()->current.lock()->has_value());
    EXPECT_FALSE(send_to_open_room(t.app(), "m", json{{"type", "x"}}));

    t.app().state<Live>()->current.lock()->emplace(LiveSession{LiveSnapshot{"m", "r"}, nullptr});
    ASSERT_TRUE(live_snapshot(t.app()).has_value());
    EXPECT_EQ(live_snapshot(t.app())->meeting_id, "m");
    // The session is still stored; it is the poisoned lock that makes live_snapshot answer none.
    t.app().state<Live>()->current.lock().poison();
    EXPECT_FALSE(live_snapshot(t.app()).has_value());
}

// A room hold that records when it is released.
std::shared_ptr<void> hold(std::vector<std::string>& released, std::string name) {
    // The int is only something to own. The deleter runs when the last reference goes and writes
    // the name down; it keeps its own copy of name but refers to released, which must outlive the
    // hold. The cast back to int* is needed because deleting through void* is undefined.
    return std::shared_ptr<void>(new int(0), [&released, name](void* p) {
        released.push_back(name);
        delete static_cast<int*>(p);
    });
}

TEST(LiveRoomMembership, only_the_numbered_transcription_takes_the_new_hold_and_lets_the_old_one_go) {
    test::TestApp t;
    std::vector<std::string> released;
    // A hold that is not taken is released by the end of the call, so its name is already in the
    // list on the next line.
    EXPECT_FALSE(replace_live_room_membership(t.app(), 3, hold(released, "no transcription")));
    EXPECT_EQ(released, (std::vector<std::string>{"no transcription"}));

    LiveSession s;
    s.snapshot.meeting_id = "m";
    s.number = 3;
    s.holds = LiveHolds({}, {}, hold(released, "first"));
    *t.app().state<Live>()->current.lock() = std::move(s);

    // Number 4 does not match the session's 3, so the new hold goes and "first" stays. The call
    // after it matches, and putting "second" in place releases "first", which gives the order
    // checked below.
    EXPECT_FALSE(replace_live_room_membership(t.app(), 4, hold(released, "other number")));
    EXPECT_TRUE(replace_live_room_membership(t.app(), 3, hold(released, "second")));
    EXPECT_EQ(released, (std::vector<std::string>{"no transcription", "other number", "first"}));
    // Ending the session releases the hold it kept. It has to happen inside the test: released is
    // declared after t and destroyed before it, so a hold left in the app would write to a dead
    // vector.
    t.app().state<Live>()->current.lock()->reset();
    EXPECT_EQ(released.back(), "second");
}

}  // namespace
}  // namespace zub
