// Room segments against a real SQLite file: stored once per (room number, text), local copies
// adopted on replay, and one "transcription:segment" per stored row.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"

namespace zub::transcription {
namespace {

using nlohmann::json;

// Drives gravar_trecho_da_sala through a TestApp whose store holds one meeting, then reads the
// outcome from two sides: the transcript rows and the payloads of the recorded events. The helpers
// all work on that same meeting and app, so rows and events add up over a test and the counts
// cover all its calls. The boolean answer is checked too: true means a new row was written, while
// a known segment, an adopted copy or a failed write gives false.
class RoomSegments : public ::testing::Test {
protected:
    RoomSegments() {
        Meeting m;
        m.id = "m1";
        m.title = "Reunião";
        m.startedAtMs = 1000;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor. The test body therefore still runs after a failed
        // insert.
        EXPECT_TRUE(insert_meeting(store(), m).has_value());
    }
    Store& store() { return *t.app().state<Store>(); }
    std::vector<TranscriptSegment> rows() { return transcript(store(), "m1").value(); }
    std::vector<json> announced() {
        std::vector<json> out;
        for (const auto& e : t.events().named(kTranscriptionSegment)) out.push_back(json::parse(e.payload));
        return out;
    }
    // The time comes before the label and the speaker here, but goes last in the call below.
    bool store_room(std::int64_t seq, const std::string& text, bool adopt = false, std::int64_t at = 100,
                    std::optional<std::string> label = "A", std::optional<std::string> speaker = "Ana") {
        return gravar_trecho_da_sala(t.app(), "m1", seq, text, label, speaker, adopt, at);
    }

    // As a member it is built before the constructor body runs, which already needs store().
    test::TestApp t;
};

TEST_F(RoomSegments, a_repeated_segment_is_stored_and_announced_once_with_its_first_time) {
    EXPECT_TRUE(store_room(7, "bom dia", false, 100));
    EXPECT_FALSE(store_room(7, "bom dia", false, 900));
    // Asking for adoption changes nothing once the number and text are known, and the later times
    // 900 and 950 never replace 100.
    EXPECT_FALSE(store_room(7, "bom dia", true, 950));
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].atMs, 100);
    EXPECT_EQ(stored[0].source, SpeakerSource::them);
    auto events = announced();
    ASSERT_EQ(events.size(), 1u);
    // The whole object is compared, so an extra or missing field fails. The room number travels as
    // text in "turn".
    EXPECT_EQ(events[0], json({{"id", stored[0].id},
                               {"speakerLabel", "A"},
                               {"speaker", "Ana"},
                               {"meetingId", "m1"},
                               {"turn", "7"},
                               {"source", "them"},
                               {"atMs", 100},
                               {"text", "bom dia"},
                               {"isFinal", true}}));
}

TEST_F(RoomSegments, the_pair_of_number_and_exact_text_identifies_a_segment) {
    struct Case {
        std::int64_t seq;
        std::string text;
        bool inserted;
    };
    // Order matters, since each answer depends on the calls before it. Letter case and a trailing
    // space make a text different, so four of the six calls are new.
    const std::vector<Case> cases{{1, "Olá", true},  {1, "Olá", false}, {1, "olá", true},
                                  {1, "Olá ", true}, {2, "Olá", true},  {2, "Olá", false}};
    for (const auto& c : cases) EXPECT_EQ(store_room(c.seq, c.text), c.inserted) << c.seq << " '" << c.text << "'";
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_EQ(announced().size(), 4u);
}

TEST_F(RoomSegments, a_replay_adopts_the_earliest_local_copy_instead_of_storing_again) {
    // The later copy is inserted first, so taking the first inserted row would pick the wrong one.
    // The replay's time, 4000, is equally far from 3000 and 5000, so closeness cannot decide
    // either.
    auto late = insert_segment(store(), "m1", SpeakerSource::me, 5000, "pode começar", std::nullopt).value();
    auto early = insert_segment(store(), "m1", SpeakerSource::me, 3000, "pode começar", std::nullopt).value();
    EXPECT_FALSE(store_room(11, "pode começar", true, 4000));
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(rows().size(), 2u);
    auto numbered = store().with([](db::Connection& db) {
        return db.query_value<std::int64_t>("SELECT id FROM transcript_segments WHERE room_seq = 11");
    });
    // The outer value is the query's result and the inner optional tells whether a row carries the
    // number 11.
    EXPECT_EQ(numbered.value(), std::optional<std::int64_t>(early));
    // The adopted row now carries the room's number: the same room segment stays known.
    EXPECT_FALSE(store_room(11, "pode começar", false, 4000));
    EXPECT_EQ(rows().size(), 2u);
    // Without adoption, another room segment of the same text is a new "them" row.
    EXPECT_TRUE(store_room(12, "pode começar", false, 4100));
    EXPECT_EQ(rows().size(), 3u);
    (void)late;
}

TEST_F(RoomSegments, without_adoption_a_local_copy_does_not_hide_the_room_segment) {
    ASSERT_TRUE(insert_segment(store(), "m1", SpeakerSource::me, 3000, "sim", std::nullopt).has_value());
    EXPECT_TRUE(store_room(4, "sim", false, 3100));
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RoomSegments, turn_text_and_missing_speaker_fields) {
    struct Case {
        std::int64_t seq;
        std::string turn;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
    // would change its last digit.
    for (const auto& c : std::vector<Case>{{-3, "-3"}, {0, "0"}, {9007199254740993, "9007199254740993"}}) {
        EXPECT_TRUE(store_room(c.seq, "t" + c.turn, false, 1, std::nullopt, std::nullopt));
        auto payload = announced().back();
        EXPECT_EQ(payload["turn"], c.turn);
        EXPECT_TRUE(payload["speakerLabel"].is_null());
        EXPECT_FALSE(payload.contains("speaker"));
    }
}

TEST_F(RoomSegments, two_readers_delivering_the_same_burst_store_each_segment_once) {
    auto deliver = [&] {
        for (int i = 0; i < 200; ++i) store_room(i, "trecho " + std::to_string(i), false, i * 10);
    };
    // Both threads offer the same 200 pairs, 400 calls in all, so looking up and inserting must
    // act as one step or a pair could be stored twice.
    std::thread a(deliver), b(deliver);
    a.join();
    b.join();
    // Read only after both joins, when no delivery is still running.
    EXPECT_EQ(rows().size(), 200u);
    EXPECT_EQ(announced().size(), 200u);
}

TEST_F(RoomSegments, a_storage_failure_is_logged_and_answers_false) {
    // Without its table the write cannot succeed, which forces the failure path.
    ASSERT_TRUE(store().with([](db::Connection& db) { return db.run("DROP TABLE transcript_segments"); }).has_value());
    log::Capture capture;
    EXPECT_FALSE(store_room(1, "perdido"));
    EXPECT_TRUE(capture.has("trecho da sala não foi gravado"));
    EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace zub::transcription
