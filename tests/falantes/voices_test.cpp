// The decision of matching a voice by its account.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "falantes/voices.hpp"

namespace zub::falantes {
namespace {

// The name is built from the id, so "p1" is called "Nome p1", the name the expected matches carry.
AttendanceEntry person(std::string id, std::optional<std::string> email, bool guest = false) {
    AttendanceEntry e;
    e.person.id = id;
    e.person.name = "Nome " + id;
    e.person.email = std::move(email);
    e.guest = guest;
    return e;
}

MeetingSpeaker row(std::string label, std::optional<std::string> person_id) {
    MeetingSpeaker r;
    r.label = std::move(label);
    r.personId = std::move(person_id);
    r.name = "x";
    return r;
}

TEST(VoiceByAccount, decisions) {
    // The list holds an address with blanks and capitals, a person without an address and a guest,
    // so the stored side must be normalised before comparing and a missing address passed over.
    const std::vector<AttendanceEntry> people{person("p1", "  Ana@Orvane.com.br "), person("p2", std::nullopt),
                                              person("g1", "bo@cliente.com", true)};
    struct Case {
        const char* name;
        std::string label;
        std::string email;
        std::vector<MeetingSpeaker> rows;
        VoiceDecision expected;
    };
    const std::vector<Case> cases{
        {"trimmed and ASCII case ignored", "B", "ana@orvane.com.br", {}, MatchedPerson{"p1", "Nome p1"}},
        {"a guest matches after project people", "C", "bo@cliente.com", {}, MatchedPerson{"g1", "Nome g1"}},
        {"the label already has a row", "B", "ana@orvane.com.br", {row("B", std::nullopt)}, NothingToDo{}},
        {"the label is held by someone else", "B", "zz@x.com", {row("B", "p2")}, NothingToDo{}},
        {"the person already holds a label", "C", "ana@orvane.com.br", {row("A", "p1")}, NothingToDo{}},
        {"nobody has the e-mail", "D", "novo@x.com", {}, NoMatch{}},
        {"no partial match", "D", "ana@orvane.com", {}, NoMatch{}},
    };
    for (const auto& c : cases) EXPECT_EQ(voz_da_conta(c.label, c.email, c.rows, people), c.expected) << c.name;
}

// mark_seen answers true only the first time a pair comes in. Meeting and label count together, so
// the same label in another meeting, or another label in the same one, is new.
TEST(VoiceByAccount, the_seen_set_marks_each_pair_once) {
    SeenVoices seen;
    EXPECT_TRUE(seen.mark_seen("m1", "A"));
    EXPECT_FALSE(seen.mark_seen("m1", "A"));
    EXPECT_TRUE(seen.mark_seen("m2", "A"));
    EXPECT_TRUE(seen.mark_seen("m1", "B"));
}

}  // namespace
}  // namespace zub::falantes
