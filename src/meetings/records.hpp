#pragma once
// JSON forms of meetings as the interface exchanges them: the meeting record, the list's page,
// filter and cursor, the argument of a new meeting, search hits, totals and counts, transcript
// segments, meeting messages, attendance entries and the voices of a meeting. Writers put keys
// in the record's declared order and cannot fail; readers answer the bridge's mismatch texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/instances.hpp"
#include "lib/json/read.hpp"
#include "storage/meeting.hpp"
#include "storage/meeting_search.hpp"
#include "storage/person.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/stats.hpp"
#include "storage/tips.hpp"

namespace zub {

/// The argument "nova" of `create_meeting`: every member optional (null and absent alike).
struct NovaReuniao {
    std::optional<std::string> title;
    std::optional<std::vector<Attendee>> attendees;
    std::optional<std::string> calendarEventId;
    std::optional<std::string> meetingKey;
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::string> projectId;
    std::optional<std::string> groupId;
    bool operator==(const NovaReuniao&) const = default;

    /// An object (unknown keys ignored) or an array of exactly seven values in key order.
    static std::expected<NovaReuniao, std::string> from_json(const nlohmann::json& value);
};

/// One person of a meeting's attendance: the person, marked present or not, guest or not.
struct AttendanceEntry {
    Person person;
    bool present = false;
    bool guest = false;
    bool operator==(const AttendanceEntry&) const = default;
};

/// The 13 keys of a meeting: "id", "title", "startedAtMs", "notes", "sharedNotes",
/// "enhancedNotes", "enhancedAtMs", "attendees", "calendarEventId", "projectId", "meetingTypeId",
/// "groupId", "presentPeople" ("presentPeople" null while attendance was never recorded).
/// The keys that open both the interface's meeting record and the upload copy, in order: id,
/// title, startedAtMs, notes, sharedNotes, enhancedNotes, enhancedAtMs.
void write_meeting_opening(nlohmann::ordered_json& out, const Meeting& meeting);
nlohmann::ordered_json write_meeting(const Meeting& meeting);
/// The meeting, or null.
nlohmann::ordered_json write_optional_meeting(const std::optional<Meeting>& meeting);
/// {"startedAtMs", "id"}.
nlohmann::ordered_json write_meeting_cursor(const MeetingCursor& cursor);
/// {"items": [Meeting...], "nextCursor": cursor or null}.
nlohmann::ordered_json meetings_page_to_json(const MeetingPage& page);
/// "title", "notes", "shared" or "transcript".
std::string_view meeting_text_field(MeetingHitField field);
/// {"id", "title", "startedAtMs", "projectId", "field", "snippet"}.
nlohmann::ordered_json write_meeting_hit(const MeetingHit& hit);
/// {"meetings", "firstMs", "lastMs", "recordedMs", "segments"}.
nlohmann::ordered_json meeting_stats_to_json(const ProjectStats& stats);
/// {"byProject": {id: n}, "byGroup": {id: n}, "orphan": n}.
nlohmann::ordered_json meeting_counts_to_json(const MeetingCounts& counts);

/// {"id", "meetingId", "source", "atMs", "text"} and, only when present, "speaker" and
/// "speakerLabel" (never null).
nlohmann::ordered_json write_transcript_segment(const TranscriptSegment& segment);
/// "user" or "assistant".
std::string_view message_role_text(MessageRole role);
/// {"id", "meetingId", "role", "text", "atMs"}.
nlohmann::ordered_json write_meeting_message(const MeetingMessage& message);
/// {"id", "meetingId", "kind", "severity", "text", "moment", "atMs", "answer"} ("moment" and
/// "answer" null when none).
nlohmann::ordered_json write_tip(const Tip& tip);
/// {"id", "side", "name", "email", "image", "jobTitle", "role", "active"}.
nlohmann::ordered_json write_person(const Person& person);
/// The person's keys followed by "present" and "guest".
nlohmann::ordered_json write_attendance_entry(const AttendanceEntry& entry);
/// {"labels": [...], "matches": [{"label", "personId", "name"}], "hints": [{"label", "hint"}]}.
nlohmann::ordered_json write_meeting_voices(const std::vector<std::string>& labels,
                                            const std::vector<MeetingSpeaker>& matches,
                                            const std::vector<VoiceHint>& hints);

}  // namespace zub

namespace zub::json {

/// An attendee by the lenient rule: a text, or an object with "name" and "email".
template <>
struct Reader<Attendee> {
    static std::expected<Attendee, std::string> read(const json& value);
};

/// The list filter: an object (every key optional, null as absent, unknown keys ignored) or an
/// array of exactly eight values in the order query, projectId, projectIds, meetingTypeId,
/// groupId, ungrouped, sinceMs, orphan.
template <>
struct Reader<MeetingFilter> {
    static std::expected<MeetingFilter, std::string> read(const json& value);
};

/// The list cursor: {"startedAtMs", "id"} (both required, other keys ignored) or
/// [startedAtMs, id].
template <>
struct Reader<MeetingCursor> {
    static std::expected<MeetingCursor, std::string> read(const json& value);
};

/// "me" or "them"; any other value is refused.
template <>
struct Reader<SpeakerSource> {
    static std::expected<SpeakerSource, std::string> read(const json& value);
};

}  // namespace zub::json
