// The copilot commands: tips of a meeting, answers, switching and state.
#include "commands/copilot.hpp"

#include <gtest/gtest.h>

#include "copilot/copilot.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

class CopilotCommands : public ::testing::Test {
protected:
    // The tips below belong to a meeting, so "m1" is stored before each test.
    CopilotCommands() {
        Meeting m;
        m.id = "m1";
        m.title = "Status";
        m.startedAtMs = 1;
        EXPECT_TRUE(insert_meeting(store(), m).has_value());
    }
    Store& store() { return *app_.app().state<Store>(); }
    test::TestApp app_;
};

TEST_F(CopilotCommands, tips_are_listed_by_id_and_answered) {
    // The optional moment is left out here and given for the second tip; the last argument rises
    // from 10 to 20 along with the ids.
    auto first = insert_tip(store(), "m1", "suggestion", "medium", "Confirme o prazo", std::nullopt, 10);
    auto second = insert_tip(store(), "m1", "risk", "high", "Falta dono", std::string("02:00"), 20);
    ASSERT_TRUE(first && second);
    auto listed = app_.invoke_ordered("list_tips", {{"meetingId", "m1"}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], *first);
    EXPECT_EQ((*listed)[1]["moment"], "02:00");
    EXPECT_EQ((*listed)[0]["answer"], nullptr);

    // Binds the copilot to the meeting first, because the memory checked below is part of that
    // binding.
    copilot::copilot_vincular_reuniao(app_.app(), "m1");
    EXPECT_EQ(app_.invoke("answer_tip", {{"id", *first}, {"answer", " feito "}}), Result<json>(json(nullptr)));
    // A blank answer is accepted and stored as given, but it does not enter the copilot's memory.
    EXPECT_EQ(app_.invoke("answer_tip", {{"id", *second}, {"answer", "  "}}), Result<json>(json(nullptr)));
    EXPECT_EQ(app_.invoke("answer_tip", {{"id", 999}, {"answer", "x"}}), Result<json>(fail("not_found")));
    EXPECT_EQ((*app_.invoke("list_tips", {{"meetingId", "m1"}}))[1]["answer"], "  ");
    // auto copies the list, so the comparison does not depend on the temporary from lock(), which
    // is gone at the end of this statement.
    auto memory = app_.app().state<Copilot>()->fields.lock()->binding->memory;
    EXPECT_EQ(memory, std::vector<std::string>{" feito "});

    auto wrong = app_.invoke("answer_tip", {{"tipId", *first}, {"answer", "x"}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().code.starts_with("invalid args `id`"));
    // An unknown meeting gives an empty list and not an error.
    EXPECT_EQ(app_.invoke("list_tips", {{"meetingId", "m9"}}), Result<json>(json::array()));
}

TEST_F(CopilotCommands, switching_answers_the_state_and_emits_it_bound_or_not) {
    // With no meeting bound the switch stays off although true was asked for, yet the command
    // succeeds and the state event is still emitted.
    EXPECT_EQ(app_.invoke("set_copilot", {{"on", true}}),
              Result<json>(json({{"meetingId", nullptr}, {"on", false}, {"capped", false}})));
    EXPECT_EQ(app_.events().named("copilot:state").size(), 1u);
    copilot::copilot_vincular_reuniao(app_.app(), "m1");
    EXPECT_EQ(app_.invoke("set_copilot", {{"on", true}}),
              Result<json>(json({{"meetingId", "m1"}, {"on", true}, {"capped", false}})));
    EXPECT_EQ(app_.invoke("copilot_state"), Result<json>(json({{"meetingId", "m1"}, {"on", true}, {"capped", false}})));
    // The text "sim" is not converted to a boolean; the call fails.
    EXPECT_FALSE(app_.invoke("set_copilot", {{"on", "sim"}}));
}

}  // namespace
}  // namespace zub
