/*
 * Exercises recap sourcing, validity and preview against a real store. Each test builds meetings
 * with the fixture helpers, which put them all in project "P" with type "T", so they count as
 * comparable unless a test changes a field. The stored rows decide which earlier meeting becomes
 * the source, while the Meeting passed in supplies the start time and classification to compare.
 * The preview starts from a meeting id and combines both answers, so its test comes last and
 * checks the source, the stored recap and the time window together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recap/recap.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/tips.hpp"
#include "support/store_fixture.hpp"

namespace zub::recap {
namespace {

// 24 × 3,600 × 1,000 ms, the same unit as startedAtMs, so day offsets can be added to start times
// directly.
constexpr std::int64_t kDay = 86'400'000;

class Recaps : public ::testing::Test {
protected:
    // The title is built from m.id after the move, because the parameter id may be empty by then.
    // For "src" it gives "Reunião src", which the preview test expects word for word.
    Meeting meeting(std::string id, std::int64_t started, std::string shared_notes = {}, std::string enhanced = {}) {
        Meeting m;
        m.id = std::move(id);
        m.title = "Reunião " + m.id;
        m.startedAtMs = started;
        m.projectId = "P";
        m.meetingTypeId = "T";
        m.sharedNotes = std::move(shared_notes);
        m.enhancedNotes = std::move(enhanced);
        return m;
    }
    // Returns the meeting as it was passed in, not as read back from the store. A failed insert is
    // recorded but does not stop the test.
    Meeting insert(Meeting m) {
        EXPECT_TRUE(insert_meeting(*db.store, m).has_value());
        return m;
    }
    // The recap belongs to the id of m, and saving again for the same meeting replaces the earlier
    // one, which the validity test relies on.
    Recap stored_recap(const Meeting& m, std::optional<RecapBasis> basis) {
        Recap r{m.id, "old", "resumo", {{"fazer x", "Ana", false}}, 5, std::move(basis)};
        EXPECT_TRUE(save_recap(*db.store, r).has_value());
        return r;
    }
    test::StoreFixture db;
};

TEST_F(Recaps, the_source_is_the_latest_earlier_comparable_meeting_with_text) {
    insert(meeting("a", 100, "notas de a"));
    insert(meeting("b", 200, "notas de b"));
    insert(meeting("c", 200, "notas de c"));
    // At 250 this is the latest meeting before "d", so it would be chosen if the group were not
    // part of the comparison.
    auto other_group = meeting("g", 250, "grupo");
    other_group.groupId = "G";
    insert(other_group);
    auto current = insert(meeting("d", 300));

    auto source = fonte_do_recap(*db.store, current).value();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->meeting.id, "c");  // same start: the greater id
    EXPECT_EQ(source->notes, "notas de c");
    EXPECT_EQ(source->transcript, "");

    // Same project and start time as "d", but without a type. The earlier rows all carry type "T",
    // and none of them is offered as a source.
    auto no_type = current;
    no_type.id = "e";
    no_type.meetingTypeId.reset();
    insert(no_type);
    EXPECT_EQ(fonte_do_recap(*db.store, no_type).value(), std::nullopt);
}

TEST_F(Recaps, the_source_texts_fall_back_to_enhanced_notes_and_blank_sources_give_none) {
    // Shared notes made of white space count as blank, so the enhanced notes are taken. They come
    // back with their outer spaces, which shows that the blank test does not trim the result.
    insert(meeting("a", 100, "  \n ", "  melhoradas  "));
    auto current = insert(meeting("b", 200));
    auto source = fonte_do_recap(*db.store, current).value();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->notes, "  melhoradas  ");

    // A separate store lets the ids "a" and "b" be used again without the notes above being found
    // as a source.
    test::StoreFixture other;
    auto blank = meeting("a", 100, " ", " ");
    ASSERT_TRUE(insert_meeting(*other.store, blank).has_value());
    auto later = meeting("b", 200);
    ASSERT_TRUE(insert_meeting(*other.store, later).has_value());
    EXPECT_EQ(fonte_do_recap(*other.store, later).value(), std::nullopt);
    // One spoken segment is enough to turn the blank meeting into a source. The speaker "me" is
    // written as "Eu: " before the text, and the same `later` value works because the source's
    // texts are read at the time of the call.
    ASSERT_TRUE(insert_segment(*other.store, "a", SpeakerSource::me, 1, "falei", std::nullopt).has_value());
    auto with_transcript = fonte_do_recap(*other.store, later).value();
    ASSERT_TRUE(with_transcript);
    EXPECT_EQ(with_transcript->transcript, "Eu: falei");

    // Board blocks and styling of the shared notes do not reach the route.
    auto cleaned = meeting("c", 300, "<u>sim</u>\n```lousa\nabc\n```\n");
    // Starting at 300, "c" is the nearest meeting before "d". The underline tags go but their text
    // stays, while the whole lousa block goes with its content, leaving "sim" and its line end.
    ASSERT_TRUE(insert_meeting(*other.store, cleaned).has_value());
    auto last = meeting("d", 400);
    ASSERT_TRUE(insert_meeting(*other.store, last).has_value());
    EXPECT_EQ(fonte_do_recap(*other.store, last).value()->notes, "sim\n");
}

TEST_F(Recaps, a_stored_recap_stays_valid_while_the_classification_holds) {
    auto current = insert(meeting("m", 100));
    // Having no stored recap is a successful result with an empty optional, not an error.
    EXPECT_EQ(recap_guardado(*db.store, current).value(), std::nullopt);

    // A recap saved without a basis has nothing to compare with the meeting, so it is accepted.
    auto without_basis = stored_recap(current, std::nullopt);
    EXPECT_EQ(recap_guardado(*db.store, current).value(), without_basis);

    auto with_basis = stored_recap(current, recap_basis_of_meeting(current));
    EXPECT_EQ(recap_guardado(*db.store, current).value(), with_basis);

    struct Case {
        std::string name;
        std::optional<std::string> project, type, group;
        bool valid;
    };
    std::vector<Case> cases{{"same", "P", "T", std::nullopt, true},
                            {"moved to another project", "Q", "T", std::nullopt, false},
                            {"type cleared", "P", std::nullopt, std::nullopt, false},
                            {"group added", "P", "T", "G", false}};
    // Only the copy changes and the stored meeting keeps "P" and "T", so the validity check must
    // use the classification of the meeting passed in.
    for (const auto& c : cases) {
        auto now = current;
        now.projectId = c.project;
        now.meetingTypeId = c.type;
        now.groupId = c.group;
        EXPECT_EQ(recap_guardado(*db.store, now).value().has_value(), c.valid) << c.name;
    }
    EXPECT_TRUE(recap_of(*db.store, "m").value().has_value());  // the row stays
}

TEST_F(Recaps, the_preview_shows_the_source_for_seven_days_or_while_a_valid_recap_is_stored) {
    const std::int64_t start = 1'700'000'000'000;
    insert(meeting("src", start - kDay, "notas"));
    auto current = insert(meeting("m", start));

    struct Case {
        std::string name;
        std::int64_t now;
        bool shown;
    };
    // The limit is inclusive: 7 × 86,400,000 = 604,800,000 ms after the start still shows the
    // source, and one millisecond more hides it.
    std::vector<Case> cases{{"same day", start, true},
                            {"exactly seven days", start + 7 * kDay, true},
                            {"one ms later", start + 7 * kDay + 1, false},
                            {"eight days", start + 8 * kDay, false}};
    for (const auto& c : cases) {
        auto previa = previa_do_recap(*db.store, "m", c.now).value();
        EXPECT_EQ(previa.has_value(), c.shown) << c.name;
        if (previa) {
            EXPECT_EQ(*previa, (PreviaDoRecap{"src", "Reunião src", start - kDay, std::nullopt})) << c.name;
        }
    }

    // With a recap that holds, the preview appears even on day eight, where the loop above got
    // nothing.
    auto recap = stored_recap(current, recap_basis_of_meeting(current));
    auto previa = previa_do_recap(*db.store, "m", start + 8 * kDay).value();
    ASSERT_TRUE(previa);
    EXPECT_EQ(previa->ready, recap);
    // The source time is 1,700,000,000,000 − 86,400,000 = 1,699,913,600,000. Comparing the dumped
    // text also fixes the key order.
    EXPECT_EQ(write_previa(*previa).dump(),
              R"({"sourceId":"src","sourceTitle":"Reunião src","sourceStartedAtMs":1699913600000,"ready":)" +
                  write_recap(recap).dump() + "}");

    // Moved to another project: the recap no longer holds, and after seven days nothing is shown.
    ASSERT_TRUE(set_meeting_project_id(*db.store, "m", std::string("Q")).has_value());
    // "src" stays in "P" and can no longer serve as a source, so project "Q" needs its own. The
    // lambda is there because the helper sets the project to "P".
    ASSERT_TRUE(insert_meeting(*db.store,
                               [&] {
                                   auto q = meeting("srcq", start - kDay, "q");
                                   q.projectId = "Q";
                                   return q;
                               }())
                    .has_value());
    EXPECT_EQ(previa_do_recap(*db.store, "m", start + 8 * kDay).value(), std::nullopt);
    // Back inside the seven days, the source comes from the new project and the outdated recap is
    // left out of `ready`.
    auto fresh = previa_do_recap(*db.store, "m", start).value();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->sourceId, "srcq");
    EXPECT_EQ(fresh->ready, std::nullopt);

    // An unknown meeting id gives an empty preview rather than an error.
    EXPECT_EQ(previa_do_recap(*db.store, "nope", start).value(), std::nullopt);
}

}  // namespace
}  // namespace zub::recap
