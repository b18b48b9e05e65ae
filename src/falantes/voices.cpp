/*
 * Links a voice label to a person of the meeting through the e-mail that came with it.
 * gravar_vozes lets each meeting and label pair through once and starts a detached coroutine. That
 * coroutine reads the store in a pool job, leaves the choice to voz_da_conta, which touches no
 * storage, and writes the result in further pool jobs. Listeners are told only after the label has
 * been assigned.
 */
#include "falantes/voices.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "auth/login.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "directory/directory.hpp"
#include "falantes/promover_convidados.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "storage/store.hpp"

namespace zub::falantes {
namespace {

namespace asio = boost::asio;

bool same_email(std::string_view stored, std::string_view given) {
    auto a = trim_white_space(stored);
    if (a.size() != given.size()) return false;
    return std::equal(a.begin(), a.end(), given.begin(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

void warn(StorageError error) {
    log::warn(kFalantesTarget, "não deu para casar a voz pela conta", {{"error", std::string((error).log_text())}});
}

}  // namespace

bool SeenVoices::mark_seen(std::string_view meeting_id, std::string_view label) {
    // Looking up and inserting are one step under the lock, so when two threads bring the same
    // pair exactly one of them gets true.
    std::lock_guard lock(mutex);
    return pares.emplace(std::string(meeting_id), std::string(label)).second;
}

VoiceDecision voz_da_conta(std::string_view label, std::string_view email, const std::vector<MeetingSpeaker>& rows,
                           const std::vector<AttendanceEntry>& people) {
    // The label is checked before any person, so a label that has a row is never moved, even when
    // the e-mail belongs to someone else.
    if (std::ranges::any_of(rows, [&](const MeetingSpeaker& r) { return r.label == label; })) return NothingToDo{};
    for (const auto& entry : people) {
        const auto& person = entry.person;
        if (!person.email || !same_email(*person.email, email)) continue;
        // The first person with the address settles the answer. If they hold another label, this
        // one stays unassigned and no guest is made for it.
        if (std::ranges::any_of(rows, [&](const MeetingSpeaker& r) { return r.personId == person.id; }))
            return NothingToDo{};
        return MatchedPerson{person.id, person.name};
    }
    return NoMatch{};
}

void gravar_vozes(App& app, std::string_view meeting_id, std::string_view label, std::string_view email,
                  const std::optional<std::string>& name) {
    // The pair is marked before the task starts, so later segments with the same label return
    // here, however the task ends.
    if (!app.ensure<SeenVoices>().mark_seen(meeting_id, label)) return;
    // The task outlives this call, so the views are copied into strings that the coroutine frame
    // owns.
    async::spawn_detached(app.runtime(), casar_vozes_pela_conta(app, std::string(meeting_id), std::string(label),
                                                                std::string(email), name ? *name : std::string(label)));
}

namespace {

// The matching's reads: the meeting's labels and its attendance (guests promoted first).
StorageResult<VoiceDecision> decide(Store& store, const std::string& meeting_id, const std::string& label,
                                    const std::string& email) {
    auto rows = list_speakers(store, meeting_id);
    if (!rows) return std::unexpected(rows.error());
    auto people = promover_convidados(store, meeting_id);
    if (!people) return std::unexpected(people.error());
    return voz_da_conta(label, email, *rows, *people);
}

}  // namespace

asio::awaitable<void> casar_vozes_pela_conta(App& app, std::string meeting_id, std::string label, std::string email,
                                             std::string name) {
    auto store = app.state<Store>();
    if (!store) {
        warn(StorageError::open);
        co_return;
    }
    // The database work runs on the blocking pool; the jobs capture by reference (the frame
    // outlives each wait).
    auto& pool = app.blocking();
    auto decision = co_await async::on_pool(
        pool, [&store, &meeting_id, &label, &email] { return decide(*store, meeting_id, label, email); });
    if (!decision) co_return warn(decision.error());
    if (std::holds_alternative<NothingToDo>(*decision)) co_return;

    StorageResult<void> assigned;
    // The pointer looks into decision, which lives in the frame and is not changed while the pool
    // job uses it.
    if (auto* person = std::get_if<MatchedPerson>(&*decision)) {
        assigned = co_await async::on_pool(pool, [&store, &meeting_id, person, &label] {
            return assign_speaker(*store, meeting_id, person->id, person->name, label);
        });
    } else {
        // One id serves the guest, the picture and the assignment, so it is made before the first
        // job.
        auto guest_id = new_uuid_v4();
        auto side = auth::is_allowed_email_domain(app, email) ? PersonSide::internal : PersonSide::client;
        auto saved = co_await async::on_pool(pool, [&store, &meeting_id, &guest_id, &name, &email, side] {
            return upsert_guest(*store, meeting_id, guest_id, name, email, side);
        });
        // The label is assigned only to a guest that was saved.
        if (!saved) co_return warn(saved.error());
        // The picture is awaited between the two jobs, so neither of them holds a pool thread for
        // it.
        auto photo = co_await directory::directory_photo(app, email);
        assigned = co_await async::on_pool(pool, [&store, &meeting_id, &guest_id, &name, &label, &photo] {
            if (photo) (void)set_guest_image(*store, meeting_id, guest_id, *photo);  // a picture is optional
            return assign_speaker(*store, meeting_id, guest_id, name, label);
        });
    }
    if (!assigned) co_return warn(assigned.error());
    emit_event(app, kMeetingVoices, meeting_id);
    emit_meetings_changed(app);
}

}  // namespace zub::falantes
