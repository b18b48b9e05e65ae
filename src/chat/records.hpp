#pragma once
// Payloads of the chat and meeting-question events, the kind of an attached document, and the
// attachments of a chat message as the interface hands them over (ImagemNova, DocumentoNovo).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub {

inline constexpr std::string_view kAskPhase = "ask:phase";
inline constexpr std::string_view kAskDelta = "ask:delta";
inline constexpr std::string_view kAskDone = "ask:done";
inline constexpr std::string_view kAskFailed = "ask:failed";
inline constexpr std::string_view kChatPhase = "chat:phase";
inline constexpr std::string_view kChatDelta = "chat:delta";
inline constexpr std::string_view kChatFailed = "chat:failed";
/// "chat:done" carries the stored answer (`to_json(ChatMessage)`).
inline constexpr std::string_view kChatDone = "chat:done";

/// "ask:phase": {meetingId, phase}.
nlohmann::ordered_json ask_phase_payload(std::string_view meeting_id, std::string_view phase);
/// "ask:delta": {meetingId, text}. ("ask:done" carries the stored MeetingMessage.)
nlohmann::ordered_json ask_delta_payload(std::string_view meeting_id, std::string_view text);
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

/// An image attached to a chat message, as the interface sends it: {"name", "mime", "data"
/// (base64)}, all required strings; unknown keys ignored.
struct ImagemNova {
    std::string name;
    std::string mime;
    std::string data;
    static std::expected<ImagemNova, std::string> from_json(const nlohmann::json& value);
};

/// A document attached to a chat message: the answer of `chat_read_file` and what the interface
/// sends back with the chat turn. "cut" may be left out (false); the other keys are required.
struct DocumentoNovo {
    std::string name;
    std::string kind;
    std::string mime;
    std::int64_t size = 0;
    std::string text;
    bool cut = false;
    bool operator==(const DocumentoNovo&) const = default;
    static std::expected<DocumentoNovo, std::string> from_json(const nlohmann::json& value);
};

/// {"name", "kind", "mime", "size", "text", "cut"}.
nlohmann::ordered_json to_json(const DocumentoNovo& document);

}  // namespace zub
