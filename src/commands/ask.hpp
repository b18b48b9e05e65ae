#pragma once
// The questions about one meeting: asking one (the answer streams as "ask:*" events), reading the
// conversation back and clearing it.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `ask_meeting {meetingId, question, lousas?}` → the stored answer; a task. Fails with the code
/// of `codigo_do_erro_de_ia` after WARN "pergunta sobre a reunião falhou".
boost::asio::awaitable<Result<nlohmann::ordered_json>> ask_meeting(Args args);
/// `list_messages {meetingId}` → the conversation in id order.
Result<nlohmann::ordered_json> list_messages(const Args& args);
/// `clear_messages {meetingId}` → null.
Result<nlohmann::json> clear_messages(const Args& args);

}  // namespace zub::commands
