/*
 * Merges a meeting's guests into the project's active people who share their e-mail address, then
 * answers with an attendance list. The merges come before the meeting and the guests are read for
 * the answer, so the list is built from what they left in the store. Project people come first,
 * then the remaining guests. A storage failure ends the call at once, and merges already made are
 * not undone here.
 */
#include "falantes/promover_convidados.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub::falantes {
namespace {

// The comparison form of an e-mail address: trimmed and lower-cased; none when empty.
std::optional<std::string> address_key(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    auto key = words::lower(words::trim(*email));
    if (key.empty()) return std::nullopt;
    return key;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

StorageResult<std::vector<AttendanceEntry>> promover_convidados(Store& store, std::string_view meeting_id) {
    auto project = project_of_meeting(store, meeting_id);
    if (!project) return std::unexpected(project.error());
    std::vector<Person> people;
    if (*project) {
        for (auto& person : (*project)->people) {
            // Inactive people are left out here, so no guest is merged into them and they do not
            // appear in the answer.
            if (person.active) people.push_back(std::move(person));
        }
    }

    if (!people.empty()) {
        auto guests = list_guests(store, meeting_id);
        if (!guests) return std::unexpected(guests.error());
        for (const auto& guest : *guests) {
            auto key = address_key(guest.email);
            // Needed for more than speed: two empty optionals compare equal, so a guest without an
            // address would match the first person without one.
            if (!key) continue;
            auto same = std::ranges::find_if(people, [&](const Person& p) { return address_key(p.email) == key; });
            if (same == people.end()) continue;
            auto merged = merge_guest_into_person(store, meeting_id, guest.id, same->id, same->name);
            if (!merged) return std::unexpected(merged.error());
        }
    }

    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!*meeting) return std::vector<AttendanceEntry>{};
    const auto& present_list = (*meeting)->presentPeople;

    std::vector<std::string> attendee_addresses;
    for (const auto& attendee : (*meeting)->attendees) {
        if (auto key = address_key(attendee.email)) attendee_addresses.push_back(std::move(*key));
    }

    std::vector<AttendanceEntry> out;
    for (auto& person : people) {
        bool present = false;
        // A recorded presence list decides alone, even when empty. Without one, attendee addresses
        // decide, and a person with no address counts as absent; with no addresses either,
        // everyone is taken as present.
        if (present_list) {
            present = listed(*present_list, person.id);
        } else if (attendee_addresses.empty()) {
            present = true;
        } else if (auto key = address_key(person.email)) {
            present = listed(attendee_addresses, *key);
        }
        // Presence is worked out above, before the person is moved from.
        out.push_back(AttendanceEntry{std::move(person), present, false});
    }

    auto guests = list_guests(store, meeting_id);
    if (!guests) return std::unexpected(guests.error());
    for (auto& guest : *guests) {
        guest.jobTitle.reset();
        guest.role.reset();
        // The context builder skips inactive people, so this keeps guests eligible there whatever
        // the store says.
        guest.active = true;
        // Without a recorded list every guest counts as present; attendee addresses are not
        // consulted for them.
        const bool present = !present_list || listed(*present_list, guest.id);
        out.push_back(AttendanceEntry{std::move(guest), present, true});
    }
    return out;
}

}  // namespace zub::falantes
