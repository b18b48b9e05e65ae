/*
 * Copies a change made in a meeting's room into the local row, one independent storage call per
 * field, and then announces it. The classification's visibility is read first because it can turn
 * the project, type and group changes into clears before any of them is written; the title is not
 * affected by it.
 */
#include "transcription/espelhar_mudanca_da_sala.hpp"

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub::transcription {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

// Gives none for a clear and also for a keep, so callers must test for keep first; otherwise an
// untouched field would be passed on as a cleared one.
std::optional<std::string> value_of(const FieldChange& change) {
    if (change.kind == FieldChange::Kind::set) return change.value;
    return std::nullopt;
}

void warn_on_failure(const StorageResult<void>& written, std::string_view message) {
    if (written) return;
    log::warn(kTarget, message, {{"error", std::string((written.error()).log_text())}});
}

}  // namespace

void espelhar_mudanca_da_sala(App& app, std::string_view meeting_id, const std::optional<std::string>& title,
                              FieldChange project, FieldChange meeting_type, FieldChange group) {
    auto store = app.state<Store>();
    if (store) {
        // A classification hidden on this machine is not taken from the room: it is cleared.
        auto hidden = classification_hidden(*store, meeting_id);
        if (hidden && *hidden) {
            // Works on this function's own copies. A keep stays a keep: with project set to "p1"
            // and the type kept, the project becomes a clear and the type is still not written.
            for (FieldChange* change : {&project, &meeting_type, &group}) {
                if (change->kind != FieldChange::Kind::keep) *change = FieldChange::clear();
            }
        }
        if (title) {
            auto trimmed = std::string(words::trim(*title));
            if (!trimmed.empty()) {
                warn_on_failure(update_meeting_texts(*store, meeting_id, trimmed, std::nullopt, std::nullopt),
                                "a sala renomeou a reunião, o espelho não");
            }
        }
        if (project.kind != FieldChange::Kind::keep) {
            warn_on_failure(set_meeting_project_id(*store, meeting_id, value_of(project)),
                            "a sala mudou o projeto, o espelho não");
        }
        if (meeting_type.kind != FieldChange::Kind::keep) {
            warn_on_failure(set_meeting_type_id(*store, meeting_id, value_of(meeting_type)),
                            "a sala mudou o tipo, o espelho não");
        }
        if (group.kind != FieldChange::Kind::keep) {
            warn_on_failure(set_meeting_group_id(*store, meeting_id, value_of(group)),
                            "a sala mudou o grupo, o espelho não");
        }
    }
    // Sent even when there is no store or a write failed.
    emit_meetings_changed(app);
}

}  // namespace zub::transcription
