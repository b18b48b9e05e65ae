/*
 * Turns a calendar answer from Microsoft Graph into the meetings the interface receives.
 * read_events_response parses the body, and the nested from_json readers build the records from
 * the outer answer down to a recipient's address. upcoming_from_event then flattens one such
 * event, trimming texts and dropping people without a name or address, and to_json writes the
 * result. The two stages are separate: the readers reject bad input through their error value,
 * while the conversion replaces blanks with defaults and has no error to give. No state is kept
 * between calls.
 */
#include "graph/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/write.hpp"
#include "lib/unicode.hpp"

namespace zub::graph {
namespace {

// The trimmed text, or none when it is absent or blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Graph sends UTC date-times without a zone designator when asked for UTC.
std::string utc_date_time(std::string date_time) {
    // Only the last character is looked at and the text is not parsed: "2024-05-01T10:00:00"
    // becomes "2024-05-01T10:00:00Z", and a text already ending in Z stays as it is, so a second
    // pass adds nothing.
    if (!date_time.ends_with('Z')) date_time.push_back('Z');
    return date_time;
}

}  // namespace

// The field reads hand back plain values, so a problem in one of them reaches the caller only
// through finish, which therefore has to be the last call. The other readers follow the same
// pattern.
std::expected<EmailAddress, std::string> EmailAddress::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "EmailAddress");
    EmailAddress out;
    out.name = r.optional<std::string>("name");
    out.address = r.optional<std::string>("address");
    return r.finish(std::move(out));
}

std::expected<Recipient, std::string> Recipient::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Recipient");
    Recipient out;
    out.emailAddress = r.optional<EmailAddress>("emailAddress");
    return r.finish(std::move(out));
}

std::expected<DateTimeTz, std::string> DateTimeTz::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "DateTimeTz");
    DateTimeTz out;
    out.dateTime = r.required<std::string>("dateTime");
    return r.finish(std::move(out));
}

std::expected<OnlineMeeting, std::string> OnlineMeeting::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "OnlineMeeting");
    OnlineMeeting out;
    out.joinUrl = r.optional<std::string>("joinUrl");
    return r.finish(std::move(out));
}

std::expected<GraphEvent, std::string> GraphEvent::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "GraphEvent");
    GraphEvent event;
    event.id = r.required<std::string>("id");
    event.subject = r.optional<std::string>("subject");
    event.start = r.required<DateTimeTz>("start");
    event.end = r.required<DateTimeTz>("end");
    event.organizer = r.optional<Recipient>("organizer");
    event.attendees = r.field_or<std::vector<Recipient>>("attendees", {});
    event.isOnlineMeeting = r.flag("isOnlineMeeting", false);
    event.onlineMeeting = r.optional<OnlineMeeting>("onlineMeeting");
    event.iCalUId = r.optional<std::string>("iCalUId");
    return r.finish(std::move(event));
}

std::expected<EventsResponse, std::string> EventsResponse::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "EventsResponse");
    EventsResponse out;
    out.value = r.list<GraphEvent>("value");
    return r.finish(std::move(out));
}

std::expected<EventsResponse, json::ReadError> read_events_response(std::string_view body) {
    return json::read_text<EventsResponse>(body);
}

std::optional<Attendee> trimmed_optional_pair(const Recipient& recipient) {
    if (!recipient.emailAddress) return std::nullopt;
    auto email = trimmed_text(recipient.emailAddress->address);
    auto name = trimmed_text(recipient.emailAddress->name);
    // The fallback comes before the check, so one test covers both texts: a blank name with
    // address " x " gives name "x" and e-mail "x", while "Ana" with a blank address gives "Ana"
    // without an e-mail. The e-mail is copied here, not moved, because it is also returned.
    if (!name) name = email;
    if (!name) return std::nullopt;
    return Attendee{std::move(*name), std::move(email)};
}

// Takes the event by value so that its id, date-times and link can be moved out; the event is used
// up afterwards.
UpcomingMeeting upcoming_from_event(GraphEvent event) {
    UpcomingMeeting m;
    m.id = std::move(event.id);
    m.subject = trimmed_text(event.subject).value_or("");
    m.start = utc_date_time(std::move(event.start.dateTime));
    m.end = utc_date_time(std::move(event.end.dateTime));
    if (event.organizer) {
        // Only the organizer's name is kept. It stays an empty string when the organizer is absent
        // or has neither a name nor an address.
        if (auto person = trimmed_optional_pair(*event.organizer)) m.organizer = std::move(person->name);
    }
    for (const auto& recipient : event.attendees) {
        // Recipients that give no person are skipped, so the list can be shorter than the event's;
        // order and duplicates are kept.
        if (auto person = trimmed_optional_pair(recipient)) m.attendees.push_back(std::move(*person));
    }
    if (event.onlineMeeting) m.joinUrl = std::move(event.onlineMeeting->joinUrl);
    // Taken from the event's own flag, not from the link: a meeting can be online while joinUrl is
    // none.
    m.isOnline = event.isOnlineMeeting;
    // A blank iCalUId becomes none, so that to_json writes null and not an empty key.
    m.meetingKey = trimmed_text(event.iCalUId);
    return m;
}

nlohmann::ordered_json to_json(const UpcomingMeeting& meeting) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = meeting.id;
    out["subject"] = meeting.subject;
    out["start"] = meeting.start;
    out["end"] = meeting.end;
    out["organizer"] = meeting.organizer;
    out["attendees"] = write_attendees(meeting.attendees);
    out["joinUrl"] = records::value_or_null(meeting.joinUrl);
    out["isOnline"] = meeting.isOnline;
    out["meetingKey"] = records::value_or_null(meeting.meetingKey);
    return out;
}

std::string_view GraphError::log_text() const {
    switch (kind) {
        case Kind::Network:
            return "falha de rede ao falar com o Microsoft Graph";
        case Kind::Rejected:
            return "Graph recusou (permissão/consent ausente?)";
        case Kind::BadResponse:
            return "resposta inesperada do Graph";
    }
    // Reached only for a value outside the enumerators, which is then reported like BadResponse;
    // code() ends the same way, so both texts agree.
    return "resposta inesperada do Graph";
}

std::string_view GraphError::code() const {
    switch (kind) {
        case Kind::Network:
            return "network";
        case Kind::Rejected:
            return "rejected";
        case Kind::BadResponse:
            return "bad_response";
    }
    return "bad_response";
}

}  // namespace zub::graph
