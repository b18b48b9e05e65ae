/*
 * Converts meeting data between the C++ records and the JSON used by the interface. The record
 * readers open a RecordReader, take each key together with its position in the array form, and let
 * finish decide between the record and an error text. The writers fill ordered JSON objects, so
 * the order of the assignments is the order of the keys. Larger writers build on smaller ones: a
 * page writes its meetings through write_meeting, which starts with write_meeting_opening, and an
 * attendance entry extends write_person.
 */
#include "meetings/records.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/write.hpp"

#include <array>
#include <string_view>

#include "storage/attendee.hpp"

namespace zub {
namespace {

using ojson = nlohmann::ordered_json;

}  // namespace

std::expected<NovaReuniao, std::string> NovaReuniao::from_json(const nlohmann::json& value) {
    // A null argument is the same as an empty object: a new meeting with no member set.
    if (value.is_null()) return NovaReuniao{};
    // The 7 is the length of the array form and the numbers below are positions in it, 0 for
    // "title" to 6 for "groupId". A new member needs the next position and a higher count, and
    // moving one changes what existing arrays mean.
    auto r = json::RecordReader::open(value, "NovaReuniao", 7);
    NovaReuniao nova;
    nova.title = r.optional<std::string>("title", 0);
    nova.attendees = r.optional<std::vector<Attendee>>("attendees", 1);
    nova.calendarEventId = r.optional<std::string>("calendarEventId", 2);
    nova.meetingKey = r.optional<std::string>("meetingKey", 3);
    nova.startedAtMs = r.optional<std::int64_t>("startedAtMs", 4);
    nova.projectId = r.optional<std::string>("projectId", 5);
    nova.groupId = r.optional<std::string>("groupId", 6);
    return r.finish(std::move(nova));
}

// Adds its keys to an object made by the caller. Call it before assigning other keys, since
// ordered JSON keeps them in order of insertion.
void write_meeting_opening(ojson& out, const Meeting& meeting) {
    out["id"] = meeting.id;
    out["title"] = meeting.title;
    out["startedAtMs"] = meeting.startedAtMs;
    out["notes"] = meeting.notes;
    out["sharedNotes"] = meeting.sharedNotes;
    out["enhancedNotes"] = meeting.enhancedNotes;
    out["enhancedAtMs"] = records::value_or_null(meeting.enhancedAtMs);
}

ojson write_meeting(const Meeting& meeting) {
    ojson out = ojson::object();
    write_meeting_opening(out, meeting);
    out["attendees"] = write_attendees(meeting.attendees);
    out["calendarEventId"] = records::value_or_null(meeting.calendarEventId);
    out["projectId"] = records::value_or_null(meeting.projectId);
    out["meetingTypeId"] = records::value_or_null(meeting.meetingTypeId);
    out["groupId"] = records::value_or_null(meeting.groupId);
    // An empty list stays [] and differs from null: [] says attendance was recorded with nobody
    // present, null that it was never recorded.
    out["presentPeople"] = meeting.presentPeople ? ojson(*meeting.presentPeople) : ojson(nullptr);
    return out;
}

ojson write_optional_meeting(const std::optional<Meeting>& meeting) {
    return meeting ? write_meeting(*meeting) : ojson(nullptr);
}

ojson write_meeting_cursor(const MeetingCursor& cursor) {
    ojson out = ojson::object();
    out["startedAtMs"] = cursor.startedAtMs;
    out["id"] = cursor.id;
    return out;
}

ojson meetings_page_to_json(const MeetingPage& page) {
    ojson out = ojson::object();
    // Starts as an array so that a page without meetings gives "items": [] and not null.
    auto items = ojson::array();
    for (const auto& meeting : page.items) items.push_back(write_meeting(meeting));
    out["items"] = std::move(items);
    out["nextCursor"] = page.nextCursor ? write_meeting_cursor(*page.nextCursor) : ojson(nullptr);
    return out;
}

std::string_view meeting_text_field(MeetingHitField field) {
    return meeting_hit_field_text(field);
}

ojson write_meeting_hit(const MeetingHit& hit) {
    ojson out = ojson::object();
    out["id"] = hit.id;
    out["title"] = hit.title;
    out["startedAtMs"] = hit.startedAtMs;
    out["projectId"] = records::value_or_null(hit.projectId);
    out["field"] = meeting_text_field(hit.field);
    out["snippet"] = hit.snippet;
    return out;
}

ojson meeting_stats_to_json(const ProjectStats& stats) {
    ojson out = ojson::object();
    out["meetings"] = stats.meetings;
    out["firstMs"] = records::value_or_null(stats.firstMs);
    out["lastMs"] = records::value_or_null(stats.lastMs);
    out["recordedMs"] = stats.recordedMs;
    out["segments"] = stats.segments;
    return out;
}

ojson meeting_counts_to_json(const MeetingCounts& counts) {
    ojson out = ojson::object();
    // Both maps start as objects so that empty counts give {} and not null. The ids become the
    // keys, in the order in which the containers yield them.
    auto by_project = ojson::object();
    for (const auto& [id, n] : counts.byProject) by_project[id] = n;
    auto by_group = ojson::object();
    for (const auto& [id, n] : counts.byGroup) by_group[id] = n;
    out["byProject"] = std::move(by_project);
    out["byGroup"] = std::move(by_group);
    out["orphan"] = counts.orphan;
    return out;
}

ojson write_transcript_segment(const TranscriptSegment& segment) {
    ojson out = ojson::object();
    out["id"] = segment.id;
    out["meetingId"] = segment.meetingId;
    out["source"] = speaker_source_text(segment.source);
    out["atMs"] = segment.atMs;
    out["text"] = segment.text;
    // The key is left out when there is no value, unlike the value_or_null fields elsewhere: a
    // segment with neither ends at "text".
    if (segment.speaker) out["speaker"] = *segment.speaker;
    if (segment.speakerLabel) out["speakerLabel"] = *segment.speakerLabel;
    return out;
}

std::string_view message_role_text(MessageRole role) {
    // Any role other than user is written as "assistant", so a new role would need its own case
    // here.
    return role == MessageRole::user ? "user" : "assistant";
}

ojson write_meeting_message(const MeetingMessage& message) {
    ojson out = ojson::object();
    out["id"] = message.id;
    out["meetingId"] = message.meetingId;
    out["role"] = message_role_text(message.role);
    out["text"] = message.text;
    out["atMs"] = message.atMs;
    return out;
}

ojson write_tip(const Tip& tip) {
    ojson out = ojson::object();
    out["id"] = tip.id;
    out["meetingId"] = tip.meetingId;
    out["kind"] = tip.kind;
    out["severity"] = tip.severity;
    out["text"] = tip.text;
    out["moment"] = records::value_or_null(tip.moment);
    out["atMs"] = tip.atMs;
    out["answer"] = records::value_or_null(tip.answer);
    return out;
}

ojson write_person(const Person& person) {
    ojson out = ojson::object();
    out["id"] = person.id;
    out["side"] = person_side_text(person.side);
    out["name"] = person.name;
    out["email"] = records::value_or_null(person.email);
    out["image"] = records::value_or_null(person.image);
    out["jobTitle"] = records::value_or_null(person.jobTitle);
    out["role"] = records::value_or_null(person.role);
    out["active"] = person.active;
    return out;
}

ojson write_attendance_entry(const AttendanceEntry& entry) {
    // The person's keys lie flat in the same object, not under a "person" key. A key added to
    // write_person appears here too, and one named "present" or "guest" would be overwritten
    // below.
    ojson out = write_person(entry.person);
    out["present"] = entry.present;
    out["guest"] = entry.guest;
    return out;
}

ojson write_meeting_voices(const std::vector<std::string>& labels, const std::vector<MeetingSpeaker>& matches,
                           const std::vector<VoiceHint>& hints) {
    ojson out = ojson::object();
    // The three lists are written independently: a label may appear here without a match or a
    // hint, and nothing checks that the labels of the other two occur in this list.
    out["labels"] = ojson(labels);
    auto match_list = ojson::array();
    for (const auto& match : matches) {
        ojson one = ojson::object();
        one["label"] = match.label;
        // A match can carry a name without a linked person; "personId" is then null while "name"
        // is still written.
        one["personId"] = records::value_or_null(match.personId);
        one["name"] = match.name;
        match_list.push_back(std::move(one));
    }
    out["matches"] = std::move(match_list);
    auto hint_list = ojson::array();
    for (const auto& hint : hints) {
        ojson one = ojson::object();
        one["label"] = hint.label;
        one["hint"] = hint.hint;
        hint_list.push_back(std::move(one));
    }
    out["hints"] = std::move(hint_list);
    return out;
}

}  // namespace zub

namespace zub::json {

std::expected<Attendee, std::string> Reader<Attendee>::read(const json& value) {
    // The value goes on unchanged, so the accepted forms are decided by read_attendee alone.
    return read_attendee(value);
}

std::expected<MeetingFilter, std::string> Reader<MeetingFilter>::read(const json& value) {
    // As in NovaReuniao, the count and the positions 0 to 7 describe the array form and must
    // change together.
    auto r = RecordReader::open(value, "MeetingFilter", 8);
    MeetingFilter filter;
    filter.query = r.optional<std::string>("query", 0);
    filter.projectId = r.optional<std::string>("projectId", 1);
    // An empty list is kept as a set value and is not the same as an absent key, which leaves the
    // member unset.
    filter.projectIds = r.optional<std::vector<std::string>>("projectIds", 2);
    filter.meetingTypeId = r.optional<std::string>("meetingTypeId", 3);
    filter.groupId = r.optional<std::string>("groupId", 4);
    // Absent, null and false all end as false here and for `orphan`, whereas the other members
    // keep "not given" apart from a value.
    filter.ungrouped = r.optional<bool>("ungrouped", 5).value_or(false);
    filter.sinceMs = r.optional<std::int64_t>("sinceMs", 6);
    filter.orphan = r.optional<bool>("orphan", 7).value_or(false);
    return r.finish(std::move(filter));
}

std::expected<MeetingCursor, std::string> Reader<MeetingCursor>::read(const json& value) {
    // Reads what write_meeting_cursor writes, so the "nextCursor" of a page can be sent back as it
    // is; keep the key names equal in both. The array form [5, "a"] gives startedAtMs 5 and id
    // "a".
    auto r = RecordReader::open(value, "MeetingCursor", 2);
    MeetingCursor cursor;
    cursor.startedAtMs = r.required<std::int64_t>("startedAtMs", 0);
    cursor.id = r.required<std::string>("id", 1);
    return r.finish(std::move(cursor));
}

std::expected<SpeakerSource, std::string> Reader<SpeakerSource>::read(const json& value) {
    // The kind is checked first because get_ref throws when the value is not a string, while this
    // reader reports failures as a returned text.
    if (!value.is_string()) return std::unexpected(invalid_type(value, "enum SpeakerSource"));
    const auto& text = value.get_ref<const std::string&>();
    // The comparison is exact: "Me" matches neither word and gives "unknown variant `Me`, expected
    // `me` or `them`".
    if (text == "me") return SpeakerSource::me;
    if (text == "them") return SpeakerSource::them;
    return std::unexpected("unknown variant `" + text + "`, expected `me` or `them`");
}

}  // namespace zub::json
