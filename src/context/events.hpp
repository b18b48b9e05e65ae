#pragma once
// Events from the core to the interface. An event goes to every window allowed to listen, or to
// the one window it names. A failed emit is dropped: callers go on as if it had been sent.
#include <string_view>

#include "lib/event_sink.hpp"
#include "lib/json/instances.hpp"

namespace zub {

class App;

/// Emits through `app`'s sink when the name is valid; drops it otherwise.
void emit_event(App& app, std::string_view event, const nlohmann::json& payload = nullptr);

/// "meetings:changed" with no payload.
void emit_meetings_changed(App& app);
/// "notebook:changed" with no payload.
void emit_notebook_changed(App& app);
/// "boards:folders-changed" with no payload.
void emitir_pastas_dos_boards_mudaram(App& app);
/// "chats:changed" with no payload: chats, chat folders or chat messages changed.
void avisar_chats_mudaram(App& app);

inline constexpr std::string_view kMeetingsChanged = "meetings:changed";
inline constexpr std::string_view kNotebookChanged = "notebook:changed";
inline constexpr std::string_view kBoardFoldersChanged = "boards:folders-changed";
inline constexpr std::string_view kChatsChanged = "chats:changed";

}  // namespace zub
