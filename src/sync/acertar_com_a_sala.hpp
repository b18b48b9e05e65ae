#pragma once
// The on-demand synchronisation of one meeting with its room and the server's tips, the two
// steps of `sync_meeting_with_room`: `acertar_com_a_sala` (the room's state, enhanced notes and
// transcript) and `acertar_dicas` (upload when queued, then the server's tips replace the local
// ones when they differ). Both run in the caller's coroutine; failure texts reach only logs.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zub {
class App;
}

namespace zub::sync {

inline constexpr std::string_view kTipsSynced = "copilot:tips-synced";

/// Reads the meeting's room id (none, or a failed read: success without a request), reads the
/// room, follows it (`acompanhar_a_sala`, `trazer_melhorada_da_sala`), reads the room's transcript
/// and completes the local one. Fails with the text of a failed room or transcript read.
boost::asio::awaitable<std::expected<void, std::string>> acertar_com_a_sala(App& app, std::string meeting_id);

/// Nothing while this machine transcribes the meeting live. Otherwise uploads the meeting when it
/// is queued (only `subiu` goes on; then the queue row read before the upload goes, WARN "reunião
/// enviada continuou na fila" when that fails), reads the server's tips and replaces the local
/// ones when they differ (INFO "dicas acertadas com o servidor" {reuniao, antes, depois}). True
/// when the tips changed; a failure text otherwise.
boost::asio::awaitable<std::expected<bool, std::string>> acertar_dicas(App& app, std::string meeting_id);

}  // namespace zub::sync
