#include "app/command_table.hpp"

#include <array>
#include <unordered_map>

#include "commands/ask.hpp"
#include "commands/ata.hpp"
#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/backup.hpp"
#include "commands/calendar.hpp"
#include "commands/call.hpp"
#include "commands/chat.hpp"
#include "commands/copilot.hpp"
#include "commands/directory.hpp"
#include "commands/ditado.hpp"
#include "commands/enhance.hpp"
#include "commands/grupos.hpp"
#include "commands/lousa_imagens.hpp"
#include "commands/lousas.hpp"
#include "commands/meeting_attendance.hpp"
#include "commands/meeting_delete.hpp"
#include "commands/meeting_edit.hpp"
#include "commands/meeting_enhanced.hpp"
#include "commands/meeting_guests.hpp"
#include "commands/meeting_live.hpp"
#include "commands/meeting_recap.hpp"
#include "commands/meeting_room.hpp"
#include "commands/meeting_sync.hpp"
#include "commands/meeting_transcript.hpp"
#include "commands/meeting_types.hpp"
#include "commands/meetings.hpp"
#include "commands/notebook.hpp"
#include "commands/notificacoes.hpp"
#include "commands/overlay.hpp"
#include "commands/pastas_dos_boards.hpp"
#include "commands/plugin_storage.hpp"
#include "commands/plugins.hpp"
#include "commands/quadros.hpp"
#include "commands/shared_note.hpp"
#include "commands/shell.hpp"
#include "commands/speaker_suggestion.hpp"
#include "commands/sugestao.hpp"
#include "commands/transcription.hpp"
#include "commands/visualizador.hpp"
#include "commands/workspace.hpp"

namespace zub {
namespace {

// One line per command: its mode and its name, which is also the name of its body in
// `commands`. Keep the entries grouped by area. Every asynchronous command is `blocking` (local
// work on the blocking pool) or `task` (a coroutine that waits on the network).
#define ZUB_COMMAND(mode, name) mode##_command(#name, &commands::name)

constexpr auto kCommands = std::to_array<CommandEntry>({
    // shell
    ZUB_COMMAND(sync, app_version),
    ZUB_COMMAND(sync, open_link),
    ZUB_COMMAND(sync, open_manual_download),
    // desktop notifications
    ZUB_COMMAND(sync, notifications_show),
    ZUB_COMMAND(sync, notifications_categories),
    ZUB_COMMAND(sync, notifications_remove),
    ZUB_COMMAND(sync, notifications_native),
    ZUB_COMMAND(sync, notification_responses),
    // meetings: listing, lookup, search, totals
    ZUB_COMMAND(blocking, list_meetings),
    ZUB_COMMAND(blocking, get_meeting),
    ZUB_COMMAND(blocking, find_meeting_by_event),
    ZUB_COMMAND(blocking, search_meetings),
    ZUB_COMMAND(blocking, project_stats),
    ZUB_COMMAND(blocking, meeting_counts),
    ZUB_COMMAND(blocking, meeting_room),
    // meetings: editing, room presence and costs (backend)
    ZUB_COMMAND(task, create_meeting),
    ZUB_COMMAND(task, update_meeting),
    ZUB_COMMAND(task, room_presence),
    ZUB_COMMAND(task, meeting_cost),
    ZUB_COMMAND(task, project_cost),
    // meetings: transcript and voices
    ZUB_COMMAND(blocking, list_transcript),
    ZUB_COMMAND(blocking, append_transcript_segment),
    ZUB_COMMAND(blocking, import_vtt),
    ZUB_COMMAND(blocking, clear_transcript),
    ZUB_COMMAND(blocking, meeting_voices),
    // meetings: attendance (directory photos, the room call)
    ZUB_COMMAND(task, meeting_attendance),
    ZUB_COMMAND(task, set_meeting_attendance),
    // meetings: the live room (joining, relays, the shared note's local state)
    ZUB_COMMAND(blocking, join_live_meeting),
    ZUB_COMMAND(task, live_meetings),
    ZUB_COMMAND(blocking, recording_room),
    ZUB_COMMAND(blocking, send_presence_update),
    ZUB_COMMAND(blocking, send_note_update),
    ZUB_COMMAND(blocking, save_local_note_state),
    ZUB_COMMAND(blocking, load_local_note_state),
    // meetings: the shared note (followed live here, and its state on the backend)
    ZUB_COMMAND(task, watch_shared_note),
    ZUB_COMMAND(task, unwatch_shared_note),
    ZUB_COMMAND(task, shared_note_screen),
    ZUB_COMMAND(task, save_shared_note),
    ZUB_COMMAND(task, load_shared_note),
    // meetings: enhanced notes, deletion, guests and speakers, recap items
    ZUB_COMMAND(task, set_enhanced_notes),
    ZUB_COMMAND(task, enhance_notes),
    ZUB_COMMAND(task, meeting_recap),
    ZUB_COMMAND(task, delete_meeting),
    ZUB_COMMAND(task, delete_meetings),
    ZUB_COMMAND(task, add_meeting_guest),
    ZUB_COMMAND(blocking, remove_meeting_guest),
    ZUB_COMMAND(blocking, match_meeting_speaker),
    ZUB_COMMAND(task, suggest_meeting_speaker),
    ZUB_COMMAND(blocking, check_recap_item),
    ZUB_COMMAND(blocking, meeting_recap_preview),
    // groups: the mirror, group edits, the server's meeting lists, import and filing
    ZUB_COMMAND(blocking, list_groups),
    ZUB_COMMAND(blocking, get_group),
    ZUB_COMMAND(task, sync_groups),
    ZUB_COMMAND(task, create_group),
    ZUB_COMMAND(task, update_group),
    ZUB_COMMAND(task, delete_group),
    ZUB_COMMAND(task, add_group_members),
    ZUB_COMMAND(task, remove_group_member),
    ZUB_COMMAND(task, group_meetings),
    ZUB_COMMAND(task, project_meetings),
    ZUB_COMMAND(task, unfiled_meetings),
    ZUB_COMMAND(task, fetch_meeting),
    ZUB_COMMAND(task, import_meeting),
    ZUB_COMMAND(task, set_meeting_group),
    // meetings: on-demand synchronisation with the rooms and the server
    ZUB_COMMAND(task, sync_meeting_with_room),
    ZUB_COMMAND(task, sync_rooms_now),
    // meetings: the meeting-type tree, classification by type and project, the projects
    // copilot
    ZUB_COMMAND(blocking, list_tips),
    ZUB_COMMAND(blocking, answer_tip),
    ZUB_COMMAND(blocking, set_copilot),
    ZUB_COMMAND(blocking, copilot_state),
    // minutes: generation, generated minutes, templates, editing (backend)
    ZUB_COMMAND(task, generate_ata),
    ZUB_COMMAND(task, list_atas),
    ZUB_COMMAND(task, delete_ata),
    ZUB_COMMAND(task, list_ata_templates),
    ZUB_COMMAND(task, upload_ata_template),
    ZUB_COMMAND(task, rename_ata_template),
    ZUB_COMMAND(task, delete_ata_template),
    // Opens and closes of the edit run in the order they were sent: the last one sent decides
    // what is left open.
    in_dispatch_order(ZUB_COMMAND(task, open_ata_template), &commands::ata_edit_ticket),
    in_dispatch_order(ZUB_COMMAND(task, open_ata), &commands::ata_edit_ticket),
    in_dispatch_order(ZUB_COMMAND(task, close_ata_template), &commands::ata_edit_ticket),
    ZUB_COMMAND(blocking, list_meeting_types),
    ZUB_COMMAND(task, sync_meeting_types),
    ZUB_COMMAND(task, create_meeting_type),
    ZUB_COMMAND(task, update_meeting_type),
    ZUB_COMMAND(task, delete_meeting_type),
    ZUB_COMMAND(task, set_meeting_type),
    ZUB_COMMAND(task, set_meeting_project),
    ZUB_COMMAND(blocking, list_projects),
    // meetings: classification suggestions (local data, main thread)
    ZUB_COMMAND(blocking, meeting_suggestion),
    ZUB_COMMAND(sync, meeting_suggestion_feedback),
    ZUB_COMMAND(sync, meeting_classification_hidden),
    // sign-in and session
    ZUB_COMMAND(task, login_microsoft),
    ZUB_COMMAND(task, logout),
    ZUB_COMMAND(task, current_session),
    ZUB_COMMAND(task, whoami),
    // backups of the local-only data (backend and object store)
    ZUB_COMMAND(task, backup_list),
    ZUB_COMMAND(task, backup_create),
    ZUB_COMMAND(task, backup_restore),
    // people directory
    ZUB_COMMAND(task, search_directory),
    ZUB_COMMAND(task, person_profile),
    // workspace mirror
    ZUB_COMMAND(task, sync_workspace),
    // calendar (Microsoft Graph)
    ZUB_COMMAND(task, list_upcoming_meetings),
    // audio devices, settings and level monitor
    ZUB_COMMAND(task, list_audio_devices),
    ZUB_COMMAND(blocking, get_audio_settings),
    ZUB_COMMAND(blocking, set_audio_settings),
    ZUB_COMMAND(blocking, start_audio_monitor),
    ZUB_COMMAND(blocking, stop_audio_monitor),
    ZUB_COMMAND(blocking, open_microphone_settings),
    ZUB_COMMAND(blocking, restart_app),
    // chats: the tree of chats and folders, messages, stored images, search
    ZUB_COMMAND(blocking, chat_tree),
    ZUB_COMMAND(blocking, chat_create),
    ZUB_COMMAND(blocking, chat_rename),
    ZUB_COMMAND(blocking, chat_move),
    ZUB_COMMAND(blocking, chat_delete),
    ZUB_COMMAND(blocking, chat_clear),
    ZUB_COMMAND(blocking, chat_folder_create),
    ZUB_COMMAND(blocking, chat_folder_rename),
    ZUB_COMMAND(blocking, chat_folder_move),
    ZUB_COMMAND(blocking, chat_folder_delete),
    ZUB_COMMAND(blocking, chat_messages),
    ZUB_COMMAND(blocking, chat_image),
    ZUB_COMMAND(blocking, chat_search),
    ZUB_COMMAND(task, chat_read_file),
    ZUB_COMMAND(task, chat_send),
    // questions about a meeting
    ZUB_COMMAND(task, ask_meeting),
    ZUB_COMMAND(blocking, list_messages),
    ZUB_COMMAND(blocking, clear_messages),
    // chat dictation
    ZUB_COMMAND(task, chat_dictation_start),
    ZUB_COMMAND(sync, chat_dictation_stop),
    // live transcription
    ZUB_COMMAND(task, start_transcription),
    ZUB_COMMAND(task, stop_transcription),
    ZUB_COMMAND(task, transcription_state),
    // call detection and the end-of-meeting question
    ZUB_COMMAND(blocking, ongoing_call),
    ZUB_COMMAND(blocking, recording_question),
    ZUB_COMMAND(blocking, recording_question_answer),
    // floating windows and the recording widget
    ZUB_COMMAND(blocking, invite_accept),
    ZUB_COMMAND(blocking, invite_size),
    ZUB_COMMAND(blocking, copilot_toasts_size),
    ZUB_COMMAND(blocking, overlay_restore),
    ZUB_COMMAND(blocking, buddy_recording),
    ZUB_COMMAND(blocking, buddy_cursor),
    ZUB_COMMAND(blocking, buddy_set_enabled),
    ZUB_COMMAND(blocking, buddy_enabled),
    // viewer panes
    ZUB_COMMAND(blocking, viewer_open),
    ZUB_COMMAND(blocking, viewer_move),
    ZUB_COMMAND(blocking, viewer_close),
    // plugins: list, manifest, relay, agents, links and AI requests
    ZUB_COMMAND(task, plugins_list),
    ZUB_COMMAND(task, plugin_api),
    ZUB_COMMAND(task, plugin_agentes),
    ZUB_COMMAND(task, plugin_manifest),
    ZUB_COMMAND(task, plugin_open_link),
    ZUB_COMMAND(task, plugin_ia_abrir),
    ZUB_COMMAND(task, plugin_ia_parar),
    ZUB_COMMAND(task, plugin_ia_parar_todas),
    // plugins: native engines and their line protocol
    ZUB_COMMAND(task, plugin_motor_abrir),
    ZUB_COMMAND(task, plugin_motor_enviar),
    ZUB_COMMAND(task, plugin_motor_fechar),
    ZUB_COMMAND(task, plugin_motor_fechar_todos),
    // plugins: their data, their notebook notes, the files they hand to the user
    ZUB_COMMAND(blocking, plugin_dados_ler),
    ZUB_COMMAND(blocking, plugin_dados_gravar),
    ZUB_COMMAND(blocking, plugin_dados_apagar),
    ZUB_COMMAND(blocking, plugin_dados_listar),
    ZUB_COMMAND(blocking, plugin_anotacoes_conceder),
    ZUB_COMMAND(blocking, plugin_anotacao_ler),
    ZUB_COMMAND(blocking, plugin_anotacao_salvar),
    ZUB_COMMAND(task, plugin_arquivo_salvar),
    // notebook: notes and folders, search, the indexes of the meetings' notes
    ZUB_COMMAND(blocking, notebook_tree),
    ZUB_COMMAND(blocking, notebook_get),
    ZUB_COMMAND(blocking, notebook_create_note),
    ZUB_COMMAND(blocking, notebook_rename_note),
    ZUB_COMMAND(blocking, notebook_save_body),
    ZUB_COMMAND(blocking, notebook_move_note),
    ZUB_COMMAND(blocking, notebook_delete_note),
    ZUB_COMMAND(blocking, notebook_create_folder),
    ZUB_COMMAND(blocking, notebook_rename_folder),
    ZUB_COMMAND(blocking, notebook_move_folder),
    ZUB_COMMAND(blocking, notebook_delete_folder),
    ZUB_COMMAND(blocking, notebook_search),
    ZUB_COMMAND(blocking, meeting_notes_index),
    ZUB_COMMAND(blocking, meeting_boards_index),
    // boards embedded in notes: drawings, kanbans, snapshots
    ZUB_COMMAND(blocking, kanban_save),
    ZUB_COMMAND(blocking, kanban_get),
    ZUB_COMMAND(blocking, whiteboard_save),
    ZUB_COMMAND(blocking, whiteboard_get),
    ZUB_COMMAND(blocking, whiteboard_snapshot_save),
    // whiteboard images: local (main thread) and on the backend
    ZUB_COMMAND(sync, whiteboard_file_list),
    ZUB_COMMAND(sync, whiteboard_file_get),
    ZUB_COMMAND(sync, whiteboard_file_put),
    ZUB_COMMAND(sync, whiteboard_file_delete),
    ZUB_COMMAND(task, board_file_get),
    ZUB_COMMAND(task, board_file_put),
    ZUB_COMMAND(task, board_file_delete),
    ZUB_COMMAND(task, meeting_lousa_file_get),
    ZUB_COMMAND(task, meeting_lousa_file_put),
    ZUB_COMMAND(task, meeting_lousa_file_delete),
    // shared boards (backend) and their local folders
    ZUB_COMMAND(task, board_api),
    ZUB_COMMAND(task, board_live_join),
    ZUB_COMMAND(task, board_live_send),
    ZUB_COMMAND(task, board_live_presence),
    ZUB_COMMAND(sync, board_live_leave),
    ZUB_COMMAND(blocking, board_folders),
    ZUB_COMMAND(blocking, board_folder_create),
    ZUB_COMMAND(blocking, board_folder_rename),
    ZUB_COMMAND(blocking, board_folder_move),
    ZUB_COMMAND(blocking, board_folder_delete),
    ZUB_COMMAND(blocking, board_move),
});

#undef ZUB_COMMAND

// Every name fits the bounds that `find_command` checks before it looks, and none is given twice.
consteval bool names_fit_the_bounds() {
    for (const auto& e : kCommands)
        if (e.name.size() < kShortestCommand || e.name.size() > kLongestCommand) return false;
    return true;
}
consteval bool names_are_unique() {
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        for (std::size_t j = i + 1; j < kCommands.size(); ++j)
            if (kCommands[i].name == kCommands[j].name) return false;
    return true;
}
static_assert(names_fit_the_bounds(), "a command name is shorter or longer than the table's bounds");
static_assert(names_are_unique(), "a command name is in the table twice");

const std::unordered_map<std::string_view, const CommandEntry*>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const CommandEntry*>();
        m->reserve(kCommands.size() * 2);
        for (const auto& e : kCommands) m->emplace(e.name, &e);
        return m;
    }();
    return *map;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kShortestCommand || name.size() > kLongestCommand) return nullptr;
    const auto& m = index();
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

std::span<const CommandEntry> all_commands() {
    return kCommands;
}

}  // namespace zub
