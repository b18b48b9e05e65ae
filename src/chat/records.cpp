/*
 * Builds the JSON of the chat events and converts attachments to and from JSON. The event payloads
 * share one helper that makes an object of two strings. The attachment readers take every field
 * through a `RecordReader` and let its `finish` answer either the record or an error text.
 */
#include "chat/records.hpp"

#include <string>

#include "lib/json/record_reader.hpp"

namespace zub {
namespace {

// The ordered type keeps the keys as inserted; plain `nlohmann::json` would sort them and put
// "code" before "meetingId". The values are copied, so the payload may outlive the arguments.
nlohmann::ordered_json pair(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[std::string(k1)] = std::string(v1);
    out[std::string(k2)] = std::string(v2);
    return out;
}

}  // namespace

nlohmann::ordered_json ask_phase_payload(std::string_view meeting_id, std::string_view phase) {
    return pair("meetingId", meeting_id, "phase", phase);
}
nlohmann::ordered_json ask_delta_payload(std::string_view meeting_id, std::string_view text) {
    return pair("meetingId", meeting_id, "text", text);
}
nlohmann::ordered_json ask_failed_payload(std::string_view meeting_id, std::string_view code) {
    return pair("meetingId", meeting_id, "code", code);
}
nlohmann::ordered_json chat_phase_payload(std::string_view chat_id, std::string_view phase) {
    return pair("chatId", chat_id, "phase", phase);
}
nlohmann::ordered_json chat_delta_payload(std::string_view chat_id, std::string_view text) {
    return pair("chatId", chat_id, "text", text);
}
nlohmann::ordered_json chat_failed_payload(std::string_view chat_id, std::string_view code) {
    return pair("chatId", chat_id, "code", code);
}

std::string_view document_kind_text(DocumentKind tipo) {
    // Has no default, so a compiler that checks enum switches can point out a new kind left out
    // here.
    switch (tipo) {
        case DocumentKind::word:
            return "word";
        case DocumentKind::excel:
            return "excel";
        case DocumentKind::powerpoint:
            return "powerpoint";
        case DocumentKind::pdf:
            return "pdf";
        case DocumentKind::texto:
            return "texto";
        case DocumentKind::codigo:
            return "codigo";
    }
    // Reached only by a value outside the enumerators.
    return "texto";
}

// Reads the shape only; the Base64 in "data" is decoded later, by `validar_imagens`.
std::expected<ImagemNova, std::string> ImagemNova::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "ImagemNova");
    ImagemNova image{.name = f.required<std::string>("name"),
                     .mime = f.required<std::string>("mime"),
                     .data = f.required<std::string>("data")};
    return f.finish(std::move(image));
}

// "kind" stays a free string here and is not matched against `DocumentKind`; nor is "size"
// compared with the text.
std::expected<DocumentoNovo, std::string> DocumentoNovo::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "DocumentoNovo");
    DocumentoNovo document{.name = f.required<std::string>("name"),
                           .kind = f.required<std::string>("kind"),
                           .mime = f.required<std::string>("mime"),
                           .size = f.required<std::int64_t>("size"),
                           .text = f.required<std::string>("text"),
                           .cut = f.flag("cut", false)};
    return f.finish(std::move(document));
}

// Writes the same keys that `from_json` reads, so a document can make the round trip; change the
// two together.
nlohmann::ordered_json to_json(const DocumentoNovo& document) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = document.name;
    out["kind"] = document.kind;
    out["mime"] = document.mime;
    out["size"] = document.size;
    out["text"] = document.text;
    out["cut"] = document.cut;
    return out;
}

}  // namespace zub
