// Decoding of the room's messages and the request address of the room socket.
#include <gtest/gtest.h>

#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"

namespace zub::live {
namespace {

using namespace evento;

// A missing or ill-typed field that the message depends on (a segment's text, a note's update)
// drops the message. An ill-typed optional field only falls back to its default: seq 1.5 reads as
// 0, hours -2 as 1, deadlineS 1.5 as 60 and asleep 1 as false. Names and titles are trimmed and
// blank ones count as absent; e-mails are lower-cased too, and dropped without an @.
TEST(RoomMessages, every_type_decodes_by_its_rules) {
    struct Case {
        const char* name;
        const char* text;
        // None means that the message gives the consumer no event. That covers both malformed text
        // and valid types that are only logged or ignored, such as source and cost.
        std::optional<EventoDaSala> expected;
    };
    // Rows worth knowing before a change: seq 18446744073709551615 is 2^64 - 1, beyond a signed
    // 64-bit value, and reads as 0, while -3 is kept. A groupId of null is enough to set a
    // meeting's flag, just as reclassified does. UNKNOWN and PENDING are treated as no speaker
    // label, the same as an empty one.
    const Case cases[] = {
        {"segment, every key",
         R"({"type":"segment","text":"oi","seq":7,"speaker":"B","speakerName":"  Ana ","speakerEmail":" Ana@Orvane.COM ","replay":true})",
         Segment{"oi", 7, "B", "Ana", "ana@orvane.com", true}},
        {"segment, bare", R"({"type":"segment","text":"oi"})", Segment{"oi", 0, {}, {}, {}, false}},
        {"segment, empty text is dropped", R"({"type":"segment","text":"","seq":1})", std::nullopt},
        {"segment, text not a string", R"({"type":"segment","text":5})", std::nullopt},
        {"segment, UNKNOWN and PENDING speakers have no label", R"({"type":"segment","text":"a","speaker":"UNKNOWN"})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"segment, PENDING", R"({"type":"segment","text":"a","speaker":"PENDING"})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"segment, empty speaker", R"({"type":"segment","text":"a","speaker":""})", Segment{"a", 0, {}, {}, {}, false}},
        {"segment, e-mail without @", R"({"type":"segment","text":"a","speakerEmail":"ana"})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"segment, blank name", R"({"type":"segment","text":"a","speakerName":"   "})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"segment, fractional seq", R"({"type":"segment","text":"a","seq":1.5})", Segment{"a", 0, {}, {}, {}, false}},
        {"segment, negative seq stays", R"({"type":"segment","text":"a","seq":-3})",
         Segment{"a", -3, {}, {}, {}, false}},
        {"segment, seq above the signed range", R"({"type":"segment","text":"a","seq":18446744073709551615})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"segment, replay not a boolean", R"({"type":"segment","text":"a","replay":"true"})",
         Segment{"a", 0, {}, {}, {}, false}},
        {"confirm, keys", R"({"type":"confirm","hours":3,"deadlineS":90})", Confirm{3, 90}},
        {"confirm, no keys", R"({"type":"confirm"})", Confirm{1, 60}},
        {"confirm, negative and fractional", R"({"type":"confirm","hours":-2,"deadlineS":1.5})", Confirm{1, 60}},
        {"confirmed", R"({"type":"confirmed"})", Confirmed{}},
        {"resumed", R"({"type":"resumed"})", Resumed{}},
        {"idle, asleep", R"({"type":"idle","asleep":true})", Idle{true}},
        {"idle, asleep not a boolean", R"({"type":"idle","asleep":1})", Idle{false}},
        {"paused", R"({"type":"paused","reason":"sem_audio","detail":"x"})", Paused{"sem_audio"}},
        {"paused, no reason", R"({"type":"paused"})", Paused{"desconhecido"}},
        {"note", R"({"type":"note","update":"AQID"})", Note{"AQID"}},
        {"note without update", R"({"type":"note"})", std::nullopt},
        {"note_compact", R"({"type":"note_compact"})", NoteCompact{}},
        {"recap", R"({"type":"recap","data":"{}"})", Recap{"{}"}},
        {"recap, data not a string", R"({"type":"recap","data":{}})", std::nullopt},
        {"recap_check", R"({"type":"recap_check","text":"item","done":true})", RecapCheck{"item", true}},
        {"recap_check without text", R"({"type":"recap_check","done":true})", std::nullopt},
        {"presence", R"({"type":"presence","state":"{\"a\":1}"})", Presence{"{\"a\":1}"}},
        {"presence without state", R"({"type":"presence"})", std::nullopt},
        {"meeting, title", R"({"type":"meeting","title":"  Plano  "})", Meeting{"Plano", false}},
        {"meeting, only groupId null", R"({"type":"meeting","groupId":null})", Meeting{std::nullopt, true}},
        {"meeting, blank title", R"({"type":"meeting","title":"   "})", Meeting{std::nullopt, false}},
        {"meeting, reclassified", R"({"type":"meeting","reclassified":true})", Meeting{std::nullopt, true}},
        {"speaker", R"({"type":"speaker","personId":"p1","label":"C","name":"Caio"})", Speaker{"p1", "C", "Caio"}},
        {"speaker, empty label and no name", R"({"type":"speaker","personId":"p1","label":""})", Speaker{"p1", {}, ""}},
        {"speaker without personId", R"({"type":"speaker","label":"C"})", std::nullopt},
        {"source gives no event", R"({"type":"source","email":"a@b"})", std::nullopt},
        {"cost gives no event", R"({"type":"cost","usd":1})", std::nullopt},
        {"a later ready is ignored", R"({"type":"ready","sampleRate":16000})", std::nullopt},
        {"unknown type", R"({"type":"novo"})", std::nullopt},
        {"type compared exactly", R"({"type":"Segment","text":"a"})", std::nullopt},
        {"no type", R"({"text":"a"})", std::nullopt},
        {"not JSON", "segment", std::nullopt},
        {"not an object", R"(["segment"])", std::nullopt},
    };
    // EXPECT with the row's name, so that one wrong row does not hide the ones after it.
    for (const auto& c : cases) EXPECT_EQ(decode_room_message(c.text), c.expected) << c.name;
}

// "note" and "presence" frames are read straight from their text; whatever that reading does not
// vouch for goes the general way. Either way a frame decodes as a JSON reader would read it.
TEST(RoomMessages, live_edits_decode_as_their_json_reads_in_any_layout) {
    // The text is a std::string here because the nested rows are built at run time.
    struct Case {
        const char* name;
        std::string text;
        std::optional<EventoDaSala> expected;
    };
    // The enclosing object is itself one level, so 63 arrays reach a depth of 64 and are accepted,
    // while 64 arrays reach 65 and are refused. The payload comes after the nest, so a reader has
    // to get past it to find update.
    const auto nested = [](int levels) {
        return R"({"type":"note","x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"update":"u"})";
    };
    // Repeated keys follow "the last one wins", for type as well as payload: note with update "a",
    // then type presence with state "s", is a Presence. In the rows with trailing text, a second
    // value or a missing brace, both type and payload have already been read when the fault
    // appears, so the decoder may not answer before the end of the text. The invalid UTF-8 literal
    // is split after \xff because the b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"payload first", R"({"update":"AQID","type":"note"})", Note{"AQID"}},
        {"white space everywhere", " {\n \"type\" : \"note\" ,\t\"update\" : \"AQID\" } \r\n", Note{"AQID"}},
        {"escapes decoded", R"({"type":"note","update":"a\"b\\c\/\u00e9\ud83d\ude00\n"})",
         Note{"a\"b\\c/\u00e9\U0001F600\n"}},
        {"raw UTF-8 kept", "{\"type\":\"presence\",\"state\":\"Jos\u00e9 \u2014 ok\"}",
         Presence{"Jos\u00e9 \u2014 ok"}},
        {"other members of every kind",
         R"({"type":"presence","n":-1.5e3,"o":{"a":[1,{"b":null}]},"t":true,"state":"s"})", Presence{"s"}},
        {"empty payload", R"({"type":"note","update":""})", Note{""}},
        {"a later update wins", R"({"type":"note","update":"a","update":"b"})", Note{"b"}},
        {"a later type wins", R"({"type":"note","update":"a","type":"presence","state":"s"})", Presence{"s"}},
        {"a later type wins, back to note", R"({"type":"presence","type":"note","update":"a"})", Note{"a"}},
        {"an unknown key given twice", R"({"type":"note","x":1,"x":2,"update":"a"})", Note{"a"}},
        {"payload not a string", R"({"type":"note","update":5})", std::nullopt},
        {"payload an object", R"({"type":"presence","state":{}})", std::nullopt},
        {"payload null", R"({"type":"note","update":null})", std::nullopt},
        {"the other kind's payload", R"({"type":"note","state":"s"})", std::nullopt},
        {"the other kind's payload, presence", R"({"type":"presence","update":"u"})", std::nullopt},
        {"type not a string", R"({"type":["note"],"update":"u"})", std::nullopt},
        {"type compared exactly", R"({"type":"Note","update":"u"})", std::nullopt},
        {"text after the object", R"({"type":"note","update":"u"} x)", std::nullopt},
        {"a second value", R"({"type":"note","update":"u"}{})", std::nullopt},
        {"a trailing comma", R"({"type":"note","update":"u",})", std::nullopt},
        {"unclosed", R"({"type":"note","update":"u")", std::nullopt},
        {"a raw control character", "{\"type\":\"note\",\"update\":\"a\tb\"}", std::nullopt},
        {"invalid UTF-8",
         "{\"type\":\"note\",\"update\":\"a\xff"
         "b\"}",
         std::nullopt},
        {"a lone surrogate", R"({"type":"note","update":"\ud800"})", std::nullopt},
        {"nested to the depth limit", nested(63), Note{"u"}},
        {"nested past the depth limit", nested(64), std::nullopt},
        {"empty object", "{}", std::nullopt},
    };
    // Compares whole events, so a row fails both when the wrong kind comes back and when the right
    // kind carries a badly unescaped payload.
    for (const auto& c : cases) EXPECT_EQ(decode_room_message(c.text), c.expected) << c.name;
}

TEST(RoomMessages, logs_name_what_was_ignored_paused_and_the_audio_source) {
    log::Capture capture;
    (void)decode_room_message(R"({"type":"cost"})");
    // cost is dropped in silence, without even the "evento ignorado" line that the late ready
    // leaves below.
    EXPECT_EQ(capture.records().size(), 0u);
    (void)decode_room_message(R"({"type":"paused","reason":"r1","detail":"d1"})");
    (void)decode_room_message(R"({"type":"source","email":"x@y"})");
    (void)decode_room_message(R"({"type":"ready"})");
    EXPECT_TRUE(capture.has("sala: transcrição pausada"));
    EXPECT_TRUE(capture.has("sala: fonte do áudio"));
    EXPECT_TRUE(capture.has("sala: evento ignorado"));
    auto text = capture.text();
    EXPECT_NE(text.find("r1"), std::string::npos);
    // The detail is only logged: the Paused event carries the reason alone, so this line is where
    // the detail can be found.
    EXPECT_NE(text.find("d1"), std::string::npos);
}

// Every message type, with a member nested far beyond the JSON depth limit: refused as a bad
// message (writing such a value out, or copying it, would exhaust the stack).
TEST(RoomMessages, a_member_nested_beyond_the_depth_limit_refuses_the_message) {
    log::Capture capture;
    // The brackets balance, so the text is well-formed JSON and depth is the one thing wrong with
    // it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* type : {"segment", "confirm", "confirmed", "resumed", "idle", "paused", "note", "note_compact",
                             "recap", "recap_check", "presence", "meeting", "speaker", "source", "cost", "ready"}) {
        // The text and personId members satisfy the types that need them, so a segment or a
        // speaker would decode if it were not for the nest. The key is also paired with types that
        // have no use for it, such as confirmed: the limit applies to the whole message, not just
        // to the fields a type reads.
        for (const char* key : {"email", "text", "detail", "sampleRate", "title"}) {
            std::string text =
                std::string(R"({"type":")") + type + R"(","text":"a","personId":"p",")" + key + "\":" + deep + "}";
            EXPECT_EQ(decode_room_message(text), std::nullopt) << type << " " << key;
        }
    }
    // source never gives an event, so the empty result says nothing about the depth. The log does:
    // ten levels are within the limit, and an e-mail that is not a string is quoted as its JSON
    // text.
    auto shallow = std::string(R"({"type":"source","email":)") + std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_EQ(decode_room_message(shallow), std::nullopt);
    EXPECT_NE(capture.text().find("fonte=[[[[[[[[[[]]]]]]]]]]"), std::string::npos) << capture.text();
}

// A room may repeat "paused" and "source" at will with any amount of text: each line quotes an
// excerpt, and a connection's lines of each kind are held to a burst per window.
TEST(RoomMessages, paused_and_source_lines_quote_excerpts_within_a_rate_limit) {
    log::Capture capture;
    ManualClock clock;
    // The limits take their time from the manual clock, so the window can be moved by hand and the
    // test needs no sleeping. The same object goes into each call, as it carries the counts from
    // one message to the next.
    RoomLogLimits limits(clock);
    const std::string huge(64 * 1024, 'x');
    constexpr int kRepeats = 100;
    const std::string paused = R"({"type":"paused","reason":"r","detail":")" + huge + R"("})";
    const std::string source = R"({"type":"source","email":")" + huge + R"("})";
    for (int i = 0; i < kRepeats; ++i) {
        // The limit holds back log lines, not events: each of the 100 pauses still comes out as
        // Paused.
        EXPECT_EQ(decode_room_message(paused, &limits), EventoDaSala(Paused{"r"}));
        (void)decode_room_message(source, &limits);
    }
    auto records = capture.records();
    // Each kind has its own allowance. With 100 messages of each, both use up their burst, which
    // gives twice kRoomLogBurst lines; a shared allowance would give half of that.
    EXPECT_EQ(records.size(), 2 * kRoomLogBurst);
    std::size_t bytes = 0;
    for (const auto& r : records) bytes += r.line.size();
    // One message carries 64 KiB, so a single line quoting it whole would already be over 65,000
    // bytes, against an average of 1000 allowed here.
    EXPECT_LT(bytes, 2 * kRoomLogBurst * 1000) << "each line quotes at most an excerpt";

    // Clearing the capture drops the recorded lines but not the counts in limits, so it is the
    // clock, moved by exactly one window, that lets the next line through.
    capture.clear();
    clock.advance(kRoomLogWindow);
    (void)decode_room_message(paused, &limits);
    ASSERT_EQ(capture.records().size(), 1u);
    // The number covers pauses alone: 100 sent less the burst that was logged. Adding in the
    // sources held back over the same window would double it.
    EXPECT_NE(capture.text().find("omitidas=" + std::to_string(kRepeats - kRoomLogBurst)), std::string::npos)
        << "the next line says how many were held back";
}

TEST(RoomAddress, the_token_is_escaped_and_joined_by_the_question_mark_rule) {
    // With no query in the address the token opens one with ?; where one exists, as in the next
    // case, it is added with & and the existing parameters stay untouched.
    EXPECT_EQ(room_request_address("wss://h/sala/1", "tok"), "wss://h/sala/1?token=tok");
    EXPECT_EQ(room_request_address("wss://h/sala/1?audio=0", "tok"), "wss://h/sala/1?audio=0&token=tok");
    // Left raw, & would split off a second parameter and # would start the fragment, which is not
    // part of a request, cutting the token short.
    EXPECT_EQ(room_request_address("wss://h/s", "a&audio=1 #"), "wss://h/s?token=a%26audio%3D1+%23");
}

// Pins the exact strings. Code that compares them as text would go wrong with no compile error if
// one changed.
TEST(RoomErrors, codes_and_texts) {
    EXPECT_EQ(SttError(SttError::BadUrl).code(), "stt_bad_url");
    EXPECT_EQ(SttError(SttError::Connect).code(), "stt_connect");
    EXPECT_EQ(SttError(SttError::Handshake).code(), "stt_handshake");
    // log_text is a sentence for people reading the log, kept apart from the short identifier that
    // code() returns for the same error.
    EXPECT_EQ(SttError(SttError::Handshake).log_text(), "a sala não disse o formato do áudio");
}

}  // namespace
}  // namespace zub::live
