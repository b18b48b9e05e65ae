/*
 * Sends notifications through the App's sink by way of emit_event, which gives the caller no sign
 * of a dropped name; the fixed-name helpers carry no details of the change.
 */
#include "context/events.hpp"

#include "context/app.hpp"

namespace zub {

void emit_event(App& app, std::string_view event, const nlohmann::json& payload) {
    if (!valid_event_name(event)) return;
    app.events().emit(event, payload);
}

void emit_meetings_changed(App& app) {
    emit_event(app, kMeetingsChanged);
}
void emit_notebook_changed(App& app) {
    emit_event(app, kNotebookChanged);
}
void avisar_chats_mudaram(App& app) {
    emit_event(app, kChatsChanged);
}
void emitir_pastas_dos_boards_mudaram(App& app) {
    emit_event(app, kBoardFoldersChanged);
}

}  // namespace zub
