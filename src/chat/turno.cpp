#include "chat/turno.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "agents/ai_client.hpp"
#include "agents/answer_relay.hpp"
#include "chat/anotacoes.hpp"
#include "chat/attachments.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/base64.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/json/strict.hpp"
#include "lib/large_buffer.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/store.hpp"

namespace zub::chat {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::chat";

// What the request's body points into: the turn's images (their Base64 texts go out as they
// came), the board images' texts and the texts written around them.
struct CorpoDoTurno {
    std::vector<ImagemNova> images;
    std::vector<std::string> boards;
    CorpoEmPartes corpo;
};

// What the local steps hand to the request: the body (JSON text in parts), the answer's sources.
struct Prepared {
    http::BodyParts body;
    std::vector<ChatSource> sources;
};

std::unexpected<AiError> refused(std::string code) {
    return std::unexpected(AiError::refused(std::move(code)));
}
std::unexpected<AiError> storage(StorageError e) {
    return std::unexpected(AiError::storage(e));
}

// Steps 1 to 13: everything before the request leaves. Blocking.
std::expected<Prepared, AiError> prepare(App& app, const std::string& chat_id, const std::string& text,
                                         std::vector<ImagemNova>& images, const std::vector<DocumentoNovo>& documents,
                                         const std::vector<std::string>& scopes_given) {
    auto scopes = escopos_de_busca(scopes_given);
    const std::string trimmed(trim_white_space(text));
    auto checked_images = validar_imagens(images);
    if (!checked_images) return refused(checked_images.error());
    auto checked_documents = validar_documentos(documents);
    if (!checked_documents) return refused(checked_documents.error());
    if (trimmed.empty() && checked_images->empty() && checked_documents->empty()) return refused("chat_empty");

    auto store = app.state<Store>();
    if (!store) return storage(StorageError::query);
    // Of the conversation before, the turn reads what it uses: the last messages for the history,
    // the latest user text the search goes back to, the latest proposal the notebook context
    // points at.
    std::optional<std::string> earlier_text;
    std::optional<std::string> proposta;
    std::vector<ChatTextScan> scans;
    if (!scopes.empty()) {
        scans.push_back({"user", "", [&](std::string_view text) {
                             if (is_blank(text)) return false;
                             earlier_text = std::string(text);
                             return true;
                         }});
    }
    scans.push_back({"assistant", kAberturaDaProposta, [&](std::string_view text) {
                         proposta = id_da_ultima_proposta(text);
                         return proposta.has_value();
                     }});
    auto earlier = last_chat_messages(*store, chat_id, kHistoryMessages, scans);
    if (!earlier) return storage(earlier.error());
    auto earlier_files = chat_file_texts(*store, chat_id);
    if (!earlier_files) return storage(earlier_files.error());

    auto stored = append_chat_message(*store, chat_id, "user", trimmed, *checked_images, *checked_documents, {});
    if (!stored) return storage(stored.error());
    if (!trimmed.empty()) {
        auto title = chat_title(*store, chat_id);
        if (!title) return storage(title.error());
        if (title->empty()) {
            if (auto r = rename_chat(*store, chat_id, titulo_da_conversa(trimmed)); !r) return storage(r.error());
        }
    }

    Prepared out;
    const std::string_view message = !trimmed.empty()          ? std::string_view(trimmed)
                                     : checked_images->empty() ? std::string_view("(arquivo anexado, sem texto)")
                                                               : std::string_view("(imagem anexada, sem texto)");
    auto history = nlohmann::json::array();
    for (const auto& m : *earlier)
        if (auto entry = historico_com_propostas(m)) history.push_back(std::move(*entry));

    // A checked image's text is canonical Base64 (the strict decoding accepts one text per byte
    // string), so it is the very text encoding its bytes would give: it is sent as it came, from
    // where it is (the body keeps the images).
    auto owner = std::make_shared<CorpoDoTurno>();
    owner->images = std::move(images);
    std::vector<ImagemParaAIa> attached;
    for (std::size_t i = 0; i < checked_images->size(); ++i)
        attached.push_back(
            {(*checked_images)[i].name, (*checked_images)[i].mime, trim_white_space(owner->images[i].data)});
    const auto documents_sent = arquivos_para_a_ia(*checked_documents, *earlier_files);

    std::vector<std::string>& board_texts = owner->boards;
    std::vector<ImagemParaAIa> boards;
    std::vector<std::string> board_names;
    std::optional<nlohmann::json> sources;
    if (!scopes.empty()) {
        emit_event(app, kChatPhase, chat_phase_payload(chat_id, "searching"));
        auto hits = buscar_para_o_chat(
            *store, trimmed, earlier_text ? std::optional<std::string_view>(*earlier_text) : std::nullopt, scopes);
        if (!hits) return storage(hits.error());
        const std::size_t budget = std::min(kMaxBoardImages, kMaxImages - checked_images->size());
        std::vector<std::uint64_t> image_numbers;
        for (const auto& hit : *hits)
            if (image_numbers.size() < budget && hit.imagem) image_numbers.push_back(hit.source.n);
        for (const auto& hit : *hits) {
            if (std::find(image_numbers.begin(), image_numbers.end(), hit.source.n) == image_numbers.end()) continue;
            board_names.push_back(fmt::format("lousa-{}.png", hit.source.n));
            board_texts.push_back(base64::encode(std::span<const std::uint8_t>(*hit.imagem)));
        }
        for (std::size_t i = 0; i < board_texts.size(); ++i)
            boards.push_back({board_names[i], "image/png", board_texts[i]});
        sources = fontes_para_a_ia(*hits, image_numbers);
        for (const auto& hit : *hits) out.sources.push_back(hit.source);
    }

    std::vector<std::string> references;
    for (const auto& s : out.sources)
        if (s.kind == "notebook" || s.kind == "lousa_notebook") references.push_back(s.refId);
    auto notebook = contexto_com_proposta(*store, trimmed, proposta, references);
    if (!notebook) return storage(notebook.error());
    escrever_corpo_do_turno(owner->corpo, message, history, attached, documents_sent, boards, sources, *notebook);
    out.body.parts = owner->corpo.parts;
    out.body.keep = std::move(owner);
    return out;
}

std::expected<ChatMessage, AiError> store_answer(App& app, const std::string& chat_id, const std::string& answer,
                                                 const std::vector<ChatSource>& sources) {
    auto store = app.state<Store>();
    if (!store) return storage(StorageError::query);
    auto stored = append_chat_message(*store, chat_id, "assistant", answer, {}, {}, sources);
    if (!stored) return storage(stored.error());
    return *stored;
}

}  // namespace

std::vector<std::string> escopos_de_busca(const std::vector<std::string>& scopes) {
    std::vector<std::string> out;
    for (const auto& s : scopes)
        if (s == "transcript" || s == "notes" || s == "shared" || s == "notebook") out.push_back(s);
    return out;
}

std::string titulo_da_conversa(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = trim_white_space(line);
    if (count_chars(trimmed) <= kTitleChars) return std::string(trimmed);
    auto cut = take_chars(trimmed, kTitleChars);
    return std::string(trim_white_space(cut)) + "…";
}

std::expected<std::vector<NewChatImage>, std::string> validar_imagens(const std::vector<ImagemNova>& images) {
    if (images.size() > kMaxImages) return std::unexpected("chat_too_many_images");
    // Each image is decoded and checked on its own: large ones at once, each on a thread of its own
    // (six 8 MiB images take ~40 ms one after another). The first bad one in the list answers.
    std::vector<std::optional<std::expected<NewChatImage, std::string_view>>> checked(images.size());
    std::size_t total = 0;
    for (const auto& image : images) total += image.data.size();
    {
        std::vector<std::jthread> others;
        if (images.size() > 1 && total >= kLargeBufferBytes) {
            for (std::size_t i = 1; i < images.size(); ++i) {
                try {
                    others.emplace_back([&images, &checked, i] { checked[i] = imagem_do_chat(images[i]); });
                } catch (const std::system_error&) {
                    break;  // no thread to be had: this one does the rest
                }
            }
        }
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (i == 0 || i > others.size()) checked[i] = imagem_do_chat(images[i]);
        }
    }
    std::vector<NewChatImage> out;
    out.reserve(images.size());
    for (auto& one : checked) {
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

nlohmann::json imagens_para_a_ia(const std::vector<NewChatImage>& images) {
    auto out = nlohmann::json::array();
    for (const auto& image : images)
        out.push_back({{"name", image.name}, {"mime", image.mime}, {"content", base64::encode(image.bytes)}});
    return out;
}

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
        const bool repeated = std::any_of(taken.begin(), taken.end(),
                                          [&](const Candidate& t) { return *t.name == *c.name && *t.text == *c.text; });
        if (repeated) continue;
        const auto chars = count_chars(*c.text);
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
        auto label =
            with_image ? fmt::format("{} · o desenho está na imagem anexada lousa-{}.png", hit.cabecalho, hit.source.n)
                       : hit.cabecalho;
        out.push_back({{"n", hit.source.n}, {"label", std::move(label)}, {"text", hit.trecho}});
    }
    return out;
}

void escrever_corpo_do_turno(CorpoEmPartes& out, std::string_view message, const nlohmann::json& history,
                             const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                             const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                             const nlohmann::json& notebook) {
    // The JSON around the images is written into texts of its own; each image's Base64 text is a
    // part as it stands, between them.
    std::string* text = &out.texts.emplace_back();
    auto close_text = [&] {
        if (!text->empty()) out.parts.push_back(*text);
        text = &out.texts.emplace_back();
    };
    *text += "{\"files\":[";
    bool first = true;
    auto image_entry = [&](const ImagemParaAIa& image) {
        if (!first) *text += ',';
        first = false;
        *text += "{\"content\":\"";
        close_text();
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
    if (sources) {
        *text += ",\"search\":{\"sources\":";
        *text += json::compact(*sources);
        *text += '}';
    }
    *text += '}';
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
    out.reserve(size);
    prefer_huge_pages(out.data(), size);
    for (const auto& part : body.parts) out += part;
    return out;
}

asio::awaitable<std::expected<ChatMessage, AiError>> turno_do_chat(App& app, std::string chat_id, std::string text,
                                                                   std::vector<ImagemNova> images,
                                                                   std::vector<DocumentoNovo> documents,
                                                                   std::vector<std::string> scopes) {
    auto& pool = app.blocking();
    auto prepared = co_await async::on_pool(pool, [&app, &chat_id, &text, &images, &documents, &scopes] {
        return prepare(app, chat_id, text, images, documents, scopes);
    });
    if (!prepared) co_return std::unexpected(prepared.error());
    avisar_chats_mudaram(app);

    auto stream = co_await agents::stream_ai_route_parts(app, std::string(kChatRoute), std::move(prepared->body));
    if (!stream) co_return std::unexpected(stream.error());
    auto relayed = co_await agents::relay_answer(
        *stream,
        {.on_phase = [&](const std::string& phase) { emit_event(app, kChatPhase, chat_phase_payload(chat_id, phase)); },
         .on_delta = [&](const std::string& text) { emit_event(app, kChatDelta, chat_delta_payload(chat_id, text)); },
         .on_error =
             [](const std::string& code) {
                 log::warn(kTarget, "o agente do Chat reportou erro ao responder", {{"code", code}});
             }});
    if (!relayed) co_return std::unexpected(relayed.error());
    const std::string& answer = relayed->text;
    const std::optional<std::string>& error_code = relayed->error_code;
    if (error_code) co_return refused(*error_code);
    if (is_blank(answer)) {
        log::warn(kTarget, "o agente do Chat terminou sem responder nada",
                  {{"bytes", std::to_string(stream->bytes)},
                   {"deltas", std::to_string(stream->deltas())},
                   {"done", std::to_string(stream->done())}});
        const bool nothing_decoded = stream->bytes > 0 && stream->reconhecidos() == 0;
        co_return refused(nothing_decoded ? "ai_bad_stream" : "ai_empty_answer");
    }
    const auto& sources = prepared->sources;
    auto stored = co_await async::on_pool(
        pool, [&app, &chat_id, &answer, &sources] { return store_answer(app, chat_id, answer, sources); });
    if (!stored) co_return std::unexpected(stored.error());
    emit_event(app, kChatDone, to_json(*stored));
    avisar_chats_mudaram(app);
    co_return *stored;
}

}  // namespace zub::chat
