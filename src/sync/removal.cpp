/*
 * Deletes local copies of meetings and announces the removal, and answers whether a meeting is
 * being recorded on this machine. A removal runs in a fixed order: the live recording and the
 * following of shared notes end first, then the rows go from storage, and only after that success
 * do the queue rows and the events follow. The removal does not spare a running recording; callers
 * that need that filter their ids beforehand.
 */
#include "sync/removal.hpp"

#include <algorithm>

#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/start.hpp"

namespace zub::sync {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

// The queue row as it stands now goes. Removing a meeting's segments re-queues it through the
// segment triggers, so the row is read after the removal, never assumed gone.
void dequeue_now(Store& store, const std::string& meeting_id) {
    auto entry = queued_meeting(store, meeting_id);
    // A failed read and a meeting with no queue row end the same way: there is nothing to take
    // out.
    if (!entry || !*entry) return;
    (void)dequeue_meeting(store, **entry);
}

}  // namespace

std::uint64_t remover_copias_apagadas(App& app, const std::vector<std::string>& ids) {
    if (ids.empty()) return 0;
    // Ended before the rows go, because a recording keeps writing under its meeting's id.
    if (auto live = live_snapshot(app)) {
        if (std::find(ids.begin(), ids.end(), live->meeting_id) != ids.end())
            transcription::end_live_transcription(app);
    }
    for (const auto& id : ids) esquecer_nota_da_reuniao_apagada(app, id);

    auto store = app.state<Store>();
    if (!store) return 0;
    auto removed = remove_meetings(*store, ids);
    if (!removed) {
        log::warn(kTarget, "as cópias das reuniões apagadas não saíram daqui",
                  {{"error", std::string(removed.error().log_text())}});
        return 0;
    }
    // Walks the ids asked for, not the rows that went, so an id without a local row is announced
    // too.
    for (const auto& id : ids) {
        dequeue_now(*store, id);
        emit_event(app, kMeetingsDeleted, nlohmann::json{{"meetingId", id}});
    }
    emit_meetings_changed(app);
    log::info(kTarget, "reuniões apagadas — as cópias daqui saíram", {{"quantas", std::to_string(*removed)}});
    return *removed;
}

bool being_recorded(App& app, std::string_view meeting_id) {
    // The second check covers a recording that is still starting and that the live snapshot does
    // not show yet.
    if (auto live = live_snapshot(app); live && live->meeting_id == meeting_id) return true;
    return transcription::start_under_way(app, meeting_id);
}

std::vector<std::string> without_the_recording(App& app, std::vector<std::string> ids) {
    std::erase_if(ids, [&app](const std::string& id) { return being_recorded(app, id); });
    return ids;
}

std::uint64_t remover_uma_copia(App& app, std::string_view meeting_id) {
    return remover_copias_apagadas(app, {std::string(meeting_id)});
}

}  // namespace zub::sync
