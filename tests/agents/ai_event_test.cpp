#include <gtest/gtest.h>

#include "agents/ai_event.hpp"

namespace zub::agents {
namespace {

using nlohmann::json;

TEST(ParseAiEvent, decodes_the_first_data_line_of_an_event) {
    struct Case {
        std::string text;
        std::optional<AiEvent> event;
    };
    const Case cases[] = {
        {"data: {\"type\":\"delta\",\"text\":\"Olá\"}\n\n", AiDelta{"Olá"}},
        {"data: {\"type\":\"delta\",\"text\":\"\"}\n\n", std::nullopt},
        {"data:{\"type\":\"delta\",\"text\":\"x\"}\r\n\r\n", AiDelta{"x"}},
        {"data: {\"type\":\"done\"}\n\n", AiDone{""}},
        {"data: {\"type\":\"done\",\"text\":\"fim\"}\n\n", AiDone{"fim"}},
        {"event: error\ndata: {\"type\":\"status\",\"phase\":\"buscando\"}\n\n", AiStatus{"buscando"}},
        {"data: {\"type\":\"status\",\"phase\":1}\n\n", std::nullopt},
        {"data: {\"type\":\"delta\",\"text\":\"a\"}\ndata: {\"type\":\"delta\",\"text\":\"b\"}\n\n", AiDelta{"a"}},
        {" data: {\"type\":\"delta\",\"text\":\"a\"}\n\n", std::nullopt},
        {"Data: {\"type\":\"delta\",\"text\":\"a\"}\n\n", std::nullopt},
        {"data: [DONE]\n\n", std::nullopt},
        {"data:\n\n", std::nullopt},
        {"data: 42\n\n", std::nullopt},
        {"data: {\"text\":\"a\"}\n\n", std::nullopt},
        {"data: {\"type\":5}\n\n", std::nullopt},
        {"data: {\"type\":\"error\"}\n\n", AiErrorEvent{"ai_failed"}},
        {"data: {\"type\":\"error\",\"code\":7}\n\n", AiErrorEvent{"ai_failed"}},
        {"data: {\"type\":\"error\",\"code\":\"copilot_teto\"}\n\n", AiErrorEvent{"copilot_teto"}},
        {"data: {\"type\":\"usage\",\"costUsd\":3}\n\n", AiUsage{3.0}},
        {"data: {\"type\":\"usage\",\"costUsd\":-0.25}\n\n", AiUsage{-0.25}},
        {"data: {\"type\":\"usage\",\"costUsd\":\"3\"}\n\n", AiUsage{0.0}},
        {"data: {\"type\":\"tool_draft\",\"index\":-1}\n\n", AiToolDraft{0, "", ""}},
        {"data: {\"type\":\"tool_draft\",\"index\":1.5,\"name\":\"n\",\"delta\":\"d\"}\n\n", AiToolDraft{0, "n", "d"}},
        {"data: {\"type\":\"tool_draft\",\"index\":18446744073709551615,\"name\":\"n\"}\n\n",
         AiToolDraft{18446744073709551615ull, "n", ""}},
        {"data: {\"type\":\"Delta\",\"text\":\"a\"}\n\n", std::nullopt},
        {"data: {\"type\":\"outro\"}\n\n", std::nullopt},
        {"data: \u00a0{\"type\":\"done\"}\u3000\n\n", AiDone{""}},
        {": comentário\nid: 3\nretry: 10\n\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ai_event(c.text), c.event) << c.text;
}

TEST(ParseAiEvent, client_tools_keep_the_whole_object) {
    auto event = parse_ai_event("data: {\"type\":\"client_tools\",\"tools\":[{\"name\":\"x\"}]}\n\n");
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<AiClientTools>(*event));
    EXPECT_EQ(std::get<AiClientTools>(*event).object, json::parse(R"({"type":"client_tools","tools":[{"name":"x"}]})"));
}

TEST(CollectSplitChars, cuts_the_leading_event_and_keeps_the_rest) {
    std::string buffer = "data: {\"t\":\"ção\"}\n\ndata: rest";
    auto n = buffer.find("\n\n") + 2;
    EXPECT_EQ(collect_split_chars(buffer, n), "data: {\"t\":\"ção\"}\n\n");
    EXPECT_EQ(buffer, "data: rest");
    EXPECT_EQ(collect_split_chars(buffer, 100), "data: rest");
    EXPECT_EQ(buffer, "");
}

TEST(WithMeetingContext, sets_the_meeting_ids_on_objects_only) {
    auto body = json::parse(R"({"question":"q"})");
    auto with = with_meeting_context(body, "m1", "live1");
    EXPECT_EQ(with.dump(), R"({"liveMeetingId":"live1","meetingId":"m1","question":"q"})");
    EXPECT_EQ(body.dump(), R"({"question":"q"})");

    auto kept = with_meeting_context(json::parse(R"({"liveMeetingId":"old","meetingId":"x"})"), "m2", std::nullopt);
    EXPECT_EQ(kept.dump(), R"({"liveMeetingId":"old","meetingId":"m2"})");

    auto array = json::parse(R"([1,2])");
    EXPECT_EQ(with_meeting_context(array, "m", "l"), array);
    EXPECT_EQ(with_meeting_context(json("texto"), "m", "l"), json("texto"));
}

}  // namespace
}  // namespace zub::agents
