#pragma once
// Who is who in a meeting: voice labels tied to people, the voice names of imported transcripts,
// the meeting's own guests and the people present. Each operation takes the Store lock for its one
// call (blocking; any thread); a failed statement or a poisoned lock answers StorageError::query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/person.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;

struct MeetingSpeaker {
    std::string label;
    std::optional<std::string> personId;
    std::string name;
    bool operator==(const MeetingSpeaker&) const = default;
};

struct VoiceHint {
    std::string label;
    std::string hint;
    bool operator==(const VoiceHint&) const = default;
};

/// Converts the meeting's stored speaker names into labels and voice hints in one transaction.
StorageResult<std::uint64_t> convert_imported_speakers(Store& store, std::string_view meeting_id);
/// The person leaves every label of the meeting, then takes `label` when one is given; not_found
/// (nothing stored) when no meeting has the id.
StorageResult<void> assign_speaker(Store& store, std::string_view meeting_id, std::string_view person_id,
                                   std::string_view name, const std::optional<std::string>& label);
/// The meeting's speaker rows by label (byte order).
StorageResult<std::vector<MeetingSpeaker>> list_speakers(Store& store, std::string_view meeting_id);
/// The meeting's voice hints by label (byte order).
StorageResult<std::vector<VoiceHint>> voice_hints(Store& store, std::string_view meeting_id);
/// The meeting's guests in the order of their last save.
StorageResult<std::vector<Person>> list_guests(Store& store, std::string_view meeting_id);
/// Inserts the guest or replaces it whole (image cleared, moved to the end).
StorageResult<void> upsert_guest(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                 std::string_view name, const std::optional<std::string>& email, PersonSide side);
/// Sets the guest's image; a missing guest changes nothing and succeeds.
StorageResult<void> set_guest_image(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                    std::string_view image);
/// Deletes the guest and its speaker rows in one transaction; the presence list stays.
StorageResult<void> remove_guest(Store& store, std::string_view meeting_id, std::string_view guest_id);
/// The guest becomes the person: labels, presence, then the guest row goes; one transaction that
/// leaves the upload queue as it was (row, rowid and refusal record).
StorageResult<void> merge_guest_into_person(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                            std::string_view person_id, std::string_view person_name);
/// Writes the ids as the meeting's present people; not_found when no meeting has the id.
StorageResult<void> set_present_people(Store& store, std::string_view meeting_id, const std::vector<std::string>& ids);

}  // namespace zub
