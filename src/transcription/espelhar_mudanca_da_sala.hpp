#pragma once
// Mirroring a change that the meeting's live room made (title, project, meeting type, group)
// into the local meeting row. Called by every reader of room changes: the live transcription,
// the followed shared note and the synchronisation's room following.
#include <optional>
#include <string>
#include <string_view>

namespace zub {
class App;
}

namespace zub::transcription {

/// One field's change: leave it alone, clear it, or set it to a text.
struct FieldChange {
    enum class Kind { keep, clear, set };
    Kind kind = Kind::keep;
    std::string value;  ///< for set

    static FieldChange keep() { return {}; }
    static FieldChange clear() { return {Kind::clear, {}}; }
    static FieldChange set(std::string v) { return {Kind::set, std::move(v)}; }
    bool operator==(const FieldChange&) const = default;
};

/// Writes the room's change into the meeting row, each field in its own storage call: when the
/// meeting's classification is hidden here, every given project, type or group change clears
/// instead; a title is trimmed and written when not blank. A failed write logs its WARN ("a sala
/// renomeou a reunião, o espelho não", "a sala mudou o projeto, o espelho não", "a sala mudou o
/// tipo, o espelho não", "a sala mudou o grupo, o espelho não") with the field error, and the
/// next field is still written. Emits "meetings:changed" at the end in every case. Blocking
/// (storage); never fails.
void espelhar_mudanca_da_sala(App& app, std::string_view meeting_id, const std::optional<std::string>& title,
                              FieldChange project, FieldChange meeting_type, FieldChange group);

}  // namespace zub::transcription
