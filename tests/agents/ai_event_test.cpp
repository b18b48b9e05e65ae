/*
 * Pins how one server-sent event block becomes a typed AiEvent, or none at all. Two tables pair
 * data lines with the event expected from them. The JSON table runs twice, once as written and
 * once with a nested member added, which holds two ways of reading an object to the same answers.
 * Later tests compare the reader of raw bytes with the reader of repaired text, and cover two
 * helpers: one cuts an event off the front of a buffer, the other puts meeting ids into a JSON
 * body.
 */
#include <gtest/gtest.h>

#include "agents/ai_event.hpp"
#include "lib/text.hpp"

namespace zub::agents {
namespace {

using nlohmann::json;

// A missing event can mean two things here: the block holds no usable data line, or its object
// lacks what its type needs. An empty delta also gives none, while a done without text still
// counts and carries an empty string.
TEST(ParseAiEvent, decodes_the_first_data_line_of_an_event) {
    struct Case {
        std::string text;
        std::optional<AiEvent> event;
    };
    // The field name must be exactly "data:" at the start of the line, so a leading space or a
    // capital D finds nothing, while the space after the colon is optional. Wrong member types are
    // treated by kind: a status without a text phase is dropped, but an error falls back to
    // ai_failed, a cost to 0.0 and an index to 0. Blanks around the object include the no-break
    // and ideographic spaces.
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
    // The block is printed on failure, since the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(parse_ai_event(c.text), c.event) << c.text;
}

// Data lines whose reading depends on the JSON's finer points: escapes, numbers, blanks,
// repeated keys, members that are skipped, and text that is not JSON after all.
struct JsonCase {
    std::string data;  // the rest of the "data:" line
    // nullopt means that the line must give no event, whether the JSON is broken or merely lacks
    // something its type needs.
    std::optional<AiEvent> event;
};

const JsonCase kJsonCases[] = {
    // Escapes in the text.
    {R"({"type":"delta","text":"a\"b\\c\/d\b\f\n\r\t"})", AiDelta{"a\"b\\c/d\b\f\n\r\t"}},
    {R"({"type":"delta","text":"a\u00e7\u00C3o \u20ac"})", AiDelta{"aç\u00c3o €"}},
    {R"({"type":"delta","text":"\ud83c\udf89!"})", AiDelta{"\xF0\x9F\x8E\x89!"}},
    {R"({"type":"delta","text":"\u0000"})", AiDelta{std::string(1, '\0')}},
    {R"({"type":"delta","text":"\ud83c"})", std::nullopt},
    {R"({"type":"delta","text":"\ud83cx"})", std::nullopt},
    {R"({"type":"delta","text":"\ud83c\u0041"})", std::nullopt},
    {R"({"type":"delta","text":"\udf89"})", std::nullopt},
    {R"({"type":"delta","text":"\x41"})", std::nullopt},
    {R"({"type":"delta","text":"\u12"})", std::nullopt},
    {"{\"type\":\"delta\",\"text\":\"a\tb\"}", std::nullopt},
    {"{\"type\":\"delta\",\"text\":\"\xC3(\"}", std::nullopt},
    {"{\"type\":\"delta\",\"text\":\"\xC0\xAF\"}", std::nullopt},
    {"{\"type\":\"delta\",\"text\":\"\xED\xA0\x80\"}", std::nullopt},
    {"{\"type\":\"delta\",\"outro\":\"\xF4\x90\x80\x80\",\"text\":\"a\"}", std::nullopt},
    {R"({"type":"delta","text":"a)", std::nullopt},
    // Keys and types with escapes mean what they stand for.
    {R"({"t\u0065xt":"a","type":"delta"})", AiDelta{"a"}},
    {R"({"type":"d\u0065lta","text":"a"})", AiDelta{"a"}},
    {R"({"type":"delta","Text":"a"})", std::nullopt},
    // Members that are not read, of every kind, nested or not.
    {R"({"type":"delta","meta":{"a":[1,{"b":null}],"c":"}"},"text":"x","n":[]})", AiDelta{"x"}},
    {R"({"ok":true,"no":false,"nada":null,"n":-1.5e-3,"type":"done","text":"t"})", AiDone{"t"}},
    {R"({"type":"done","text":true})", AiDone{""}},
    {R"({"type":"done","text":tru})", std::nullopt},
    {R"({"type":"done","x":nul})", std::nullopt},
    {R"({"type":"done","x":[1,]})", std::nullopt},
    {R"({"type":"done","x":1e400})", std::nullopt},
    // Numbers.
    {R"({"type":"usage","costUsd":0.0123})", AiUsage{0.0123}},
    {R"({"type":"usage","costUsd":-3})", AiUsage{-3.0}},
    {R"({"type":"usage","costUsd":-0})", AiUsage{0.0}},
    {R"({"type":"usage","costUsd":1e2})", AiUsage{100.0}},
    {R"({"type":"usage","costUsd":1.5E-3})", AiUsage{0.0015}},
    {R"({"type":"usage","costUsd":12345678901234567890})", AiUsage{12345678901234567890.0}},
    {R"({"type":"usage","costUsd":null})", AiUsage{0.0}},
    {R"({"type":"usage","costUsd":01})", std::nullopt},
    {R"({"type":"usage","costUsd":1.})", std::nullopt},
    {R"({"type":"usage","costUsd":.5})", std::nullopt},
    {R"({"type":"usage","costUsd":+1})", std::nullopt},
    {R"({"type":"usage","costUsd":-})", std::nullopt},
    {R"({"type":"tool_draft","index":7,"name":"busca","delta":"{\"q\":"})", AiToolDraft{7, "busca", "{\"q\":"}},
    {R"({"type":"tool_draft","index":123456789012345678})", AiToolDraft{123456789012345678ull, "", ""}},
    {R"({"type":"tool_draft","index":1234567890123456789})", AiToolDraft{1234567890123456789ull, "", ""}},
    {R"({"type":"tool_draft","index":18446744073709551616})", AiToolDraft{0, "", ""}},
    {R"({"type":"tool_draft","index":1e2})", AiToolDraft{0, "", ""}},
    {R"({"type":"tool_draft","index":2.0})", AiToolDraft{0, "", ""}},
    {R"({"type":"tool_draft","index":-0})", AiToolDraft{0, "", ""}},
    // Blanks inside the object and around it.
    {"{ \"type\" : \"delta\" ,\t\"text\" :\r\"a\" }", AiDelta{"a"}},
    {"  {\"type\":\"done\"}\t ", AiDone{""}},
    {"{}", std::nullopt},
    {"{ }", std::nullopt},
    // A key given twice counts with its last value.
    {R"({"type":"done","type":"delta","text":"a"})", AiDelta{"a"}},
    {R"({"type":"delta","text":"a","text":""})", std::nullopt},
    {R"({"type":"delta","text":"a","text":5})", std::nullopt},
    {R"({"type":"error","code":"x","code":null})", AiErrorEvent{"ai_failed"}},
    {R"({"type":"error","code":""})", AiErrorEvent{""}},
    // Not one object.
    {R"({"type":"done"} x)", std::nullopt},
    {R"({"type":"done"}})", std::nullopt},
    {R"({"type":"done",})", std::nullopt},
    {R"({"type":"done" "text":"a"})", std::nullopt},
    {R"({"type":"done")", std::nullopt},
    {R"({"type" "done"})", std::nullopt},
    {R"({type:"done"})", std::nullopt},
    {R"(["type","done"])", std::nullopt},
    {R"("done")", std::nullopt},
    {"{\"type\":\"done\"}\x01", std::nullopt},
    // A byte-order mark before the object is skipped, as the JSON reader does.
    {"\xEF\xBB\xBF{\"type\":\"done\"}", AiDone{""}},
};

// Each row is put behind "data: " and closed by an empty line, so a row must not contain a line
// feed, which would end its data line early. The lone carriage return in one row is an ordinary
// JSON blank.
TEST(ParseAiEvent, reads_escapes_numbers_blanks_and_repeated_keys_like_a_full_json_reader) {
    for (const auto& c : kJsonCases) EXPECT_EQ(parse_ai_event("data: " + c.data + "\n\n"), c.event) << c.data;
}

// A nested member in front sends the same object through the general JSON reader: both
// readings must agree.
TEST(ParseAiEvent, an_object_reads_the_same_with_a_nested_member_in_front) {
    for (const auto& c : kJsonCases) {
        auto brace = c.data.find('{');
        // Rows without a brace have nowhere to put the member. Empty objects are left out too,
        // because the inserted text ends in a comma and would turn {} into an object with a
        // trailing comma, which is a different case.
        if (brace == std::string::npos || c.data.find_first_not_of(" \t\r", brace + 1) == c.data.find('}', brace))
            continue;
        std::string nested = c.data;
        // The member goes right behind the first brace, so {"type":"done"} becomes
        // {"_":{"x":[1]},"type":"done"}. What follows stays byte for byte the same, and a broken
        // row therefore stays broken.
        nested.insert(brace + 1, "\"_\":{\"x\":[1]},");
        EXPECT_EQ(parse_ai_event("data: " + nested + "\n\n"), c.event) << nested;
    }
}

TEST(ParseAiEvent, a_payload_nested_beyond_the_json_depth_limit_is_no_event) {
    // Brackets that balance make the text valid JSON, so only its depth can be the reason for
    // giving no event.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value sits once in an object that would be kept whole and once in a member that a
    // delta does not read; both must be refused without exhausting the stack.
    for (std::string payload :
         {R"({"type":"client_tools","tools":)" + deep + "}", R"({"type":"delta","text":"a","x":)" + deep + "}"}) {
        // Only the first 40 characters are printed, as a payload is over 200,000 long.
        EXPECT_EQ(parse_ai_event("data: " + payload + "\n\n"), std::nullopt) << payload.substr(0, 40);
    }
}

TEST(ParseAiEvent, client_tools_named_with_an_escape_keep_the_whole_object) {
    auto event = parse_ai_event("data: {\"type\":\"client_t\\u006fols\",\"n\":1}\n\n");
    ASSERT_TRUE(event);
    // Checked before std::get, which throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<AiClientTools>(*event));
    EXPECT_EQ(std::get<AiClientTools>(*event).object, json::parse(R"({"type":"client_tools","n":1})"));
}

// Nested members such as the tools list must survive, not just the fields at the top level.
TEST(ParseAiEvent, client_tools_keep_the_whole_object) {
    auto event = parse_ai_event("data: {\"type\":\"client_tools\",\"tools\":[{\"name\":\"x\"}]}\n\n");
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<AiClientTools>(*event));
    EXPECT_EQ(std::get<AiClientTools>(*event).object, json::parse(R"({"type":"client_tools","tools":[{"name":"x"}]})"));
}

// Only the data line is converted, which must read as if the whole event had been.
TEST(ParseAiEventBytes, reads_like_the_lossy_text_of_the_whole_event) {
    // Bad bytes stand in another line, in the text that is read, in a member that is not, and
    // right next to the object or the field name. E0 80 A0 is an overlong form of a space and must
    // not pass for a blank. Some literals are split after a hex escape because the next letter is
    // itself a hex digit and would be swallowed by it.
    const std::string blocks[] = {
        "event: \xFF\xFE\ndata: {\"type\":\"delta\",\"text\":\"ok\"}\n\n",
        "data: {\"type\":\"delta\",\"text\":\"a\xFF"
        "b\xF0\x9F\x8E\"}\r\n\r\n",
        "data: {\"type\":\"done\",\"x\":\"\xC0\xAF\",\"text\":\"t\"}\n\n",
        "data: \xE0\x80\xA0{\"type\":\"done\"}\n\n",
        "data: {\"type\":\"done\"}\xE0\x80\xA0\n\n",
        "data: {\"type\":\"done\",\"text\":\"\xC3\"}\xC3\n\n",
        "\xC3"
        "data: {\"type\":\"done\"}\n\n",
        "data: {\"type\":\"done\",\"text\":\"\xCE\xA9\"}\ndata: \xFF\n\n",
    };
    // This only proves that both readers agree, which they would also do if both found nothing;
    // the two checks below therefore fix actual results.
    for (const auto& block : blocks) EXPECT_EQ(parse_ai_event_bytes(block), parse_ai_event(utf8_lossy(block))) << block;
    // The lone FF and the cut four-byte character F0 9F 8E become one replacement character each.
    EXPECT_EQ(parse_ai_event_bytes(blocks[1]), AiEvent(AiDelta{"a\xEF\xBF\xBD"
                                                               "b\xEF\xBF\xBD"}));
    // Bad bytes in an unread member do not cost the event here, whereas the text reader refuses
    // them when they were not replaced first.
    EXPECT_EQ(parse_ai_event_bytes(blocks[2]), AiEvent(AiDone{"t"}));
}

TEST(CollectSplitChars, cuts_the_leading_event_and_keeps_the_rest) {
    std::string buffer = "data: {\"t\":\"ção\"}\n\ndata: rest";
    // The length counts bytes, not characters: ç and ã take two each, so the event is 21 bytes
    // long for 19 characters.
    auto n = buffer.find("\n\n") + 2;
    EXPECT_EQ(collect_split_chars(buffer, n), "data: {\"t\":\"ção\"}\n\n");
    EXPECT_EQ(buffer, "data: rest");
    // A length beyond the end takes what is left and empties the buffer.
    EXPECT_EQ(collect_split_chars(buffer, 100), "data: rest");
    EXPECT_EQ(buffer, "");
}

// The result is a changed copy and the body passed in stays as it was. The expected texts list the
// keys alphabetically because nlohmann's json sorts them.
TEST(WithMeetingContext, sets_the_meeting_ids_on_objects_only) {
    auto body = json::parse(R"({"question":"q"})");
    auto with = with_meeting_context(body, "m1", "live1");
    EXPECT_EQ(with.dump(), R"({"liveMeetingId":"live1","meetingId":"m1","question":"q"})");
    EXPECT_EQ(body.dump(), R"({"question":"q"})");

    // A missing live id leaves an existing liveMeetingId alone, while meetingId is overwritten.
    auto kept = with_meeting_context(json::parse(R"({"liveMeetingId":"old","meetingId":"x"})"), "m2", std::nullopt);
    EXPECT_EQ(kept.dump(), R"({"liveMeetingId":"old","meetingId":"m2"})");

    // Arrays and strings have no place for the ids and come back equal to what went in.
    auto array = json::parse(R"([1,2])");
    EXPECT_EQ(with_meeting_context(array, "m", "l"), array);
    EXPECT_EQ(with_meeting_context(json("texto"), "m", "l"), json("texto"));
}

}  // namespace
}  // namespace zub::agents
