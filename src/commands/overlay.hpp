#pragma once
// Commands of the floating windows (invitation, tips column, restore) and of the recording widget.
// Each answers null when its window does not exist; failures are the bridge's argument texts.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `invite_accept {meetingId}` → null.
Result<nlohmann::json> invite_accept(const Args& args);
/// `invite_size {height}` → null.
Result<nlohmann::json> invite_size(const Args& args);
/// `copilot_toasts_size {height}` → null.
Result<nlohmann::json> copilot_toasts_size(const Args& args);
/// `overlay_restore` → null.
Result<nlohmann::json> overlay_restore(const Args& args);

/// `buddy_recording` → whether this machine's live transcription runs.
Result<nlohmann::json> buddy_recording(const Args& args);
/// `buddy_cursor` → [x, y], the cursor's offset from the visible widget in logical px, or null.
Result<nlohmann::json> buddy_cursor(const Args& args);
/// `buddy_set_enabled {enabled}` → null; stores "buddy.enabled" ("1"/"0"), then refreshes. The
/// storage code on failure, the flag left as it was.
Result<nlohmann::json> buddy_set_enabled(const Args& args);
/// `buddy_enabled` → the flag held in memory.
Result<nlohmann::json> buddy_enabled(const Args& args);

}  // namespace zub::commands
