#pragma once
// The calendar as Microsoft Graph sends it (the calendar view's answer, read strictly), its
// conversion into the upcoming meetings the interface receives, and the calendar read's error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "lib/json/read_error.hpp"
#include "storage/attendee.hpp"

namespace zub::graph {

/// "emailAddress" of a recipient: both texts optional (absent and null give none).
struct EmailAddress {
    std::optional<std::string> name;
    std::optional<std::string> address;
    static std::expected<EmailAddress, std::string> from_json(const nlohmann::json& value);
};

/// An organizer or attendee.
struct Recipient {
    std::optional<EmailAddress> emailAddress;
    static std::expected<Recipient, std::string> from_json(const nlohmann::json& value);
};

/// A date-time of an event; its time-zone key is ignored (the request asks for UTC).
struct DateTimeTz {
    std::string dateTime;
    static std::expected<DateTimeTz, std::string> from_json(const nlohmann::json& value);
};

struct OnlineMeeting {
    std::optional<std::string> joinUrl;
    static std::expected<OnlineMeeting, std::string> from_json(const nlohmann::json& value);
};

/// One event of the calendar view: exactly the keys the request selects.
struct GraphEvent {
    std::string id;
    std::optional<std::string> subject;
    DateTimeTz start;
    DateTimeTz end;
    std::optional<Recipient> organizer;
    std::vector<Recipient> attendees;  ///< absent gives none; null makes the answer unreadable
    bool isOnlineMeeting = false;      ///< absent gives false; null makes the answer unreadable
    std::optional<OnlineMeeting> onlineMeeting;
    std::optional<std::string> iCalUId;
    static std::expected<GraphEvent, std::string> from_json(const nlohmann::json& value);
};

/// The whole answer; other keys (the next page's link among them) are ignored.
struct EventsResponse {
    std::vector<GraphEvent> value;
    static std::expected<EventsResponse, std::string> from_json(const nlohmann::json& value);
};

/// Reads the answer's body strictly: a key given twice, a missing required key, a value of the
/// wrong type, a syntax error or anything after the value makes the whole answer unreadable.
std::expected<EventsResponse, json::ReadError> read_events_response(std::string_view body);

/// What the interface receives for one event.
struct UpcomingMeeting {
    std::string id;
    std::string subject;
    std::string start;
    std::string end;
    std::string organizer;
    std::vector<Attendee> attendees;
    std::optional<std::string> joinUrl;
    bool isOnline = false;
    std::optional<std::string> meetingKey;
    bool operator==(const UpcomingMeeting&) const = default;
};

/// A recipient as a person: the trimmed address as e-mail (none when blank), the trimmed name
/// (else the e-mail) as name; none without "emailAddress" or when neither gives a value.
std::optional<Attendee> trimmed_optional_pair(const Recipient& recipient);

/// The event as the interface receives it. Cannot fail.
UpcomingMeeting upcoming_from_event(GraphEvent event);

/// {"id", "subject", "start", "end", "organizer", "attendees", "joinUrl", "isOnline",
/// "meetingKey"}, in that order; every key always present.
nlohmann::ordered_json to_json(const UpcomingMeeting& meeting);

/// The failure of the calendar read.
struct GraphError {
    enum class Kind {
        Network,      ///< no answer arrived
        Rejected,     ///< a status outside 200-299
        BadResponse,  ///< the body could not be read or is not an `EventsResponse`
    };
    Kind kind = Kind::Network;

    /// The log text ("falha de rede ao falar com o Microsoft Graph", ...).
    std::string_view log_text() const;
    /// The interface code ("network", "rejected", "bad_response").
    std::string_view code() const;
    bool operator==(const GraphError&) const = default;
};

}  // namespace zub::graph
