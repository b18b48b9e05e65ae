// The calendar view's answer as read, and each event as the interface receives it.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/calendar.hpp"
#include "graph/records.hpp"
#include "lib/json/strict.hpp"

namespace zub::graph {
namespace {

using nlohmann::json;

// One event around the given members (id, start and end added unless given).
std::string event_text(const json& members) {
    json event = {{"id", "AAMk1"},
                  {"start", {{"dateTime", "2026-03-02T13:00:00.0000000"}, {"timeZone", "UTC"}}},
                  {"end", {{"dateTime", "2026-03-02T14:00:00.0000000"}, {"timeZone", "UTC"}}}};
    // The merge is shallow: a given member replaces the default whole. Passing start with only a
    // dateTime therefore also drops the default timeZone, and a null value is written as null
    // rather than removing the key, so this helper cannot express a missing id.
    for (const auto& [key, value] : members.items()) event[key] = value;
    return json{{"value", json::array({event})}}.dump();
}

// The text goes through read_events_response, then its one event through upcoming_from_event, so a
// case covers reading and conversion together. It throws because gtest's fatal assertions need a
// function returning void; gtest reports the exception as a failure of the running test.
UpcomingMeeting convert(const json& members) {
    auto read = read_events_response(event_text(members));
    if (!read || read->value.size() != 1) throw std::runtime_error("event did not read: " + event_text(members));
    return upcoming_from_event(std::move(read->value[0]));
}

// None means that the recipient was read but holds neither a name nor an address. One that cannot
// be read throws instead, so it cannot pass for a case that expects none.
std::optional<Attendee> person(const json& recipient) {
    auto read = Recipient::from_json(recipient);
    if (!read) throw std::runtime_error("recipient did not read: " + recipient.dump());
    return trimmed_optional_pair(*read);
}

TEST(GraphRecords, recipients_become_people_by_the_trimmed_name_and_address) {
    struct Case {
        json recipient;
        std::optional<Attendee> expected;
    };
    // In each row the outer brace is the Case, the next the JSON object, the innermost its key and
    // value.
    std::vector<Case> cases{
        {{{"emailAddress", {{"name", " Ana Lima "}, {"address", " ana@x.com\n"}}}}, Attendee{"Ana Lima", "ana@x.com"}},
        {{{"emailAddress", {{"address", "bia@x.com"}}}}, Attendee{"bia@x.com", "bia@x.com"}},
        {{{"emailAddress", {{"name", "  "}, {"address", " caio@x.com "}}}}, Attendee{"caio@x.com", "caio@x.com"}},
        {{{"emailAddress", {{"name", "Davi"}}}}, Attendee{"Davi", std::nullopt}},
        {{{"emailAddress", {{"name", "Eva"}, {"address", "\u00a0 "}}}}, Attendee{"Eva", std::nullopt}},
        {{{"emailAddress", {{"name", nullptr}, {"address", nullptr}}}}, std::nullopt},
        {{{"emailAddress", {{"name", " "}, {"address", "\t"}}}}, std::nullopt},
        {{{"emailAddress", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(person(c.recipient), c.expected) << c.recipient.dump();
}

TEST(GraphRecords, events_become_upcoming_meetings) {
    struct Case {
        std::string what;
        json members;
        std::function<void(const UpcomingMeeting&)> check;
    };
    std::vector<Case> cases{
        {"date-times without a designator get one Z", json::object(),
         [](const UpcomingMeeting& m) {
             EXPECT_EQ(m.start, "2026-03-02T13:00:00.0000000Z");
             EXPECT_EQ(m.end, "2026-03-02T14:00:00.0000000Z");
         }},
        {"a Z already there stays alone; an empty date-time becomes Z",
         {{"start", {{"dateTime", "2026-03-02T13:00:00Z"}}}, {"end", {{"dateTime", ""}}}},
         [](const UpcomingMeeting& m) {
             EXPECT_EQ(m.start, "2026-03-02T13:00:00Z");
             // An empty text does not end in Z, so it gets one. It still counts as a readable
             // dateTime, whereas null is refused in the next test.
             EXPECT_EQ(m.end, "Z");
         }},
        {"the subject is trimmed",
         {{"subject", " \n Planejamento\t"}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.subject, "Planejamento"); }},
        {"a blank subject is empty", {{"subject", "   "}}, [](const UpcomingMeeting& m) { EXPECT_EQ(m.subject, ""); }},
        {"a null subject is empty", {{"subject", nullptr}}, [](const UpcomingMeeting& m) { EXPECT_EQ(m.subject, ""); }},
        {"no subject is empty", json::object(), [](const UpcomingMeeting& m) { EXPECT_EQ(m.subject, ""); }},
        {"the organizer is the person's name only",
         {{"organizer", {{"emailAddress", {{"name", " Ana "}, {"address", "ana@x.com"}}}}}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.organizer, "Ana"); }},
        {"an organizer with a blank name is the trimmed address",
         {{"organizer", {{"emailAddress", {{"name", ""}, {"address", " ana@x.com "}}}}}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.organizer, "ana@x.com"); }},
        {"an organizer with neither is empty",
         {{"organizer", {{"emailAddress", json::object()}}}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.organizer, ""); }},
        {"a null organizer is empty",
         {{"organizer", nullptr}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.organizer, ""); }},
        {"attendees keep their order and drop those without a person",
         {{"attendees", json::array({{{"emailAddress", {{"address", "b@x.com"}}}},
                                     json::object(),
                                     {{"emailAddress", {{"name", " "}, {"address", ""}}}},
                                     {{"emailAddress", {{"name", "Ana"}}}}})}},
         [](const UpcomingMeeting& m) {
             // Of the four entries, the empty object and the one with blank name and address yield
             // no person. The first has no name and takes its address for it; Ana has no address
             // and keeps none.
             EXPECT_EQ(m.attendees, (std::vector<Attendee>{{"b@x.com", "b@x.com"}, {"Ana", std::nullopt}}));
         }},
        {"online without a meeting has no join address",
         {{"isOnlineMeeting", true}, {"onlineMeeting", nullptr}},
         [](const UpcomingMeeting& m) {
             EXPECT_TRUE(m.isOnline);
             EXPECT_EQ(m.joinUrl, std::nullopt);
         }},
        {"the join address is passed untouched",
         {{"isOnlineMeeting", true}, {"onlineMeeting", {{"joinUrl", " https://teams.microsoft.com/l/x "}}}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.joinUrl, " https://teams.microsoft.com/l/x "); }},
        {"an online meeting without join address",
         {{"onlineMeeting", json::object()}},
         [](const UpcomingMeeting& m) {
             EXPECT_EQ(m.joinUrl, std::nullopt);
             // isOnline follows isOnlineMeeting alone: here the onlineMeeting object is present
             // but the flag is not, so the result is false. An earlier case shows the reverse, a
             // true flag with a null onlineMeeting.
             EXPECT_FALSE(m.isOnline);
         }},
        {"the iCalUId is trimmed",
         {{"iCalUId", " 040000008200E0 "}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.meetingKey, "040000008200E0"); }},
        {"a blank iCalUId is no key",
         {{"iCalUId", " \u3000 "}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.meetingKey, std::nullopt); }},
        {"a null iCalUId is no key",
         {{"iCalUId", nullptr}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.meetingKey, std::nullopt); }},
        {"the id is passed as sent",
         {{"id", " AAMk=/+ "}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.id, " AAMk=/+ "); }},
        {"unknown keys are skipped",
         {{"@odata.etag", "W/\"x\""}, {"bodyPreview", json::array()}},
         [](const UpcomingMeeting& m) { EXPECT_EQ(m.id, "AAMk1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(convert(c.members));
    }
}

// There is no partial result: a good event followed by one without id makes the whole answer
// unreadable. Null is accepted for subject, organizer, iCalUId and onlineMeeting in the cases
// above, yet refused here for value, id, dateTime, attendees and isOnlineMeeting. The last two may
// be left out but not sent as null.
TEST(GraphRecords, an_answer_that_breaks_a_rule_is_unreadable_as_a_whole) {
    // The least an event needs. "a" and "b" are no dates, which shows that reading asks for texts
    // without checking their form.
    std::string good_event = R"({"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"}})";
    std::vector<std::string> bad{
        "{}",
        R"({"value":null})",
        R"({"value":{}})",
        R"({"value":[)" + good_event + R"(,{"start":{"dateTime":"a"},"end":{"dateTime":"b"}}]})",
        R"({"value":[{"id":null,"start":{"dateTime":"a"},"end":{"dateTime":"b"}}]})",
        R"({"value":[{"id":"1","end":{"dateTime":"b"}}]})",
        R"({"value":[{"id":"1","start":{"timeZone":"UTC"},"end":{"dateTime":"b"}}]})",
        R"({"value":[{"id":"1","start":{"dateTime":null},"end":{"dateTime":"b"}}]})",
        R"({"value":[{"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"},"attendees":null}]})",
        R"({"value":[{"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"},"isOnlineMeeting":null}]})",
        R"({"value":[{"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"},"subject":5}]})",
        R"({"value":[{"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"},"organizer":"Ana"}]})",
        R"({"value":[{"id":"1","start":{"dateTime":"a"},"end":{"dateTime":"b"},"attendees":[{"emailAddress":{"name":1}}]}]})",
        R"({"value":[{"id":"1","id":"2","start":{"dateTime":"a"},"end":{"dateTime":"b"}}]})",
        R"({"value":[]} x)",
        R"({"value":[)",
        "",
    };
    for (const auto& body : bad) EXPECT_FALSE(read_events_response(body)) << body;

    // An unknown key beside value and blanks after the closing brace are accepted, unlike the
    // stray x above.
    auto paged = read_events_response(R"({"@odata.nextLink":"https://graph/next","value":[)" + good_event + "]}  \n");
    ASSERT_TRUE(paged);
    EXPECT_EQ(paged->value.size(), 1u);
    EXPECT_TRUE(read_events_response(R"({"value":[]})")->value.empty());
}

TEST(GraphRecords, an_upcoming_meeting_is_written_with_nine_keys_in_order) {
    // The fields are filled by position, so the member order of UpcomingMeeting matters: several
    // neighbours are texts, and swapping two would still compile.
    UpcomingMeeting m{"1", "S", "aZ", "bZ", "Ana", {{"Ana", "a@x"}, {"Bia", std::nullopt}}, std::nullopt, true, "k"};
    // Comparing the written text rather than a parsed value makes the key order part of the check.
    EXPECT_EQ(zub::json::compact(to_json(m)),
              R"({"id":"1","subject":"S","start":"aZ","end":"bZ","organizer":"Ana",)"
              R"("attendees":[{"name":"Ana","email":"a@x"},{"name":"Bia","email":null}],)"
              R"("joinUrl":null,"isOnline":true,"meetingKey":"k"})");
    // The second pass turns the optional fields round: joinUrl is set and meetingKey absent. An
    // emptied attendee list stays [] while an absent optional is written as null; no key is
    // dropped.
    m.attendees.clear();
    m.joinUrl = "https://j";
    m.meetingKey.reset();
    EXPECT_EQ(zub::json::compact(to_json(m)),
              R"({"id":"1","subject":"S","start":"aZ","end":"bZ","organizer":"Ana","attendees":[],)"
              R"("joinUrl":"https://j","isOnline":true,"meetingKey":null})");
}

TEST(GraphRecords, errors_have_their_texts_and_codes) {
    struct Case {
        GraphError::Kind kind;
        std::string text, code;
    };
    std::vector<Case> cases{
        {GraphError::Kind::Network, "falha de rede ao falar com o Microsoft Graph", "network"},
        {GraphError::Kind::Rejected, "Graph recusou (permissão/consent ausente?)", "rejected"},
        {GraphError::Kind::BadResponse, "resposta inesperada do Graph", "bad_response"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GraphError{c.kind}.log_text(), c.text);
        EXPECT_EQ(GraphError{c.kind}.code(), c.code);
    }
}

TEST(GraphRecords, the_calendar_view_query_is_form_encoded_in_its_order) {
    // The same for every window. The $ of each option becomes %24, commas %2C and the slash %2F;
    // $select names the nine event members that the conversion cases above use.
    const std::string tail =
        "&%24orderby=start%2FdateTime&%24top=50"
        "&%24select=id%2CiCalUId%2Csubject%2Cstart%2Cend%2Corganizer%2Cattendees%2CisOnlineMeeting%2ConlineMeeting";
    struct Case {
        std::string start, end, encoded_window;
    };
    // Form encoding writes a space as +, so a real plus, as in +03:00, must become %2B or it would
    // be read back as a space. The last row shows the edges: an empty start keeps its key, * - . _
    // pass unchanged, ~ does not, and é is encoded byte by byte as %C3%A9.
    std::vector<Case> cases{
        {"2026-03-02T00:00:00Z", "2026-03-09T00:00:00Z",
         "startDateTime=2026-03-02T00%3A00%3A00Z&endDateTime=2026-03-09T00%3A00%3A00Z"},
        {"2026-03-02 10:00", "2026-03-09T00:00:00.000+03:00",
         "startDateTime=2026-03-02+10%3A00&endDateTime=2026-03-09T00%3A00%3A00.000%2B03%3A00"},
        {"", "*-._~\xc3\xa9&=", "startDateTime=&endDateTime=*-._%7E%C3%A9%26%3D"},
    };
    for (const auto& c : cases) EXPECT_EQ(calendar_view_query(c.start, c.end), c.encoded_window + tail) << c.start;
}

}  // namespace
}  // namespace zub::graph
