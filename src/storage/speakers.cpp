/*
 * Keeps the rows that tie a meeting's voice labels to people, its guest rows and the list of
 * present ids on the meeting itself. Each function runs its SQL inside store.with; those with
 * several dependent writes open a transaction there and commit last, and an early error return
 * destroys the open Transaction, which rolls back. A speaker row's person_id may hold a guest's
 * id, so removing or merging a guest has to change meeting_speakers as well as meeting_guests.
 */
#include "storage/speakers.hpp"

#include <algorithm>

#include "storage/meetings.hpp"
#include "storage/speaker_labels.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"

namespace zub {

StorageResult<std::uint64_t> convert_imported_speakers(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::uint64_t> {
        // migrate_speaker_labels opens no transaction of its own. It clears the names on the
        // segments before it writes them as hints, so without this one a failure in between would
        // lose the names.
        auto tx = ZUB_TRY(db.begin());
        auto relabelled = ZUB_TRY(migrate_speaker_labels(db, meeting_id));
        ZUB_TRY_VOID(tx.commit());
        return static_cast<std::uint64_t>(relabelled);
    });
}

StorageResult<void> assign_speaker(Store& store, std::string_view meeting_id, std::string_view person_id,
                                   std::string_view name, const std::optional<std::string>& label) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        // No row for a meeting this machine does not have (it would be an orphan no one removes).
        if (!ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM meetings WHERE id = ?1", meeting_id)))
            return std::unexpected(StorageError::not_found);
        // Deleting first is what moves a person: someone on A who is assigned B loses the A row
        // and gains B. With no label given, the delete alone unassigns them.
        ZUB_TRY_VOID(
            db.run("DELETE FROM meeting_speakers WHERE meeting_id = ?1 AND person_id = ?2", meeting_id, person_id));
        if (label) {
            // OR REPLACE removes a row that collides on a unique key instead of failing the
            // insert.
            ZUB_TRY_VOID(db.run(
                "INSERT OR REPLACE INTO meeting_speakers (meeting_id, label, person_id, name) VALUES (?1, ?2, ?3, ?4)",
                meeting_id, *label, person_id, name));
        }
        return tx.commit();
    });
}

StorageResult<std::vector<MeetingSpeaker>> list_speakers(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<MeetingSpeaker>> {
        // The extra parentheses keep the commas between the template arguments from splitting the
        // macro's argument. Byte order compares labels as text, so AA comes between A and B, not
        // after Z.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::optional<std::string>, std::string>(
            "SELECT label, person_id, name FROM meeting_speakers WHERE meeting_id = ?1 ORDER BY label COLLATE BINARY",
            meeting_id)));
        std::vector<MeetingSpeaker> out;
        out.reserve(rows.size());
        for (auto& [label, person, name] : rows) out.push_back({std::move(label), std::move(person), std::move(name)});
        return out;
    });
}

StorageResult<std::vector<VoiceHint>> voice_hints(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<VoiceHint>> {
        // Holds the names that relabel_meeting took off the segments, one per label; a hint is
        // plain text and carries no person id.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string>(
            "SELECT label, hint FROM meeting_voice_hints WHERE meeting_id = ?1 ORDER BY label COLLATE BINARY",
            meeting_id)));
        std::vector<VoiceHint> out;
        out.reserve(rows.size());
        for (auto& [label, hint] : rows) out.push_back({std::move(label), std::move(hint)});
        return out;
    });
}

StorageResult<std::vector<Person>> list_guests(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<Person>> {
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string, std::string, std::optional<std::string>,
                                           std::optional<std::string>>(
            "SELECT id, name, side, email, image FROM meeting_guests WHERE meeting_id = ?1 ORDER BY rowid",
            meeting_id)));
        std::vector<Person> out;
        out.reserve(rows.size());
        for (auto& [id, name, side, email, image] : rows) {
            Person guest;
            guest.id = std::move(id);
            guest.side = person_side_from_text(side);
            guest.name = std::move(name);
            guest.email = std::move(email);
            guest.image = std::move(image);
            // The query reads no active state for guests, so each one is reported as active.
            guest.active = true;
            out.push_back(std::move(guest));
        }
        return out;
    });
}

StorageResult<void> upsert_guest(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                 std::string_view name, const std::optional<std::string>& email, PersonSide side) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // REPLACE deletes the old row and inserts a new one. The image is not among the columns
        // written, so a caller that wants to keep it must call set_guest_image after this.
        ZUB_TRY_VOID(db.run(
            "INSERT OR REPLACE INTO meeting_guests (meeting_id, id, name, side, email) VALUES (?1, ?2, ?3, ?4, ?5)",
            meeting_id, guest_id, name, person_side_text(side), email));
        return {};
    });
}

StorageResult<void> set_guest_image(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                    std::string_view image) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // An update in place keeps the rowid, so unlike upsert_guest it does not change the
        // guest's position in list_guests.
        ZUB_TRY_VOID(db.run("UPDATE meeting_guests SET image = ?3 WHERE meeting_id = ?1 AND id = ?2", meeting_id,
                            guest_id, image));
        return {};
    });
}

StorageResult<void> remove_guest(Store& store, std::string_view meeting_id, std::string_view guest_id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_guests WHERE meeting_id = ?1 AND id = ?2", meeting_id, guest_id));
        // Without this delete, list_speakers would go on returning the guest's name with an id
        // that list_guests no longer has.
        ZUB_TRY_VOID(
            db.run("DELETE FROM meeting_speakers WHERE meeting_id = ?1 AND person_id = ?2", meeting_id, guest_id));
        return tx.commit();
    });
}

StorageResult<void> merge_guest_into_person(Store& store, std::string_view meeting_id, std::string_view guest_id,
                                            std::string_view person_id, std::string_view person_name) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        // Promotion is queue-neutral: the upload reads the attendance through the same promotion,
        // so what it carries does not change, and the upload that promotes while reading the
        // meeting must still find its queue row to dequeue.
        auto queue = ZUB_TRY(queue_row_before(db, meeting_id));
        // Decides which side's labels survive, so it has to run before the guest's rows are
        // touched.
        auto speaks = ZUB_TRY(db.query_value<std::int64_t>(
            "SELECT 1 FROM meeting_speakers WHERE meeting_id = ?1 AND person_id = ?2 LIMIT 1", meeting_id, person_id));
        if (speaks) {
            // The person's own label wins: with the person on A and the guest on B, the B row is
            // deleted and not moved.
            ZUB_TRY_VOID(
                db.run("DELETE FROM meeting_speakers WHERE meeting_id = ?1 AND person_id = ?2", meeting_id, guest_id));
        } else {
            // The person has no label yet, so the guest's rows keep their labels and only change
            // owner.
            ZUB_TRY_VOID(
                db.run("UPDATE meeting_speakers SET person_id = ?3, name = ?4 WHERE meeting_id = ?1 AND person_id = ?2",
                       meeting_id, guest_id, person_id, person_name));
        }
        // Two levels of optional: the outer is empty when no meeting has the id, the inner when
        // the column is NULL. Either way present stays empty and the list is not written.
        auto stored = ZUB_TRY(db.query_value<std::optional<std::string>>(
            "SELECT present_people FROM meetings WHERE id = ?1", meeting_id));
        std::optional<std::vector<std::string>> present;
        if (stored && *stored) present = read_present_people(**stored);
        if (present && std::ranges::find(*present, guest_id) != present->end()) {
            // The person is added only if not already listed, so the merge adds no duplicate:
            // merging g1 into p1 turns [g1, p1] into [p1], and [g1, p2] into [p2, p1].
            std::erase(*present, guest_id);
            if (std::ranges::find(*present, person_id) == present->end()) present->emplace_back(person_id);
            auto text = present_people_json_text(*present);
            ZUB_TRY_VOID(db.run("UPDATE meetings SET present_people = ?2 WHERE id = ?1", meeting_id, text));
        }
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_guests WHERE meeting_id = ?1 AND id = ?2", meeting_id, guest_id));
        // Runs after the last of the merge's writes and before the commit, so the queue row read
        // at the start is restored in the same transaction.
        ZUB_TRY_VOID(put_queue_row_back(db, meeting_id, queue));
        return tx.commit();
    });
}

StorageResult<void> set_present_people(Store& store, std::string_view meeting_id, const std::vector<std::string>& ids) {
    // The text is built before store.with, so the lock is not held for it.
    auto text = present_people_json_text(ids);
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto changed = ZUB_TRY(db.run("UPDATE meetings SET present_people = ?2 WHERE id = ?1", meeting_id, text));
        // SQLite counts the rows an UPDATE matches even when the value stays the same, so saving
        // an identical list still counts 1, and 0 means the meeting does not exist.
        if (changed == 0) return std::unexpected(StorageError::not_found);
        return {};
    });
}

}  // namespace zub
