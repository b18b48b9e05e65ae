#pragma once
// ChatSource: a numbered source shown under an assistant answer, and the JSON text of a message's
// source list as the chat storage keeps it in `chat_messages.sources`. The attachments of a new
// message (NewChatImage, NewChatDocument) as the chat storage receives them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

struct ChatSource {
    std::uint64_t n = 0;  ///< 1-based number of the source within its chat turn
    std::string kind;     ///< "transcript", "notes", "shared", "notebook", "lousa_*"
    std::string refId;    ///< meeting id, or note id for the notebook kinds
    std::string title;
    std::int64_t atMs = 0;
    std::optional<std::int64_t> offsetMs;  ///< transcript sources only

    bool operator==(const ChatSource&) const = default;
    /// Strict reader: unknown keys ignored; a missing key or a wrong type fails.
    static std::expected<ChatSource, std::string> from_json(const nlohmann::json& value);
};

/// {"n", "kind", "refId", "title", "atMs", "offsetMs" (left out when absent)}.
nlohmann::ordered_json to_json(const ChatSource& source);

/// The stored text of a source list: one compact JSON array of the sources' JSON form.
std::string chat_sources_to_json(const std::vector<ChatSource>& sources);

/// Reads a stored source list: one JSON array of ChatSource objects, white space (space, tab,
/// line feed, carriage return) allowed around it; a failure for anything else.
std::expected<std::vector<ChatSource>, std::string> chat_sources_from_json(std::string_view text);

/// An image attached to a new chat message, already decoded and checked (the chat turn makes it
/// from the interface's ImagemNova).
struct NewChatImage {
    std::string name;
    std::string mime;
    std::vector<std::uint8_t> bytes;
};

/// A document attached to a new chat message, its text already extracted, checked and cut (the
/// chat turn makes it from the interface's DocumentoNovo).
struct NewChatDocument {
    std::string name;
    std::string kind;  ///< "word", "excel", "powerpoint", "pdf", "texto" or "codigo"
    std::string mime;
    std::int64_t size = 0;
    std::string text;
    bool cut = false;  ///< the text was cut to the chat's limit
};

}  // namespace zub
