#pragma once
// Saving a hand edit of a meeting's enhanced notes: offered to the meeting's live room first,
// against the version it started from; a meeting without a room stores it here.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `set_enhanced_notes {id, text, baseAtMs?}` → the enhanced-at time now stored. No room (or an
/// unreadable room id), or a room without a copy: stored with the current time. Room accepted:
/// stored with the room's version. Fails with "melhorada_mudou" (the room's newer notes stored,
/// "meetings:changed"), the room's refusal code or "recusado", "sync_offline" (WARN "a melhorada
/// editada não chegou à sala" {error, sala}), or the storage codes ("not_found" for an unknown
/// meeting).
boost::asio::awaitable<Result<nlohmann::json>> set_enhanced_notes(Args args);

}  // namespace zub::commands
