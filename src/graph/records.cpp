#include "graph/records.hpp"

#include "lib/json/read.hpp"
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
    if (!date_time.ends_with('Z')) date_time.push_back('Z');
    return date_time;
}

}  // namespace

std::expected<EmailAddress, std::string> EmailAddress::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "EmailAddress"); !shape) return std::unexpected(shape.error());
    auto name = zub::json::optional_field<std::string>(value, "name");
    if (!name) return std::unexpected(name.error());
    auto address = zub::json::optional_field<std::string>(value, "address");
    if (!address) return std::unexpected(address.error());
    return EmailAddress{std::move(*name), std::move(*address)};
}

std::expected<Recipient, std::string> Recipient::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "Recipient"); !shape) return std::unexpected(shape.error());
    auto email = zub::json::optional_field<EmailAddress>(value, "emailAddress");
    if (!email) return std::unexpected(email.error());
    return Recipient{std::move(*email)};
}

std::expected<DateTimeTz, std::string> DateTimeTz::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "DateTimeTz"); !shape) return std::unexpected(shape.error());
    auto date_time = zub::json::field<std::string>(value, "dateTime");
    if (!date_time) return std::unexpected(date_time.error());
    return DateTimeTz{std::move(*date_time)};
}

std::expected<OnlineMeeting, std::string> OnlineMeeting::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "OnlineMeeting"); !shape) return std::unexpected(shape.error());
    auto join_url = zub::json::optional_field<std::string>(value, "joinUrl");
    if (!join_url) return std::unexpected(join_url.error());
    return OnlineMeeting{std::move(*join_url)};
}

std::expected<GraphEvent, std::string> GraphEvent::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "GraphEvent"); !shape) return std::unexpected(shape.error());
    GraphEvent event;
    auto id = zub::json::field<std::string>(value, "id");
    if (!id) return std::unexpected(id.error());
    auto subject = zub::json::optional_field<std::string>(value, "subject");
    if (!subject) return std::unexpected(subject.error());
    auto start = zub::json::field<DateTimeTz>(value, "start");
    if (!start) return std::unexpected(start.error());
    auto end = zub::json::field<DateTimeTz>(value, "end");
    if (!end) return std::unexpected(end.error());
    auto organizer = zub::json::optional_field<Recipient>(value, "organizer");
    if (!organizer) return std::unexpected(organizer.error());
    auto attendees = zub::json::field_or<std::vector<Recipient>>(value, "attendees", {});
    if (!attendees) return std::unexpected(attendees.error());
    auto online = zub::json::field_or<bool>(value, "isOnlineMeeting", false);
    if (!online) return std::unexpected(online.error());
    auto online_meeting = zub::json::optional_field<OnlineMeeting>(value, "onlineMeeting");
    if (!online_meeting) return std::unexpected(online_meeting.error());
    auto ical = zub::json::optional_field<std::string>(value, "iCalUId");
    if (!ical) return std::unexpected(ical.error());
    event.id = std::move(*id);
    event.subject = std::move(*subject);
    event.start = std::move(*start);
    event.end = std::move(*end);
    event.organizer = std::move(*organizer);
    event.attendees = std::move(*attendees);
    event.isOnlineMeeting = *online;
    event.onlineMeeting = std::move(*online_meeting);
    event.iCalUId = std::move(*ical);
    return event;
}

std::expected<EventsResponse, std::string> EventsResponse::from_json(const nlohmann::json& value) {
    if (auto shape = zub::json::expect_struct(value, "EventsResponse"); !shape) return std::unexpected(shape.error());
    auto events = zub::json::field<std::vector<GraphEvent>>(value, "value");
    if (!events) return std::unexpected(events.error());
    return EventsResponse{std::move(*events)};
}

std::expected<EventsResponse, json::ReadError> read_events_response(std::string_view body) {
    return json::read_text<EventsResponse>(body);
}

std::optional<Attendee> trimmed_optional_pair(const Recipient& recipient) {
    if (!recipient.emailAddress) return std::nullopt;
    auto email = trimmed_text(recipient.emailAddress->address);
    auto name = trimmed_text(recipient.emailAddress->name);
    if (!name) name = email;
    if (!name) return std::nullopt;
    return Attendee{std::move(*name), std::move(email)};
}

UpcomingMeeting upcoming_from_event(GraphEvent event) {
    UpcomingMeeting m;
    m.id = std::move(event.id);
    m.subject = trimmed_text(event.subject).value_or("");
    m.start = utc_date_time(std::move(event.start.dateTime));
    m.end = utc_date_time(std::move(event.end.dateTime));
    if (event.organizer) {
        if (auto person = trimmed_optional_pair(*event.organizer)) m.organizer = std::move(person->name);
    }
    for (const auto& recipient : event.attendees) {
        if (auto person = trimmed_optional_pair(recipient)) m.attendees.push_back(std::move(*person));
    }
    if (event.onlineMeeting) m.joinUrl = std::move(event.onlineMeeting->joinUrl);
    m.isOnline = event.isOnlineMeeting;
    m.meetingKey = trimmed_text(event.iCalUId);
    return m;
}

nlohmann::ordered_json to_json(const UpcomingMeeting& meeting) {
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

std::string_view GraphError::text() const {
    switch (kind) {
        case Kind::Network: return "falha de rede ao falar com o Microsoft Graph";
        case Kind::Rejected: return "Graph recusou (permissão/consent ausente?)";
        case Kind::BadResponse: return "resposta inesperada do Graph";
    }
    return "resposta inesperada do Graph";
}

std::string_view GraphError::code() const {
    switch (kind) {
        case Kind::Network: return "network";
        case Kind::Rejected: return "rejected";
        case Kind::BadResponse: return "bad_response";
    }
    return "bad_response";
}

}  // namespace zub::graph
