#include "lib/command_table.hpp"

#include <array>
#include <unordered_map>

#include "commands/notificacoes.hpp"
#include "commands/shell.hpp"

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
});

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

std::span<const CommandEntry> all_commands() { return kCommands; }

}  // namespace zub
