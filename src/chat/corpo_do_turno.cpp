/*
 * Checks what the user attached, picks which file texts and search sources fit, and writes the
 * request's JSON. The two validators answer either a complete list or the code of the first bad
 * item, so a caller has no half-checked list to handle. The selectors return JSON arrays, which
 * the body writer places between the images' Base64 texts in a fixed key order. That writer does
 * not copy the images: its parts point into strings held elsewhere, which must outlive them.
 */
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "chat/attachments.hpp"
#include "chat/turno.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/json/strict.hpp"
#include "lib/large_buffer.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

// The chat turn's pure parts: the scopes, the title, the attachments' checks and the request's
// body. Compiled apart from the turn's steps and coroutine.
namespace zub::chat {

// Keeps the given order and any repeats. An empty result matters to `preparar_turno`: it then
// skips the search and the body has no "search" key.
std::vector<std::string> escopos_de_busca(const std::vector<std::string>& scopes) {
    std::vector<std::string> out;
    for (const auto& s : scopes)
        if (s == "transcript" || s == "notes" || s == "shared" || s == "notebook") out.push_back(s);
    return out;
}

// Only the first line counts, measured in characters rather than bytes so that an accented letter
// is never split.
std::string titulo_da_conversa(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = trim_white_space(line);
    if (count_chars(trimmed) <= kTitleChars) return std::string(trimmed);
    auto cut = take_chars(trimmed, kTitleChars);
    // The cut may fall just after a space, so it is trimmed again before the "…"; the result is at
    // most `kTitleChars` + 1 characters.
    return std::string(trim_white_space(cut)) + "…";
}

// The answer has one entry per image, in the order given; `preparar_turno` pairs the two lists by
// index.
std::expected<std::vector<NewChatImage>, std::string> validar_imagens(const std::vector<ImagemNova>& images) {
    if (images.size() > kMaxImages) return std::unexpected("chat_too_many_images");
    // Each image is decoded and checked on its own: large ones at once, each on a thread of its own
    // (six 8 MiB images take ~40 ms one after another). The first bad one in the list answers.
    std::vector<std::optional<std::expected<NewChatImage, std::string_view>>> checked(images.size());
    std::size_t total = 0;
    for (const auto& image : images) total += image.data.size();
    {
        // The threads join when this block ends, so every slot of `checked` is written before the
        // loop below reads it.
        std::vector<std::jthread> others;
        if (images.size() > 1 && total >= kLargeBufferBytes) {
            // Starts at 1 because this thread keeps image 0 for itself.
            for (std::size_t i = 1; i < images.size(); ++i) {
                try {
                    // Each thread writes only its own slot and the vector never changes size here,
                    // so no lock is needed.
                    others.emplace_back([&images, &checked, i] { checked[i] = imagem_do_chat(images[i]); });
                } catch (const std::system_error&) {
                    break;  // no thread to be had: this one does the rest
                }
            }
        }
        // The threads started cover images 1 to `others.size()` without gaps, and this thread does
        // the rest. With 4 images and a failure to start the third thread, two threads do 1 and 2,
        // and this one does 0 and 3.
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (i == 0 || i > others.size()) checked[i] = imagem_do_chat(images[i]);
        }
    }
    std::vector<NewChatImage> out;
    out.reserve(images.size());
    for (auto& one : checked) {
        // The first `*` opens the optional, which is filled for each index by now; the `!` then
        // asks whether the check failed.
        if (!*one) return std::unexpected(std::string(one->error()));
        out.push_back(std::move(**one));
    }
    return out;
}

std::expected<std::vector<NewChatDocument>, std::string> validar_documentos(
    const std::vector<DocumentoNovo>& documents) {
    if (documents.size() > kMaxDocuments) return std::unexpected("chat_too_many_files");
    std::vector<NewChatDocument> out;
    for (const auto& document : documents) {
        auto checked = documento_do_chat(document);
        if (!checked) return std::unexpected(std::string(checked.error()));
        out.push_back(std::move(*checked));
    }
    return out;
}

// The new documents come before the earlier files, so they have first claim on both limits. The
// candidates only point into the two arguments; texts are copied when an entry is taken.
nlohmann::json arquivos_para_a_ia(const std::vector<NewChatDocument>& documents,
                                  const std::vector<ChatFileText>& earlier) {
    struct Candidate {
        const std::string* name;
        const std::string* mime;
        const std::string* text;
    };
    std::vector<Candidate> candidates;
    for (const auto& d : documents) candidates.push_back({&d.name, &d.mime, &d.text});
    for (const auto& f : earlier) candidates.push_back({&f.name, &f.mime, &f.text});
    auto out = nlohmann::json::array();
    std::vector<Candidate> taken;
    std::size_t total = 0;
    for (const auto& c : candidates) {
        if (taken.size() >= kMaxFileEntries) break;
        // The type is not compared: the same name and text under another mime still counts as a
        // repeat.
        const bool repeated = std::any_of(taken.begin(), taken.end(),
                                          [&](const Candidate& t) { return *t.name == *c.name && *t.text == *c.text; });
        if (repeated) continue;
        const auto chars = count_chars(*c.text);
        // Skips this file but goes on, as a shorter one may still fit. With 10 characters left, a
        // file of 12 is passed over and a later one of 10 is taken.
        if (total + chars > kMaxFileChars) continue;
        total += chars;
        taken.push_back(c);
        out.push_back({{"name", *c.name}, {"mime", *c.mime}, {"text", *c.text}});
    }
    return out;
}

nlohmann::json fontes_para_a_ia(const std::vector<FonteDaBusca>& hits,
                                const std::vector<std::uint64_t>& image_numbers) {
    auto out = nlohmann::json::array();
    for (const auto& hit : hits) {
        const bool with_image =
            std::find(image_numbers.begin(), image_numbers.end(), hit.source.n) != image_numbers.end();
        // The file name in the label must match the one `preparar_turno` gives the board's image,
        // or the text would point at a file that is not there.
        auto label =
            with_image ? fmt::format("{} · o desenho está na imagem anexada lousa-{}.png", hit.cabecalho, hit.source.n)
                       : hit.cabecalho;
        out.push_back({{"n", hit.source.n}, {"label", std::move(label)}, {"text", hit.trecho}});
    }
    return out;
}

// With one image and nothing else in "files", the parts are three: the JSON up to the opening
// quote of "content", the Base64 text, and the rest from the closing quote on.
void escrever_corpo_do_turno(CorpoEmPartes& out, std::string_view message, const nlohmann::json& history,
                             const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                             const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                             const nlohmann::json& notebook) {
    // The JSON around the images is written into texts of its own; each image's Base64 text is a
    // part as it stands, between them.
    std::string* text = &out.texts.emplace_back();
    // Ends the current text and starts a new one. The parts point into the texts, so a closed text
    // must not change and `out.texts` must not move its strings as it grows.
    auto close_text = [&] {
        if (!text->empty()) out.parts.push_back(*text);
        text = &out.texts.emplace_back();
    };
    *text += "{\"files\":[";
    // Shared by images, documents and boards, so the commas come out right whichever of the three
    // groups are empty.
    bool first = true;
    auto image_entry = [&](const ImagemParaAIa& image) {
        if (!first) *text += ',';
        first = false;
        *text += "{\"content\":\"";
        close_text();
        // Goes in without escaping, since the Base64 alphabet has no character that JSON strings
        // must escape.
        if (!image.base64.empty()) out.parts.push_back(image.base64);
        *text += "\",\"mime\":";
        json::append_string(*text, image.mime);
        *text += ",\"name\":";
        json::append_string(*text, image.name);
        *text += '}';
    };
    for (const auto& image : images) image_entry(image);
    // The documents' array without its brackets.
    const std::string documents_text = json::compact(documents);
    // An empty array is the two bytes "[]" and adds nothing, not even a comma.
    if (documents_text.size() > 2) {
        if (!first) *text += ',';
        first = false;
        text->append(std::string_view(documents_text).substr(1, documents_text.size() - 2));
    }
    for (const auto& image : boards) image_entry(image);
    *text += "],\"history\":";
    *text += json::compact(history);
    *text += ",\"message\":";
    json::append_string(*text, message);
    *text += ",\"notebook\":";
    *text += json::compact(notebook);
    // An empty array of sources still writes the key, which tells a search that found nothing from
    // no search at all.
    if (sources) {
        *text += ",\"search\":{\"sources\":";
        *text += json::compact(*sources);
        *text += '}';
    }
    *text += '}';
    // Without this last call, everything after the final image would be missing from the parts.
    close_text();
}

std::string corpo_do_turno(std::string_view message, const nlohmann::json& history,
                           const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                           const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                           const nlohmann::json& notebook) {
    CorpoEmPartes body;
    escrever_corpo_do_turno(body, message, history, images, documents, boards, sources, notebook);
    std::size_t size = 0;
    for (const auto& part : body.parts) size += part.size();
    std::string out;
    // Reserving the exact size keeps the buffer in place while the parts are appended, so the huge
    // page request covers the memory really used.
    out.reserve(size);
    prefer_huge_pages(out.data(), size);
    for (const auto& part : body.parts) out += part;
    return out;
}

}  // namespace zub::chat
