#pragma once
// Payloads of the chat and meeting-question events, and the kind of an attached document.
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub {

inline constexpr std::string_view kAskPhase = "ask:phase";
inline constexpr std::string_view kAskFailed = "ask:failed";
inline constexpr std::string_view kChatPhase = "chat:phase";
inline constexpr std::string_view kChatDelta = "chat:delta";
inline constexpr std::string_view kChatFailed = "chat:failed";

/// "ask:phase": {meetingId, phase}.
nlohmann::ordered_json ask_phase_payload(std::string_view meeting_id, std::string_view phase);
/// "ask:failed": {meetingId, code}.
nlohmann::ordered_json ask_failed_payload(std::string_view meeting_id, std::string_view code);
/// "chat:phase": {chatId, phase}.
nlohmann::ordered_json chat_phase_payload(std::string_view chat_id, std::string_view phase);
/// "chat:delta": {chatId, text}.
nlohmann::ordered_json chat_delta_payload(std::string_view chat_id, std::string_view text);
/// "chat:failed": {chatId, code}.
nlohmann::ordered_json chat_failed_payload(std::string_view chat_id, std::string_view code);

/// The kind of an attached document, in this order.
enum class DocumentKind { word, excel, powerpoint, pdf, texto, codigo };

/// "word", "excel", "powerpoint", "pdf", "texto" or "codigo".
std::string_view document_kind_text(DocumentKind tipo);

}  // namespace zub
