/*
 * Finds the note proposals in assistant text, rewrites stored messages as history entries and
 * builds the notebook context of a chat request. One scanner finds the blocks for both the history
 * markers and the last proposal id. That id, looked for from the newest message back, goes into
 * the context builder, which lists the notebook, writes the index and then loads a few notes.
 * Candidates are ranked before they are cut: the proposal first, then notes named in the message,
 * then the references. A storage error ends the build, but a note that is not found is skipped.
 */
#include "chat/anotacoes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/notebook.hpp"
#include "storage/store.hpp"

namespace zub::chat {
namespace {

constexpr std::string_view kClosing = "\n`````";
constexpr std::size_t kMaxPathFolders = 50;

// Reads "key: value" lines up to the first line that starts with "---". The first colon splits, so
// "titulo: A: B" gives "A: B". Lines without a colon are ignored, and when a key is repeated its
// last value wins.
std::map<std::string, std::string> header_entries(std::string_view inner) {
    auto separator = inner.find("\n---");
    std::string_view header = separator == std::string_view::npos ? inner : inner.substr(0, separator);
    std::map<std::string, std::string> entries;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        auto end = header.find('\n', pos);
        if (end == std::string_view::npos) end = header.size();
        auto line = header.substr(pos, end - pos);
        if (line.ends_with('\r') && end < header.size()) line.remove_suffix(1);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            entries[std::string(trim_white_space(line.substr(0, colon)))] =
                std::string(trim_white_space(line.substr(colon + 1)));
        if (end == header.size()) break;
        pos = end + 1;
    }
    return entries;
}

// à-ä, ç, è-ë, ì-ï, ò-ö, ù-ü folded; ñ and everything else kept.
std::string fold_keeping_enye(std::string_view text) {
    static const std::pair<std::string_view, char> kFolds[] = {
        {"à", 'a'}, {"á", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"ä", 'a'}, {"ç", 'c'}, {"è", 'e'}, {"é", 'e'},
        {"ê", 'e'}, {"ë", 'e'}, {"ì", 'i'}, {"í", 'i'}, {"î", 'i'}, {"ï", 'i'}, {"ò", 'o'}, {"ó", 'o'},
        {"ô", 'o'}, {"õ", 'o'}, {"ö", 'o'}, {"ù", 'u'}, {"ú", 'u'}, {"û", 'u'}, {"ü", 'u'},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool folded = false;
        // Every letter in the table is two bytes in UTF-8 and starts with 0xC3, so other bytes
        // skip the search. ñ has the same first byte but no row, so its two bytes are copied one
        // after the other.
        if (static_cast<unsigned char>(text[i]) == 0xC3) {
            for (const auto& [from, to] : kFolds) {
                if (text.substr(i, from.size()) == from) {
                    out += to;
                    i += from.size();
                    folded = true;
                    break;
                }
            }
        }
        if (!folded) out += text[i++];
    }
    return out;
}

}  // namespace

std::vector<PropostaDeAnotacao> blocos_de_anotacao(std::string_view text) {
    std::vector<PropostaDeAnotacao> out;
    std::size_t pos = 0;
    for (;;) {
        auto open = text.find(kAberturaDaProposta, pos);
        if (open == std::string_view::npos) return out;
        auto inner_start = open + kAberturaDaProposta.size();
        auto close = text.find(kClosing, inner_start);
        // An opening fence without a closing one ends the scan, so an answer cut off in the middle
        // gives only the complete proposals before it.
        if (close == std::string_view::npos) return out;
        auto entries = header_entries(text.substr(inner_start, close - inner_start));
        PropostaDeAnotacao p;
        p.start = open;
        // The end lies after the closing fence, so the next search starts outside this block and
        // ranges never overlap. The history entry relies on that when it copies the text between
        // them.
        p.end = close + kClosing.size();
        if (auto it = entries.find("acao"); it != entries.end()) p.acao = it->second;
        if (auto it = entries.find("titulo"); it != entries.end()) p.titulo = it->second;
        // An empty id is treated as absent, so users of a proposal need only test whether there is
        // one.
        if (auto it = entries.find("id"); it != entries.end() && !it->second.empty()) p.id = it->second;
        pos = p.end;
        out.push_back(std::move(p));
    }
}

std::optional<nlohmann::json> historico_com_propostas(const ChatMessage& message) {
    std::string content;
    std::size_t pos = 0;
    for (const auto& p : blocos_de_anotacao(message.text)) {
        // Copies the text between the previous block and this one; the block itself is replaced by
        // its marker.
        content.append(message.text, pos, p.start - pos);
        content += fmt::format("[propôs {} a anotação «{}»{}]", p.acao, p.titulo, p.id ? ", id " + *p.id : "");
        pos = p.end;
    }
    content.append(message.text, pos);
    for (const auto& image : message.images) {
        if (!content.empty()) content += '\n';
        content += "[imagem anexada: " + image.name + "]";
    }
    for (const auto& file : message.files) {
        if (!content.empty()) content += '\n';
        content += "[arquivo anexado: " + file.name + "]";
    }
    // The limit applies to the finished content, markers and attachment lines included.
    content = take_chars(content, kMaxHistoryChars);
    if (is_blank(content)) return std::nullopt;
    return nlohmann::json{{"role", message.role}, {"content", std::move(content)}};
}

std::string normalizar_para_comparar(std::string_view text) {
    // The order matters: the fold table holds only composed lower-case letters. "É", or an "e"
    // followed by a combining accent, becomes plain "e" only after lower-casing and composing.
    // Text that cannot be lower-cased goes on as it is.
    return fold_keeping_enye(to_nfc(to_lower_unicode(text).value_or(std::string(text))));
}

std::string caminho_da_pasta(const std::map<std::string, PastaDoCaderno, std::less<>>& folders,
                             const std::optional<std::string>& folder_id) {
    std::vector<std::string_view> names;
    std::optional<std::string> id = folder_id;
    // The bound also ends a cycle: two folders that name each other as parent would otherwise keep
    // this loop running forever. The collected names are views into the map, which must stay
    // unchanged until the path is joined.
    while (names.size() < kMaxPathFolders && id && !folders.empty()) {
        auto it = folders.find(*id);
        if (it == folders.end()) break;
        names.push_back(it->second.name);
        id = it->second.parent_id;
    }
    std::string out;
    // Names were gathered from the inside out, so "B", "A" is read backwards to give "A / B".
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += " / ";
        out += *it;
    }
    return out;
}

std::optional<std::string> id_da_ultima_proposta(std::string_view text) {
    std::optional<std::string> last;
    // Each later id replaces the earlier one. A later proposal without an id leaves the one
    // already found in place.
    for (auto& p : blocos_de_anotacao(text))
        if (p.id) last = std::move(p.id);
    return last;
}

StorageResult<nlohmann::json> contexto_das_anotacoes(Store& store, std::string_view message,
                                                     const std::vector<ChatMessage>& earlier,
                                                     const std::vector<std::string>& references) {
    std::optional<std::string> proposta;
    // An assistant message whose proposals carry no id does not end the search; it goes on to
    // older messages until one gives an id.
    for (auto it = earlier.rbegin(); it != earlier.rend() && !proposta; ++it)
        if (it->role == "assistant") proposta = id_da_ultima_proposta(it->text);
    return contexto_com_proposta(store, message, proposta, references);
}

StorageResult<nlohmann::json> contexto_com_proposta(Store& store, std::string_view message,
                                                    const std::optional<std::string>& proposta,
                                                    const std::vector<std::string>& references) {
    auto listing = ZUB_TRY(notebook_listing(store));
    std::map<std::string, PastaDoCaderno, std::less<>> folders;
    // With names and parents held here, the paths of folders and notes are worked out without
    // reading the store again.
    for (const auto& f : listing.folders) folders.emplace(f.id, PastaDoCaderno{f.name, f.parent_id});

    std::string index;
    std::vector<std::string> paths;
    for (const auto& f : listing.folders) paths.push_back(caminho_da_pasta(folders, f.id));
    // Within the depth limit a parent's path is the beginning of its children's paths, so sorting
    // puts it before them.
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) {
        index += "Pastas: nenhuma.\n";
    } else {
        std::string joined;
        for (const auto& p : paths) {
            if (!joined.empty()) joined += "; ";
            joined += p;
        }
        index += "Pastas: " + joined + ".\n";
    }
    // The notes most recently changed first, the listing's order among equal times: positions
    // sorted, the entries stay where they are.
    const auto& notes = listing.notes;
    auto newer = [&](std::size_t a, std::size_t b) {
        if (notes[a].updated_at_ms != notes[b].updated_at_ms) return notes[a].updated_at_ms > notes[b].updated_at_ms;
        // The tie on position makes this a strict total order. That gives a fixed result, since
        // neither partial_sort nor sort keeps the order of equal elements by itself.
        return a < b;
    };
    std::vector<std::size_t> order(notes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t indexed = std::min(notes.size(), kMaxIndexedNotes);
    // Only the part that will be printed is put in order: with 1,000 notes the first 150 positions
    // are sorted and the rest stay unordered.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(indexed), order.end(), newer);
    if (notes.empty()) {
        index += "Anotações: nenhuma ainda.";
    } else {
        index += "Anotações (id · título · pasta):\n";
        for (std::size_t k = 0; k < indexed; ++k) {
            const auto& note = notes[order[k]];
            auto path = caminho_da_pasta(folders, note.folder_id);
            index += fmt::format("- {} · «{}» · {}\n", note.id, note.title.empty() ? "sem título" : note.title,
                                 path.empty() ? "raiz" : path);
        }
    }

    std::vector<std::string> candidates;
    if (proposta) candidates.push_back(*proposta);
    // Notes named by their title in the message, most recently changed first. An ASCII title's
    // comparable form is its lower case (nothing to compose or fold).
    const auto wanted = normalizar_para_comparar(message);
    std::vector<std::size_t> named;
    std::string lowered;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto title = trim_white_space(notes[i].title);
        const bool ascii =
            std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            // For ASCII, bytes and characters are the same number. A very short title such as "on"
            // would be found inside unrelated words, so titles under four characters are not
            // searched for.
            if (title.size() < 4) continue;
            lowered.assign(title);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (wanted.find(lowered) != std::string::npos) named.push_back(i);
            continue;
        }
        auto comparable = normalizar_para_comparar(title);
        // Length is counted in characters, not bytes, after folding: "Ação" becomes "acao", has
        // four characters and is searched for.
        if (count_chars(comparable) >= 4 && wanted.find(comparable) != std::string::npos) named.push_back(i);
    }
    std::sort(named.begin(), named.end(), newer);
    for (auto i : named) candidates.push_back(notes[i].id);
    candidates.insert(candidates.end(), references.begin(), references.end());
    std::vector<std::string> ids;
    // The first occurrence is kept, so an id that is both the proposal and a reference holds its
    // higher rank. It is moved only after the comparison.
    for (auto& c : candidates)
        if (std::find(ids.begin(), ids.end(), c) == ids.end()) ids.push_back(std::move(c));
    // The cut comes before the notes are read, so at most three are loaded.
    if (ids.size() > kMaxContextNotes) ids.resize(kMaxContextNotes);

    auto entries = nlohmann::json::array();
    for (const auto& id : ids) {
        auto note = notebook_note(store, id);
        // An id taken from earlier text or from a reference may name a note that does not exist,
        // which must not fail the whole request. Other storage errors are passed on.
        if (!note && note.error() == StorageError::not_found) continue;
        if (!note) return std::unexpected(note.error());
        entries.push_back({{"id", note->id},
                           {"title", note->title},
                           {"path", caminho_da_pasta(folders, note->folder_id)},
                           {"body", take_chars(note->body, kMaxContextNoteChars)}});
    }
    return nlohmann::json{{"index", std::move(index)}, {"notes", std::move(entries)}};
}

}  // namespace zub::chat
