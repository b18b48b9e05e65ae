#pragma once
// Following a meeting's live room: the local copy takes the room's title and classification
// (`acompanhar_a_sala`) and the room's enhanced notes when they are newer (`trazer_melhorada_da_sala`).
// Called by the meeting commands that change a room, the synchronisation worker, the on-demand
// room synchronisation and the room re-read task. Log lines go to the synchronisation's target.
#include <string_view>

#include "sync/estado_da_sala.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// Brings the local meeting's title, project, meeting type, group and hidden-classification flag
/// in line with the room: a field the room sets (and the copy lacks or holds otherwise) is set; a
/// field the room lacks is cleared only when the meeting counts as classified in the room
/// ("classificationHidden" true or "classifiedAt" present), else kept; a room title is taken
/// trimmed when not blank and different from the local one trimmed. A change logs INFO "a sala
/// mudou a reunião — a cópia daqui acompanhou" and goes through `espelhar_mudanca_da_sala`; a
/// changed flag alone emits "meetings:changed". A meeting without a local row (or unreadable) is
/// skipped. Blocking (storage); never fails.
void acompanhar_a_sala(App& app, std::string_view meeting_id, const EstadoDaSala& estado);

/// Stores the room's enhanced notes with their time when the state carries both, the notes are
/// not blank and the local copy has no time or a strictly earlier one; INFO "a melhorada da sala
/// chegou a esta cópia" and "meetings:changed" then, WARN "não deu para gravar a melhorada da
/// sala" when the write fails. True when the local notes were replaced. Blocking (storage).
bool trazer_melhorada_da_sala(App& app, std::string_view meeting_id, const EstadoDaSala& estado);

}  // namespace zub::sync
