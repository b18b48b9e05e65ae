#include "meetings/records.hpp"
#include "lib/json/write.hpp"

#include <array>
#include <string_view>

#include "storage/attendee.hpp"

namespace zub {
namespace {

using ojson = nlohmann::ordered_json;

// The bridge's texts for a record given as an array of the wrong length.
std::string too_short(std::size_t got, std::string_view record, std::size_t want) {
    return "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
           std::to_string(want) + " elements";
}
std::string too_long(std::size_t got) {
    return "invalid length " + std::to_string(got) + ", expected fewer elements in array";
}

// A member of a record given either as an object (by key) or as an array (by position).
// Absent and null both give none.
template <class T>
std::expected<std::optional<T>, std::string> member(const nlohmann::json& value, std::string_view key,
                                                    std::size_t index) {
    const nlohmann::json* item = nullptr;
    if (value.is_array()) {
        item = &value[index];
    } else if (auto it = value.find(key); it != value.end()) {
        item = &*it;
    }
    if (item == nullptr || item->is_null()) return std::optional<T>{};
    auto read = json::read<T>(*item);
    if (!read) return std::unexpected(std::move(read).error());
    return std::optional<T>(std::move(*read));
}

// Objects pass; arrays must hold exactly `size` values; anything else is the wrong type.
std::expected<void, std::string> record_shape(const nlohmann::json& value, std::string_view record, std::size_t size) {
    if (value.is_object()) return {};
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "struct " + std::string(record)));
    if (value.size() < size) return std::unexpected(too_short(value.size(), record, size));
    if (value.size() > size) return std::unexpected(too_long(value.size()));
    return {};
}

#define ZUB_MEMBER(target, type, key, index)                        \
    do {                                                            \
        auto read_ = member<type>(value, key, index);               \
        if (!read_) return std::unexpected(std::move(read_).error()); \
        target = std::move(*read_);                                 \
    } while (false)

}  // namespace

std::expected<NovaReuniao, std::string> NovaReuniao::from_json(const nlohmann::json& value) {
    if (value.is_null()) return NovaReuniao{};
    if (auto shape = record_shape(value, "NovaReuniao", 7); !shape) return std::unexpected(shape.error());
    NovaReuniao nova;
    ZUB_MEMBER(nova.title, std::string, "title", 0);
    ZUB_MEMBER(nova.attendees, std::vector<Attendee>, "attendees", 1);
    ZUB_MEMBER(nova.calendarEventId, std::string, "calendarEventId", 2);
    ZUB_MEMBER(nova.meetingKey, std::string, "meetingKey", 3);
    ZUB_MEMBER(nova.startedAtMs, std::int64_t, "startedAtMs", 4);
    ZUB_MEMBER(nova.projectId, std::string, "projectId", 5);
    ZUB_MEMBER(nova.groupId, std::string, "groupId", 6);
    return nova;
}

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
    auto items = ojson::array();
    for (const auto& meeting : page.items) items.push_back(write_meeting(meeting));
    out["items"] = std::move(items);
    out["nextCursor"] = page.nextCursor ? write_meeting_cursor(*page.nextCursor) : ojson(nullptr);
    return out;
}

std::string_view meeting_text_field(MeetingHitField field) { return meeting_hit_field_text(field); }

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
    if (segment.speaker) out["speaker"] = *segment.speaker;
    if (segment.speakerLabel) out["speakerLabel"] = *segment.speakerLabel;
    return out;
}

std::string_view message_role_text(MessageRole role) { return role == MessageRole::user ? "user" : "assistant"; }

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
    ojson out = write_person(entry.person);
    out["present"] = entry.present;
    out["guest"] = entry.guest;
    return out;
}

ojson write_meeting_voices(const std::vector<std::string>& labels, const std::vector<MeetingSpeaker>& matches,
                           const std::vector<VoiceHint>& hints) {
    ojson out = ojson::object();
    out["labels"] = ojson(labels);
    auto match_list = ojson::array();
    for (const auto& match : matches) {
        ojson one = ojson::object();
        one["label"] = match.label;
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

std::expected<Attendee, std::string> Reader<Attendee>::read(const json& value) { return read_attendee(value); }

std::expected<MeetingFilter, std::string> Reader<MeetingFilter>::read(const json& value) {
    if (auto shape = record_shape(value, "MeetingFilter", 8); !shape) return std::unexpected(shape.error());
    MeetingFilter filter;
    ZUB_MEMBER(filter.query, std::string, "query", 0);
    ZUB_MEMBER(filter.projectId, std::string, "projectId", 1);
    ZUB_MEMBER(filter.projectIds, std::vector<std::string>, "projectIds", 2);
    ZUB_MEMBER(filter.meetingTypeId, std::string, "meetingTypeId", 3);
    ZUB_MEMBER(filter.groupId, std::string, "groupId", 4);
    std::optional<bool> ungrouped;
    ZUB_MEMBER(ungrouped, bool, "ungrouped", 5);
    filter.ungrouped = ungrouped.value_or(false);
    ZUB_MEMBER(filter.sinceMs, std::int64_t, "sinceMs", 6);
    std::optional<bool> orphan;
    ZUB_MEMBER(orphan, bool, "orphan", 7);
    filter.orphan = orphan.value_or(false);
    return filter;
}

std::expected<MeetingCursor, std::string> Reader<MeetingCursor>::read(const json& value) {
    if (value.is_array()) {
        if (auto shape = record_shape(value, "MeetingCursor", 2); !shape) return std::unexpected(shape.error());
        auto started = zub::json::read<std::int64_t>(value[0]);
        if (!started) return std::unexpected(started.error());
        auto id = zub::json::read<std::string>(value[1]);
        if (!id) return std::unexpected(id.error());
        return MeetingCursor{*started, std::move(*id)};
    }
    if (auto ok = expect_struct(value, "MeetingCursor"); !ok) return std::unexpected(ok.error());
    auto started = field<std::int64_t>(value, "startedAtMs");
    if (!started) return std::unexpected(started.error());
    auto id = field<std::string>(value, "id");
    if (!id) return std::unexpected(id.error());
    return MeetingCursor{*started, std::move(*id)};
}

std::expected<SpeakerSource, std::string> Reader<SpeakerSource>::read(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "enum SpeakerSource"));
    const auto& text = value.get_ref<const std::string&>();
    if (text == "me") return SpeakerSource::me;
    if (text == "them") return SpeakerSource::them;
    return std::unexpected("unknown variant `" + text + "`, expected `me` or `them`");
}

}  // namespace zub::json

#undef ZUB_MEMBER
