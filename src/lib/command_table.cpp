/*
 * Holds the fixed list of commands and finds an entry by its name. Each entry ties a name to a
 * function under commands:: and, through the helper that builds it, to the way it is run. The list
 * is the only place to register a command: the hash index is built from it on the first lookup
 * that passes the length check, and all_commands shows the same array. Both hand out views into
 * that array, never copies of entries.
 */
#include "lib/command_table.hpp"

#include <array>
#include <unordered_map>

#include "commands/auth.hpp"
#include "commands/calendar.hpp"
#include "commands/directory.hpp"
#include "commands/meeting_attendance.hpp"
#include "commands/meeting_edit.hpp"
#include "commands/meeting_room.hpp"
#include "commands/meeting_transcript.hpp"
#include "commands/meetings.hpp"
#include "commands/notificacoes.hpp"
#include "commands/shell.hpp"
#include "commands/workspace.hpp"

namespace zub {
namespace {

// Keep the entries grouped by area. Every asynchronous command is `blocking_command` (local
// work on the blocking pool) or `task_command` (a coroutine that waits on the network).
const auto kCommands = std::to_array<CommandEntry>({
    // shell
    sync_command("app_version", &commands::app_version),
    sync_command("open_link", &commands::open_link),
    sync_command("open_manual_download", &commands::open_manual_download),
    // desktop notifications
    sync_command("notifications_show", &commands::notifications_show),
    sync_command("notifications_categories", &commands::notifications_categories),
    sync_command("notifications_remove", &commands::notifications_remove),
    sync_command("notifications_native", &commands::notifications_native),
    sync_command("notification_responses", &commands::notification_responses),
    // meetings: listing, lookup, search, totals
    blocking_command("list_meetings", &commands::list_meetings),
    blocking_command("get_meeting", &commands::get_meeting),
    blocking_command("find_meeting_by_event", &commands::find_meeting_by_event),
    blocking_command("search_meetings", &commands::search_meetings),
    blocking_command("project_stats", &commands::project_stats),
    blocking_command("meeting_counts", &commands::meeting_counts),
    blocking_command("meeting_room", &commands::meeting_room),
    // meetings: editing, room presence and costs (backend)
    task_command("create_meeting", &commands::create_meeting),
    task_command("update_meeting", &commands::update_meeting),
    task_command("room_presence", &commands::room_presence),
    task_command("meeting_cost", &commands::meeting_cost),
    task_command("project_cost", &commands::project_cost),
    // meetings: transcript and voices
    blocking_command("list_transcript", &commands::list_transcript),
    blocking_command("append_transcript_segment", &commands::append_transcript_segment),
    blocking_command("import_vtt", &commands::import_vtt),
    blocking_command("clear_transcript", &commands::clear_transcript),
    blocking_command("meeting_voices", &commands::meeting_voices),
    // meetings: attendance (directory photos, the room call)
    task_command("meeting_attendance", &commands::meeting_attendance),
    task_command("set_meeting_attendance", &commands::set_meeting_attendance),
    // sign-in and session
    task_command("login_microsoft", &commands::login_microsoft),
    task_command("logout", &commands::logout),
    task_command("current_session", &commands::current_session),
    task_command("whoami", &commands::whoami),
    // people directory
    task_command("search_directory", &commands::search_directory),
    task_command("person_profile", &commands::person_profile),
    // workspace mirror
    task_command("sync_workspace", &commands::sync_workspace),
    // calendar (Microsoft Graph)
    task_command("list_upcoming_meetings", &commands::list_upcoming_meetings),
});

// The index is built once, on first use; initialisation of a local static is thread-safe, so
// concurrent first lookups get the same map. It is allocated with new and never deleted, so no
// destructor takes it away from a lookup that runs late in program exit.
const std::unordered_map<std::string_view, const CommandEntry*>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, const CommandEntry*>();
        // Asks for room for twice the entries, so filling the map never rehashes.
        m->reserve(kCommands.size() * 2);
        // The stored pointers stay valid because kCommands is a constant array whose elements
        // never move. emplace keeps the first entry of a given name: a second one with the same
        // name would still appear in all_commands but could not be found here.
        for (const auto& e : kCommands) m->emplace(e.name, &e);
        return m;
    }();
    return *map;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
    // Names of impossible length are turned away before any hashing, which also bounds the cost of
    // a very long name. The two limits must cover each name in the table: an entry shorter or
    // longer than them would be registered and yet answer nullptr.
    if (name.size() < kShortestCommand || name.size() > kLongestCommand) return nullptr;
    const auto& m = index();
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

// The span keeps the order in which the entries are written above.
std::span<const CommandEntry> all_commands() { return kCommands; }

}  // namespace zub
