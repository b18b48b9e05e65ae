#pragma once
// Questions about one meeting: the question is stored at once, the request carries the meeting's
// notes, transcript, context and copilot alerts with the conversation before the question, and
// the streamed answer goes to the interface ("ask:phase", "ask:delta") and is stored when it is
// complete ("ask:done"). Only an error event of the server also ends in "ask:failed". Logs under
// zub_desktop_lib::ask.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_error.hpp"
#include "copilot/texts.hpp"
#include "lib/json/instances.hpp"
#include "storage/segments.hpp"
#include "storage/tips.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::ask {

inline constexpr std::string_view kAskRoute = "/meetings/ask";
/// The conversation before a question that goes with it.
inline constexpr std::size_t kHistoryMessages = 12;
/// The latest copilot tips that go with a question.
inline constexpr std::size_t kAlertTips = 80;

/// {"role", "content"} per message, in the given order.
nlohmann::json historico_da_pergunta(std::span<const MeetingMessage> messages);

/// "- [moment] (kind) text — resposta: answer", voice marks replaced by names; the moment and the
/// answer only when there is one (a blank answer counts as none).
std::string linha_de_alerta(const Tip& tip, const copilot::SpeakerNames& names);

/// The request body (keys in ascending order). `question_id` is the stored question's id: the
/// history is the latest 12 messages stored before it, so two questions in flight each carry
/// their own. A missing meeting gives empty notes; a failed read of the meeting, the messages or
/// the transcript is the StorageError. Blocking; several storage calls.
StorageResult<nlohmann::json> corpo_da_pergunta(Store& store, std::string_view meeting_id, std::string_view question,
                                                const std::map<std::string, std::string>& lousas,
                                                std::int64_t question_id);

/// The whole question: stores it, asks the route, streams the answer and stores it. Runtime
/// thread; the storage calls go to the blocking pool.
boost::asio::awaitable<std::expected<MeetingMessage, AiError>> perguntar(App& app, std::string meeting_id,
                                                                         std::string question,
                                                                         std::map<std::string, std::string> lousas);

}  // namespace zub::ask
