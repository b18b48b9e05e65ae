/*
 * Applies an already read room state to the local copy of a meeting, in two independent steps that
 * each look the meeting up again in the store. The first works out a title and three
 * classification changes and hands them on together, writing only the hidden flag itself. The
 * second replaces the enhanced notes after comparing versions. Both give up quietly when the store
 * or the meeting's row cannot be had.
 */
#include "sync/acompanhar_a_sala.hpp"

#include <optional>
#include <string>

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"
#include "transcription/espelhar_mudanca_da_sala.hpp"

namespace zub::sync {
namespace {

using transcription::FieldChange;

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

// The change one classification field takes from the room.
FieldChange field_change(const std::optional<std::string>& room, const std::optional<std::string>& local,
                         bool classified) {
    if (room) {
        if (!local || *local != *room) return FieldChange::set(*room);
        return FieldChange::keep();
    }
    // A field missing in the room erases the local value only once the room counts as classified:
    // with "p1" here and nothing there, a classified room gives clear and an unclassified one
    // gives keep.
    if (local && classified) return FieldChange::clear();
    return FieldChange::keep();
}

bool blank(std::string_view text) {
    return words::trim(text).empty();
}

}  // namespace

void acompanhar_a_sala(App& app, std::string_view meeting_id, const EstadoDaSala& estado) {
    auto store = app.state<Store>();
    if (!store) return;
    auto read = meeting_by_id(*store, meeting_id);
    if (!read || !*read) return;
    const Meeting& local = **read;

    bool flag_changed = false;
    if (estado.classificationHidden) {
        auto written = set_classification_hidden(*store, meeting_id, *estado.classificationHidden);
        // A failed write counts as no change, so the other fields are still compared and applied.
        flag_changed = written && *written;
    }
    const bool classified = estado.classificationHidden.value_or(false) || estado.classifiedAt.has_value();
    const FieldChange project = field_change(estado.projectId, local.projectId, classified);
    const FieldChange type = field_change(estado.meetingTypeId, local.meetingTypeId, classified);
    const FieldChange group = field_change(estado.groupId, local.groupId, classified);

    std::optional<std::string> title;
    if (estado.title) {
        auto room_title = std::string(words::trim(*estado.title));
        // Both sides are compared trimmed, so " Plan " in the room against "Plan" here changes
        // nothing, and a blank room title cannot wipe the local one.
        if (!room_title.empty() && room_title != words::trim(local.title)) title = std::move(room_title);
    }

    const bool unchanged = !title && project.kind == FieldChange::Kind::keep && type.kind == FieldChange::Kind::keep &&
                           group.kind == FieldChange::Kind::keep;
    if (unchanged) {
        // The mirroring call is skipped on this path, so a flag that did change has to be
        // announced here.
        if (flag_changed) emit_meetings_changed(app);
        return;
    }
    log::info(kTarget, "a sala mudou a reunião — a cópia daqui acompanhou", {{"reuniao", std::string(meeting_id)}});
    transcription::espelhar_mudanca_da_sala(app, meeting_id, title, project, type, group);
}

bool trazer_melhorada_da_sala(App& app, std::string_view meeting_id, const EstadoDaSala& estado) {
    if (!estado.enhancedNotes || !estado.enhancedAtMs || blank(*estado.enhancedNotes)) return false;
    auto store = app.state<Store>();
    if (!store) return false;
    auto read = meeting_by_id(*store, meeting_id);
    if (!read || !*read) return false;
    const auto& local_at = (*read)->enhancedAtMs;
    // Equal times count as already held: local 2000 against room 2000 stops here, while room 2001
    // goes on to the write.
    if (local_at && *local_at >= *estado.enhancedAtMs) return false;
    auto written = store_enhanced_notes(*store, meeting_id, *estado.enhancedNotes, *estado.enhancedAtMs);
    if (!written) {
        log::warn(kTarget, "não deu para gravar a melhorada da sala",
                  {{"error", std::string(written.error().log_text())}, {"reuniao", std::string(meeting_id)}});
        return false;
    }
    log::info(kTarget, "a melhorada da sala chegou a esta cópia", {{"reuniao", std::string(meeting_id)}});
    emit_meetings_changed(app);
    return true;
}

}  // namespace zub::sync
