/*
 * Checks how the voices of a meeting get names. Labels such as A or AA sit on segments,
 * meeting_speakers ties a label to a person, and a hint keeps the imported name of a label.
 * Batches are stored first, then convert_imported_speakers turns their names into labels and
 * hints. Assigning, merging and removing people move or drop the label rows, while the presence
 * list in the meeting row follows rules of its own.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"

namespace zub {
namespace {

class Speakers : public ::testing::Test {
protected:
    void SetUp() override {
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    // Takes the label first, where assign_speaker takes it last. A failed ASSERT returns from this
    // helper alone, so the calling test goes on.
    void speaker(const char* label, const char* person, const char* name) {
        ASSERT_TRUE(assign_speaker(*db.store, "m", person, name, std::string(label)).has_value());
    }
    std::vector<MeetingSpeaker> speakers() { return list_speakers(*db.store, "m").value(); }
    test::StoreFixture db;
};

TEST_F(Speakers, imported_names_become_labels_in_order_of_first_appearance) {
    // Labels go by time, not by position in the list: Segundo speaks at 2000 and gets A, Primeiro
    // first speaks at 5000 and gets B.
    std::vector<NewSegment> batch{{"a", "Primeiro", std::nullopt, 5000, SpeakerSource::them},
                                  {"b", "Segundo", std::nullopt, 2000, SpeakerSource::them},
                                  {"c", "Primeiro", std::nullopt, 9000, SpeakerSource::them}};
    ASSERT_TRUE(insert_segments(*db.store, "m", batch).has_value());
    // Counts segments, not names: two names on three segments give 3.
    EXPECT_EQ(convert_imported_speakers(*db.store, "m").value(), 3u);
    EXPECT_EQ(voice_hints(*db.store, "m").value(), (std::vector<VoiceHint>{{"A", "Segundo"}, {"B", "Primeiro"}}));
    auto segs = transcript(*db.store, "m").value();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].speakerLabel, "A");
    EXPECT_EQ(segs[1].speakerLabel, "B");
    // The name has moved from the segment to the hint, and a hint is not shown as the speaker.
    for (const auto& s : segs) EXPECT_EQ(s.speaker, std::nullopt);
    // No segment with a name to convert is left, so a second run returns 0.
    EXPECT_EQ(convert_imported_speakers(*db.store, "m").value(), 0u);
}

TEST_F(Speakers, conversion_skips_labels_the_meeting_already_uses) {
    // A and C are in use, so the three names take B, D and E: the gap is filled before the letters
    // go on.
    std::vector<NewSegment> batch{{"x", std::nullopt, "A", 1, SpeakerSource::them},
                                  {"y", std::nullopt, "C", 2, SpeakerSource::them},
                                  {"1", "Um", std::nullopt, 3, SpeakerSource::them},
                                  {"2", "Dois", std::nullopt, 4, SpeakerSource::them},
                                  {"3", "Tres", std::nullopt, 5, SpeakerSource::them}};
    ASSERT_TRUE(insert_segments(*db.store, "m", batch).has_value());
    EXPECT_EQ(convert_imported_speakers(*db.store, "m").value(), 3u);
    EXPECT_EQ(speaker_labels(*db.store, "m").value(), (std::vector<std::string>{"A", "C", "B", "D", "E"}));
}

TEST_F(Speakers, conversion_skips_labels_given_to_somebody_or_holding_a_hint_before_they_are_on_a_segment) {
    // Carlos was matched to A and an earlier import left the hint of C, neither spoken yet.
    speaker("A", "p-carlos", "Carlos");
    db.exec("INSERT INTO meeting_voice_hints(meeting_id, label, hint) VALUES ('m', 'C', 'Antigo')");
    // By order alone Ana would get A and Bruno B. A is held by a person and C by a hint, so they
    // get B and D; taking A would show Ana's words under Carlos.
    std::vector<NewSegment> batch{{"oi", "Ana", std::nullopt, 1, SpeakerSource::them},
                                  {"e aí", "Bruno", std::nullopt, 2, SpeakerSource::them}};
    ASSERT_TRUE(insert_segments(*db.store, "m", batch).has_value());
    EXPECT_EQ(convert_imported_speakers(*db.store, "m").value(), 2u);
    EXPECT_EQ(voice_hints(*db.store, "m").value(),
              (std::vector<VoiceHint>{{"B", "Ana"}, {"C", "Antigo"}, {"D", "Bruno"}}));
    auto segs = transcript(*db.store, "m").value();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].speakerLabel, "B");
    EXPECT_EQ(segs[0].speaker, std::nullopt);  // not shown as Carlos
    EXPECT_EQ(segs[1].speakerLabel, "D");
}

TEST_F(Speakers, many_voices_are_relabelled_each_to_its_own_label) {
    std::vector<NewSegment> batch;
    for (int i = 0; i < 3000; ++i) {
        // 1000 names with three segments each. The time i lets the SQL below work out which name a
        // segment came with.
        batch.push_back({"fala", "Voz " + std::to_string(i % 1000), std::nullopt, i, SpeakerSource::them});
    }
    ASSERT_TRUE(insert_segments(*db.store, "m", batch).has_value());
    EXPECT_EQ(convert_imported_speakers(*db.store, "m").value(), 3000u);
    auto hints = voice_hints(*db.store, "m").value();
    ASSERT_EQ(hints.size(), 1000u);
    EXPECT_EQ(test::number(db, "SELECT count(DISTINCT speaker_label) FROM transcript_segments"), 1000);
    // Joins each segment to the hint of its new label and rebuilds the old name from the time:
    // at_ms 2005 has to lead to Voz 5. One mixed-up label would bring the count below 3000.
    EXPECT_EQ(test::number(db,
                           "SELECT count(*) FROM transcript_segments s JOIN meeting_voice_hints h "
                           "ON h.meeting_id = s.meeting_id AND h.label = s.speaker_label "
                           "WHERE h.hint = 'Voz ' || ((s.at_ms) % 1000)"),
              3000);
    // Labels run A to Z (26), AA to ZZ (676), then AAA onwards. Voz 999 is the 1000th name, so
    // 1000 - 702 makes it the 298th of three letters; counted from zero, 297 = 11 * 26 + 11 gives
    // A, L, L.
    EXPECT_EQ(test::text(db, "SELECT hint FROM meeting_voice_hints WHERE label = 'ALL'"), "Voz 999");
}

TEST_F(Speakers, a_person_holds_one_label_and_a_label_one_person) {
    speaker("A", "p1", "Ana");
    speaker("B", "p1", "Ana");
    EXPECT_EQ(speakers(), (std::vector<MeetingSpeaker>{{"B", "p1", "Ana"}}));
    // B passes to p2, which leaves p1 without a label, as p1 had already given up A for B.
    speaker("B", "p2", "Bia");
    EXPECT_EQ(speakers(), (std::vector<MeetingSpeaker>{{"B", "p2", "Bia"}}));
    speaker("AA", "p1", "Ana");
    speaker("A", "p3", "Caio");
    // Byte order of the labels: A, AA, B.
    EXPECT_EQ(speakers(), (std::vector<MeetingSpeaker>{{"A", "p3", "Caio"}, {"AA", "p1", "Ana"}, {"B", "p2", "Bia"}}));
    // Passing no label takes the person's label away: p1 loses AA and two rows stay.
    ASSERT_TRUE(assign_speaker(*db.store, "m", "p1", "Ana", std::nullopt).has_value());
    EXPECT_EQ(speakers().size(), 2u);
}

TEST_F(Speakers, guests_are_saved_whole_and_read_their_side_leniently) {
    ASSERT_TRUE(upsert_guest(*db.store, "m", "g1", "Gil", std::string("gil@x"), PersonSide::internal).has_value());
    ASSERT_TRUE(upsert_guest(*db.store, "m", "g2", "Gal", std::nullopt, PersonSide::client).has_value());
    ASSERT_TRUE(set_guest_image(*db.store, "m", "g1", "data:img").has_value());
    // Setting the image of an unknown guest is no error and adds no row, as the count of two below
    // shows.
    ASSERT_TRUE(set_guest_image(*db.store, "m", "ghost", "data:img").has_value());
    auto guests = list_guests(*db.store, "m").value();
    ASSERT_EQ(guests.size(), 2u);
    EXPECT_EQ(guests[0].image, "data:img");
    EXPECT_EQ(guests[0].side, PersonSide::internal);
    EXPECT_TRUE(guests[0].active);

    // Saving again replaces the guest whole: the image is lost and g1 moves behind g2 in the list.
    // A caller that wants to keep the image has to set it again afterwards.
    ASSERT_TRUE(upsert_guest(*db.store, "m", "g1", "Gil", std::string("gil@x"), PersonSide::internal).has_value());
    guests = list_guests(*db.store, "m").value();
    EXPECT_EQ(guests[0].id, "g2");
    EXPECT_EQ(guests[1].id, "g1");
    EXPECT_EQ(guests[1].image, std::nullopt);

    // The empty text, another case and an unknown word read as client, like "client" itself. Index
    // 1 is g1 because it was saved last.
    for (const char* side : {"", "Internal", "client", "x"}) {
        db.exec("UPDATE meeting_guests SET side = '" + std::string(side) + "' WHERE id = 'g1'");
        EXPECT_EQ(list_guests(*db.store, "m").value()[1].side, PersonSide::client) << side;
    }
}

TEST_F(Speakers, a_guest_added_to_no_meeting_fails_and_stores_nothing) {
    EXPECT_EQ(upsert_guest(*db.store, "ghost", "g", "G", std::nullopt, PersonSide::client).error(),
              StorageError::query);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_guests"), 0);
}

TEST_F(Speakers, removing_a_guest_drops_its_labels_but_not_its_presence) {
    ASSERT_TRUE(upsert_guest(*db.store, "m", "g", "G", std::nullopt, PersonSide::client).has_value());
    speaker("A", "g", "G");
    ASSERT_TRUE(set_present_people(*db.store, "m", {"g"}).has_value());
    ASSERT_TRUE(remove_guest(*db.store, "m", "g").has_value());
    EXPECT_TRUE(speakers().empty());
    EXPECT_TRUE(list_guests(*db.store, "m").value().empty());
    // The id stays in the presence list though the guest is gone, so code reading that list can
    // meet ids without a guest.
    EXPECT_EQ(meeting_by_id(*db.store, "m").value()->presentPeople, (std::vector<std::string>{"g"}));
    EXPECT_TRUE(remove_guest(*db.store, "m", "g").has_value());
}

TEST_F(Speakers, merging_a_guest_moves_or_drops_its_labels_and_rewrites_presence) {
    struct Case {
        const char* name;
        bool person_speaks;
        const char* present_before;  // nullptr: NULL
        std::vector<MeetingSpeaker> speakers_after;
        const char* present_after;
    };
    // Merging takes g out of the presence list wherever it occurs and adds p at the end unless it
    // is there: g, o, g becomes o, p, and p, g becomes p. Labels A and C pass to Pedro unless he
    // already holds one; then their rows are dropped. A list without g, a NULL and text that is no
    // JSON stay as they were, while the labels still move.
    const Case cases[] = {
        {"person without a label takes the guest's labels",
         false,
         R"(["g","o","g"])",
         {{"A", "p", "Pedro"}, {"C", "p", "Pedro"}},
         R"(["o","p"])"},
        {"person who speaks leaves the guest's labels unassigned",
         true,
         R"(["p","g"])",
         {{"B", "p", "Pedro"}},
         R"(["p"])"},
        {"presence without the guest stays as it was",
         false,
         R"(["o"])",
         {{"A", "p", "Pedro"}, {"C", "p", "Pedro"}},
         R"(["o"])"},
        {"no presence recorded", false, nullptr, {{"A", "p", "Pedro"}, {"C", "p", "Pedro"}}, "<null>"},
        {"damaged presence is left alone", false, "{bad", {{"A", "p", "Pedro"}, {"C", "p", "Pedro"}}, "{bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one meeting, so the rows of the case before have to go first.
        db.exec("DELETE FROM meeting_speakers; DELETE FROM meeting_guests;");
        ASSERT_TRUE(upsert_guest(*db.store, "m", "g", "G", std::nullopt, PersonSide::client).has_value());
        speaker("A", "g", "G");
        // Written by SQL because assign_speaker keeps one label per person and would move g from A
        // to C.
        db.exec("INSERT INTO meeting_speakers (meeting_id, label, person_id, name) VALUES ('m', 'C', 'g', 'G')");
        if (c.person_speaks) speaker("B", "p", "Pedro");
        if (c.present_before) {
            db.exec("UPDATE meetings SET present_people = '" + std::string(c.present_before) + "'");
        } else {
            db.exec("UPDATE meetings SET present_people = NULL");
        }
        ASSERT_TRUE(merge_guest_into_person(*db.store, "m", "g", "p", "Pedro").has_value());
        EXPECT_EQ(speakers(), c.speakers_after);
        EXPECT_EQ(test::text(db, "SELECT present_people FROM meetings"), c.present_after);
        EXPECT_TRUE(list_guests(*db.store, "m").value().empty());
    }
}

TEST_F(Speakers, a_failed_merge_changes_nothing) {
    ASSERT_TRUE(upsert_guest(*db.store, "m", "g", "G", std::nullopt, PersonSide::client).has_value());
    speaker("A", "g", "G");
    ASSERT_TRUE(set_present_people(*db.store, "m", {"g"}).has_value());
    // Refuses the removal of the guest, one step of the merge, so the checks below show that
    // labels and presence do not change without it.
    db.exec("CREATE TEMP TRIGGER keep_guest BEFORE DELETE ON meeting_guests BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    EXPECT_EQ(merge_guest_into_person(*db.store, "m", "g", "p", "Pedro").error(), StorageError::query);
    EXPECT_EQ(speakers(), (std::vector<MeetingSpeaker>{{"A", "g", "G"}}));
    EXPECT_EQ(test::text(db, "SELECT present_people FROM meetings"), R"(["g"])");
    EXPECT_EQ(list_guests(*db.store, "m").value().size(), 1u);
}

TEST_F(Speakers, present_people_are_written_as_a_compact_array) {
    ASSERT_TRUE(set_present_people(*db.store, "m", {}).has_value());
    // An empty list is stored as [] and not as NULL, which keeps nobody present apart from no
    // presence recorded.
    EXPECT_EQ(test::text(db, "SELECT present_people FROM meetings"), "[]");
    ASSERT_TRUE(set_present_people(*db.store, "m", {"a", "b"}).has_value());
    EXPECT_EQ(test::text(db, "SELECT present_people FROM meetings"), R"(["a","b"])");
    // Here an unknown meeting is reported as not_found, unlike an unknown guest in
    // set_guest_image.
    EXPECT_EQ(set_present_people(*db.store, "ghost", {"a"}).error(), StorageError::not_found);
}

}  // namespace
}  // namespace zub
