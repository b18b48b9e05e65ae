/*
 * Stores, reads and clears the transcript segments and messages of one meeting through the storage
 * functions, with raw SQL to plant rows or look at single columns. Segments arrive one by one, as
 * a batch, or as room segments with a sequence number, and the tests pin down what happens on
 * repeats and failures. They also check what is kept beside the segments, namely the search index
 * and the sync queue.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "db_helpers.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"

namespace zub {
namespace {

using Kind = RoomSegmentOutcome::Kind;

class Segments : public ::testing::Test {
protected:
    void SetUp() override {
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    // Label and speaker name are fixed, so calls differ in sequence number, text, replay flag and
    // time. value() takes success for granted; a write expected to fail calls upsert_room_segment
    // directly.
    RoomSegmentOutcome room(std::int64_t seq, std::string_view text, bool replay = false, std::int64_t at = 100) {
        return upsert_room_segment(*db.store, "m", seq, at, text, std::string("B"), std::string("Bia"), replay).value();
    }
    std::int64_t rows() { return test::number(db, "SELECT COUNT(*) FROM transcript_segments"); }
    test::StoreFixture db;
};

TEST_F(Segments, a_room_segment_is_stored_once_and_a_changed_text_is_a_new_row) {
    auto first = room(7, "olá");
    EXPECT_EQ(first.kind, Kind::inserted);
    // Sequence number and text together identify a room segment: the same pair returns the stored
    // id, and 7 with another text becomes a second row.
    EXPECT_EQ(room(7, "olá"), (RoomSegmentOutcome{Kind::already_stored, first.id}));
    EXPECT_EQ(rows(), 1);
    auto changed = room(7, "olá!");
    EXPECT_EQ(changed.kind, Kind::inserted);
    EXPECT_NE(changed.id, first.id);
    EXPECT_EQ(rows(), 2);
    auto stored = transcript(*db.store, "m").value();
    EXPECT_EQ(stored[0].source, SpeakerSource::them);
    EXPECT_EQ(stored[0].speaker, "Bia");
    EXPECT_EQ(stored[0].speakerLabel, "B");
}

TEST_F(Segments, a_replayed_segment_adopts_the_earliest_local_copy_and_keeps_its_columns) {
    // The copy with the earlier time is inserted second and has the larger id, so the test shows
    // that adoption goes by time and not by id.
    auto later = insert_segment(*db.store, "m", SpeakerSource::me, 50, "oi", std::string("A")).value();
    auto earlier = insert_segment(*db.store, "m", SpeakerSource::me, 10, "oi", std::nullopt).value();
    ASSERT_GT(later, 0);
    EXPECT_EQ(room(3, "oi", /*replay=*/true), (RoomSegmentOutcome{Kind::already_stored, earlier}));
    EXPECT_EQ(rows(), 2);
    // "me", 10 and 3 joined: source and time stay those of the local row, not the 100 passed by
    // room(), and the sequence number is filled in.
    EXPECT_EQ(test::text(db, "SELECT source || at_ms || room_seq FROM transcript_segments WHERE id = " +
                                 std::to_string(earlier)),
              "me103");
    // The adopted row still has neither speaker nor label, so "Bia" and "B" were not written into
    // it. The other local row has label A and is not counted.
    EXPECT_EQ(
        test::number(db, "SELECT COUNT(*) FROM transcript_segments WHERE speaker IS NULL AND speaker_label IS NULL"),
        1);

    // Without the replay flag the same text is a new row.
    EXPECT_EQ(room(4, "oi").kind, Kind::inserted);
    EXPECT_EQ(rows(), 3);
}

TEST_F(Segments, batches_store_all_or_nothing) {
    EXPECT_EQ(insert_segments(*db.store, "m", {}).value(), 0u);
    std::vector<NewSegment> three{{"um", "Ana", "A", 1, SpeakerSource::me},
                                  {"dois", std::nullopt, std::nullopt, 2, SpeakerSource::them},
                                  {"três", "Bia", std::nullopt, 3, SpeakerSource::them}};
    EXPECT_EQ(insert_segments(*db.store, "m", three).value(), 3u);
    EXPECT_EQ(rows(), 3);

    // Makes the database refuse one chosen text, so that a batch can fail after an earlier row
    // went in. A TEMP trigger belongs to this connection and goes away with it.
    db.exec(
        "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON transcript_segments WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    db.exec("DELETE FROM sync_queue");
    std::vector<NewSegment> broken{{"ok", std::nullopt, std::nullopt, 4, SpeakerSource::me},
                                   {"boom", std::nullopt, std::nullopt, 5, SpeakerSource::me}};
    EXPECT_EQ(insert_segments(*db.store, "m", broken).error(), StorageError::query);
    // "ok" comes before "boom" in the list, so 3 rows rather than 4 means that its insert did not
    // outlast the failure. The queue was emptied beforehand to show the same for its entry.
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue"), 0);
    EXPECT_EQ(upsert_room_segment(*db.store, "m", 1, 1, "boom", std::nullopt, std::nullopt, false).error(),
              StorageError::query);
    EXPECT_EQ(rows(), 3);
}

TEST_F(Segments, a_batch_keeps_list_order_is_indexed_for_search_and_queues_its_meeting) {
    // Times fall from 1000 to 501 along the list, so order by id and order by time are opposite.
    std::vector<NewSegment> batch;
    for (int i = 0; i < 500; ++i) {
        batch.push_back({"fala " + std::to_string(i) + (i == 250 ? " orçamento" : ""), "Voz", std::nullopt, 1000 - i,
                         SpeakerSource::them});
    }
    db.exec("DELETE FROM sync_queue");
    ASSERT_EQ(insert_segments(*db.store, "m", batch).value(), 500u);
    // Ids follow the list, whatever the times.
    EXPECT_EQ(test::number(db,
                           "SELECT COUNT(*) FROM transcript_segments a JOIN transcript_segments b "
                           "ON b.id = a.id + 1 WHERE b.at_ms <> a.at_ms - 1"),
              0);
    EXPECT_EQ(test::text(db,
                         "SELECT text FROM transcript_segments WHERE id = (SELECT MIN(id) + 250 FROM "
                         "transcript_segments)"),
              "fala 250 orçamento");
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'orcamento'"), 1);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'fala'"), 500);
    // 501 is 1000 - 499, the time of the batch's last item.
    EXPECT_EQ(test::number(db, "SELECT queued_at_ms FROM sync_queue WHERE meeting_id = 'm'"), 501);
    // A second batch stores only its own rows.
    ASSERT_EQ(insert_segments(*db.store, "m", {{"mais", std::nullopt, std::nullopt, 1, SpeakerSource::me}}).value(),
              1u);
    EXPECT_EQ(rows(), 501);
}

TEST_F(Segments, the_speaker_name_is_resolved_through_the_meetings_speaker_rows) {
    db.exec("INSERT INTO meeting_speakers (meeting_id, label, person_id, name) VALUES ('m', 'L', 'p', 'Nome');");
    struct Case {
        const char* speaker;  // nullptr: NULL
        const char* label;
        const char* expected;  // nullptr: none
    };
    // A stored speaker equal to its label gives way to the name in meeting_speakers: L with L
    // reads Nome. A different one wins: Sara with L stays Sara. Without a speaker the label's name
    // is used, and since X has no row there, the result is none and not X.
    const Case cases[] = {
        {"L", "L", "Nome"},      {"X", "X", "X"},           {"Sara", "L", "Sara"},       {nullptr, "L", "Nome"},
        {nullptr, "X", nullptr}, {"Sara", nullptr, "Sara"}, {nullptr, nullptr, nullptr},
    };
    std::vector<NewSegment> batch;
    std::int64_t at = 0;
    for (const auto& c : cases) {
        // Rising times make transcript() return the segments in the order of the cases.
        NewSegment s{"t", std::nullopt, std::nullopt, ++at, SpeakerSource::them};
        if (c.speaker) s.speaker = c.speaker;
        if (c.label) s.speakerLabel = c.label;
        batch.push_back(s);
    }
    ASSERT_TRUE(insert_segments(*db.store, "m", batch).has_value());
    auto read = transcript(*db.store, "m").value();
    ASSERT_EQ(read.size(), std::size(cases));
    for (std::size_t i = 0; i < read.size(); ++i) {
        auto expected = cases[i].expected ? std::optional<std::string>(cases[i].expected) : std::nullopt;
        EXPECT_EQ(read[i].speaker, expected) << i;
        EXPECT_EQ(read[i].speakerLabel.has_value(), cases[i].label != nullptr) << i;
    }
}

TEST_F(Segments, reads_order_count_and_read_enumerations_leniently) {
    EXPECT_EQ(segment_stats(*db.store, "m").value(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(last_segment_at_ms(*db.store, "m").value(), 0);
    auto a = insert_segment(*db.store, "m", SpeakerSource::me, 30, "a", std::string("B")).value();
    auto b = insert_segment(*db.store, "m", SpeakerSource::them, 10, "b", std::string("C")).value();
    auto c = insert_segment(*db.store, "m", SpeakerSource::them, 10, "c", std::string("A")).value();
    // Planted by SQL: "Me" differs from "me" in case and reads as them, and an empty source must
    // not stop the read.
    db.exec(
        "UPDATE transcript_segments SET source = 'Me' WHERE text = 'b'; "
        "UPDATE transcript_segments SET source = '' WHERE text = 'c';");
    auto all = transcript(*db.store, "m").value();
    ASSERT_EQ(all.size(), 3u);
    // Time comes first and id breaks ties: b and c both start at 10, and a at 30 is last despite
    // its smaller id.
    EXPECT_EQ((std::vector<std::int64_t>{all[0].id, all[1].id, all[2].id}), (std::vector<std::int64_t>{b, c, a}));
    EXPECT_EQ(all[0].source, SpeakerSource::them);
    EXPECT_EQ(all[2].source, SpeakerSource::me);
    // After means a larger id than a, not a later time: b starts 20 ms before a. The limit of 1
    // leaves out c.
    auto after = segments_after(*db.store, "m", a, 1).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, b);
    // The pair is the count and the largest id, held by c. The latest time below belongs to a, so
    // the two must not be taken from the same row.
    EXPECT_EQ(segment_stats(*db.store, "m").value(), (std::pair<std::int64_t, std::int64_t>{3, c}));
    EXPECT_EQ(last_segment_at_ms(*db.store, "m").value(), 30);
    // C and A start at the same time: the label whose first segment has the smaller id comes first.
    EXPECT_EQ(speaker_labels(*db.store, "m").value(), (std::vector<std::string>{"C", "A", "B"}));
}

TEST_F(Segments, clearing_the_transcript_keeps_guests_presence_and_recap) {
    ASSERT_TRUE(insert_segment(*db.store, "m", SpeakerSource::me, 1, "a", std::nullopt).has_value());
    ASSERT_TRUE(insert_segment(*db.store, "m", SpeakerSource::me, 2, "b", std::nullopt).has_value());
    ASSERT_TRUE(store_enhanced_notes(*db.store, "m", "e", 9).has_value());
    ASSERT_TRUE(insert_meeting_message(*db.store, "m", MessageRole::user, "q", 1).has_value());
    db.exec(
        "INSERT INTO meeting_speakers (meeting_id, label, name) VALUES ('m', 'A', 'x');"
        "INSERT INTO meeting_voice_hints (meeting_id, label, hint) VALUES ('m', 'A', 'x');"
        "INSERT INTO meeting_tips (meeting_id, kind, severity, text, at_ms) VALUES ('m', 'k', 's', 't', 1);"
        "INSERT INTO meeting_guests (meeting_id, id, name) VALUES ('m', 'g', 'G');"
        "INSERT INTO meeting_recaps (meeting_id, source_id, created_at_ms) VALUES ('m', 'x', 1);"
        "UPDATE meetings SET present_people = '[\"g\"]';");
    // The returned count covers the deleted segments, not the rows cleared from the other tables.
    EXPECT_EQ(clear_transcript_rows(*db.store, "m").value(), 2u);
    for (const char* table :
         {"transcript_segments", "meeting_speakers", "meeting_voice_hints", "meeting_tips", "meeting_messages"}) {
        EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    }
    auto m = meeting_by_id(*db.store, "m").value().value();
    // Enhanced notes live in the meeting row, so they are reset in place: the text to empty, the
    // time to none.
    EXPECT_EQ(m.enhancedNotes, "");
    EXPECT_EQ(m.enhancedAtMs, std::nullopt);
    EXPECT_EQ(m.presentPeople, (std::vector<std::string>{"g"}));
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_guests"), 1);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_recaps"), 1);
    EXPECT_EQ(clear_transcript_rows(*db.store, "ghost").value(), 0u);
}

TEST_F(Segments, meeting_messages_keep_their_order_and_read_roles_leniently) {
    auto q = insert_meeting_message(*db.store, "m", MessageRole::user, "pergunta", 10).value();
    auto a = insert_meeting_message(*db.store, "m", MessageRole::assistant, "resposta", 11).value();
    // Planted by SQL for its spelling: "USER" is not "user" and reads as assistant.
    db.exec("INSERT INTO meeting_messages (meeting_id, role, text, at_ms) VALUES ('m', 'USER', 'x', 12);");
    auto list = list_meeting_messages(*db.store, "m").value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (MeetingMessage{q, "m", MessageRole::user, "pergunta", 10}));
    EXPECT_EQ(list[1].id, a);
    EXPECT_EQ(list[2].role, MessageRole::assistant);
    EXPECT_EQ(delete_meeting_messages(*db.store, "m").value(), 3u);
    EXPECT_TRUE(list_meeting_messages(*db.store, "m").value().empty());
}

// One long segment (a transcript imported as a single cue) is stored and indexed for both searches
// with memory of a few times its size: the highest resident size the process reached grows by
// less than eight times the text. The index's grams of the text once took 48 bytes per byte.
TEST_F(Segments, a_long_segment_is_stored_with_memory_of_a_few_times_its_size) {
    const std::string_view words[] = {"reunião", "cliente", "prazo", "entrega", "ação", "decisão", "equipe", "próxima"};
    std::string text;
    for (std::size_t i = 0; text.size() < (8u << 20); ++i) {
        // 7 and 8 share no factor, so eight steps visit eight different words, and i / 8 shifts
        // the start: 0 7 6 5 4 3 2 1, then 1 0 7 and so on.
        text += words[(i * 7 + i / 8) % std::size(words)];
        text += i % 13 == 0 ? "\n" : " ";
    }
    // On Linux ru_maxrss is a high-water mark in KiB that does not fall when memory is freed.
    auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::int64_t>(usage.ru_maxrss);
    };
    // Read after the text is built, so the text's own memory is not part of the growth.
    auto before = peak_kib();
    ASSERT_TRUE(insert_segment(*db.store, "m", SpeakerSource::them, 0, text, std::nullopt).has_value());
    auto grown = (peak_kib() - before) * 1024;
    // Eight times a text of just over 8 MiB puts the limit at about 64 MiB.
    EXPECT_LT(grown, static_cast<std::int64_t>(text.size()) * 8) << "grew by " << grown / (1 << 20) << " MiB";
    auto hits = search_meeting_texts(*db.store, "PRÓXIMA equipe", 5);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].field, MeetingHitField::transcript);
}

}  // namespace
}  // namespace zub
