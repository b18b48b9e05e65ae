// The pure parts of the chat's source search and of the note proposals: terms, cuts, labels,
// proposal blocks, history entries and folder paths.
#include <gtest/gtest.h>

#include "chat/anotacoes.hpp"
#include "chat/busca.hpp"
#include "chat/turno.hpp"

namespace zub::chat {
namespace {

using Terms = std::vector<std::string>;

// Short words are dropped, but a number needs only two digits: "42" stays while "Q3", "ok" and "5"
// go. Case and accents are folded before the stop-word check and the removal of repeats, so both
// spellings of "reunião" vanish and three of "ação" become one term. Terms keep the order of their
// first appearance.
TEST(SearchTerms, length_stop_words_folding_and_order) {
    EXPECT_EQ(termos_da_busca("2024 42 Q3 ok 5"), (Terms{"2024", "42"}));
    EXPECT_EQ(termos_da_busca("Reunião reuniao Ação ação, AÇÃO!"), (Terms{"acao"}));
    EXPECT_EQ(termos_da_busca("o que foi que falamos sobre isso?"), Terms{});
    EXPECT_EQ(termos_da_busca("Orçamento do projeto Alfa orçamento"), (Terms{"orcamento", "projeto", "alfa"}));
    EXPECT_EQ(termos_da_busca("señor"), (Terms{"senor"}));
}

TEST(SearchLabels, dates_offsets_and_cuts) {
    // 3,725 s is one hour, two minutes and five seconds; the hour is written only when there is
    // one. Negative offsets clamp to zero.
    EXPECT_EQ(rotulo_do_tempo(3'725'000), "01:02:05");
    EXPECT_EQ(rotulo_do_tempo(65'000), "01:05");
    EXPECT_EQ(rotulo_do_tempo(-5), "00:00");
    EXPECT_EQ(data_da_reuniao(0), "01/01/1970");
    EXPECT_EQ(data_da_reuniao(1'709'251'199'999), "29/02/2024");
    // Days are rounded down, not towards zero: one millisecond before the epoch belongs to the
    // previous day.
    EXPECT_EQ(data_da_reuniao(-1), "31/12/1969");
    EXPECT_EQ(recortar_trecho(std::string(2400, 'x')), std::string(2400, 'x'));
    // The limit counts characters, not bytes. 2,401 two-byte letters lose one and gain "…", which
    // takes three bytes, hence 2400 * 2 + 3.
    std::string long_text;
    for (int i = 0; i < 2401; ++i) long_text += "é";
    auto cut = recortar_trecho(long_text);
    EXPECT_TRUE(cut.ends_with("é…"));
    EXPECT_EQ(cut.size(), 2400u * 2 + 3);
}

TEST(SearchList, alternates_documents_and_transcripts_within_48000_bytes) {
    auto source = [](std::size_t bytes, std::string kind) {
        FonteDaBusca f;
        f.source.kind = std::move(kind);
        f.trecho = std::string(bytes, 'x');
        return f;
    };
    // Taken in turn, 20,000 + 20,000 bytes leave 8,000. The 9,000-byte note doesn't fit and is
    // skipped, but the list goes on and takes the 5,000-byte transcript. Numbers are given to what
    // was kept, so n has no gaps.
    auto list = alternar_fontes({source(20'000, "notes"), source(9'000, "notes")},
                                {source(20'000, "transcript"), source(5'000, "transcript")});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].source.kind, "notes");
    EXPECT_EQ(list[1].source.kind, "transcript");
    EXPECT_EQ(list[2].trecho.size(), 5'000u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].source.n, i + 1);
    auto one_side = alternar_fontes({}, {source(1, "transcript"), source(1, "transcript")});
    EXPECT_EQ(one_side.size(), 2u);
}

TEST(Proposals, blocks_are_found_anywhere_and_read_from_their_header) {
    const std::string f = "`````zub-anotacao";
    // The block starts after the six bytes of "antes ". A later "acao" replaces an earlier one,
    // the CR is stripped from the title, and an empty id reads as no id. "titulo: B" comes after
    // "---" and belongs to the body. Six backticks at the start of a line also close the block,
    // even with text behind them.
    auto blocks = blocos_de_anotacao("antes " + f +
                                     " acao: criar\ntitulo: A\r\nid:\nacao: editar\n---\ntitulo: B\n`````` depois");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].start, 6u);
    EXPECT_EQ(blocks[0].acao, "editar");
    EXPECT_EQ(blocks[0].titulo, "A");
    EXPECT_EQ(blocks[0].id, std::nullopt);
    // Without a closing fence there is no block.
    EXPECT_TRUE(blocos_de_anotacao(f + "\nacao: x\n").empty());
    // A second opening fence in the middle of a line is no closing fence: the first block runs
    // to the later closing fence.
    auto joined = blocos_de_anotacao(f + "\ntitulo: um\nmais " + f + "\ntitulo: dois\n`````");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].titulo, "dois");  // no "---": the whole inner text is the header
    // A key counts only at the start of its line, so "titulo:" in the middle of one sets nothing.
    auto without_separator = blocos_de_anotacao(f + "\nacao: criar\ntexto com titulo: X\n`````");
    EXPECT_EQ(without_separator[0].titulo, "");
}

// A proposal is reduced to a one-line marker with its title and id, and its body is left out. Each
// image adds a line with its name, which is enough to keep a message that has no text; blank text
// without images gives no entry. The dump shows "content" before "role" because the library sorts
// object keys.
TEST(Proposals, history_entries_carry_markers_and_attachment_lines) {
    ChatMessage m;
    m.role = "assistant";
    m.text = "`````zub-anotacao\nacao: criar\ntitulo: Plano\nid: n1\n---\nx\n`````";
    m.images = {ChatImageInfo{1, "foto.png", "image/png"}};
    EXPECT_EQ(
        historico_com_propostas(m)->dump(),
        R"({"content":"[propôs criar a anotação «Plano», id n1]\n[imagem anexada: foto.png]","role":"assistant"})");
    ChatMessage u;
    u.role = "user";
    u.images = {ChatImageInfo{1, "foto.png", "image/png"}};
    EXPECT_EQ((*historico_com_propostas(u))["content"], "[imagem anexada: foto.png]");
    u.images.clear();
    u.text = "  ";
    EXPECT_FALSE(historico_com_propostas(u).has_value());
}

// Unlike termos_da_busca, which turns "señor" into "senor", this comparison keeps ñ as a letter of
// its own.
TEST(Proposals, comparison_folds_accents_but_not_enye) {
    EXPECT_EQ(normalizar_para_comparar("Ação Ñandu"), "acao ñandu");
}

TEST(FolderPaths, walk_up_at_most_fifty_folders) {
    std::map<std::string, PastaDoCaderno, std::less<>> folders{
        {"a", {"Trabalho", std::nullopt}}, {"b", {"Clientes", "a"}}, {"x", {"X", "y"}}, {"y", {"Y", "x"}}};
    EXPECT_EQ(caminho_da_pasta(folders, "b"), "Trabalho / Clientes");
    EXPECT_EQ(caminho_da_pasta(folders, std::nullopt), "");
    EXPECT_EQ(caminho_da_pasta(folders, "zz"), "");
    // x and y are each other's parent, so only the limit ends the walk: fifty names have 49
    // separators between them.
    auto cycle = caminho_da_pasta(folders, "x");
    EXPECT_EQ(std::count(cycle.begin(), cycle.end(), '/'), 49);
}

TEST(ChatTitles, first_line_cut_at_sixty_characters) {
    EXPECT_EQ(titulo_da_conversa("  Plano de vendas \r\nresto"), "Plano de vendas");
    EXPECT_EQ(titulo_da_conversa(std::string(60, 'a')), std::string(60, 'a'));
    // These are 61 characters. The cut at 60 leaves a space at the end, which is trimmed before
    // "…" is added.
    EXPECT_EQ(titulo_da_conversa(std::string(59, 'a') + " b"), std::string(59, 'a') + "…");
}

// New documents come before earlier ones. "a" and "c" use 199,000 of the 200,000 characters, which
// leaves room for the five of "d". The earlier "a" has the same name and text as the new one and
// isn't listed again.
TEST(ChatFiles, dedup_and_the_character_budget) {
    std::vector<NewChatDocument> docs{{"a", "texto", "m", 1, std::string(150'000, 'a'), false},
                                      {"b", "texto", "m", 1, std::string(60'000, 'b'), false},
                                      {"c", "texto", "m", 1, std::string(49'000, 'c'), false}};
    std::vector<ChatFileText> earlier{{1, "a", "m", std::string(150'000, 'a')}, {2, "d", "m", "curto"}};
    auto files = arquivos_para_a_ia(docs, earlier);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["name"], "a");
    EXPECT_EQ(files[1]["name"], "c");  // b would pass 200,000; c still fits
    EXPECT_EQ(files[2]["name"], "d");
}

// The body as the nlohmann tree it used to be built as, written by the library.
std::string body_as_a_tree(std::string_view message, const nlohmann::json& history,
                           const std::vector<ImagemParaAIa>& images, const nlohmann::json& documents,
                           const std::vector<ImagemParaAIa>& boards, const std::optional<nlohmann::json>& sources,
                           const nlohmann::json& notebook) {
    auto image = [](const ImagemParaAIa& i) {
        return nlohmann::json{
            {"name", std::string(i.name)}, {"mime", std::string(i.mime)}, {"content", std::string(i.base64)}};
    };
    nlohmann::json body = nlohmann::json::object();
    body["message"] = std::string(message);
    body["history"] = history;
    // The order within "files" matters, since arrays keep it: images, then documents, then boards.
    auto files = nlohmann::json::array();
    for (const auto& i : images) files.push_back(image(i));
    for (const auto& d : documents) files.push_back(d);
    for (const auto& i : boards) files.push_back(image(i));
    // No search and a search that found nothing differ: the first leaves the key out, the second
    // writes an empty "sources" array.
    if (sources) body["search"] = {{"sources", *sources}};
    body["files"] = std::move(files);
    body["notebook"] = notebook;
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ChatBody, written_once_it_is_byte_for_byte_the_tree_the_library_writes) {
    using nlohmann::json;
    const json no_notes = {{"index", "Pastas: nenhuma.\nAnotações: nenhuma ainda."}, {"notes", json::array()}};
    const json notes = {
        {"index", "Pastas: A / B.\n- n1 · «Plano» · A"},
        {"notes", json::array({{{"id", "n1"}, {"title", "Plano \"2\""}, {"path", "A"}, {"body", "x\ty"}}})}};
    const json history = json::array({{{"role", "user"}, {"content", "oi\n[imagem anexada: a.png]"}},
                                      {{"role", "assistant"}, {"content", "[propôs criar a anotação «P», id n1]"}}});
    // These texts hold control characters, quotes, a backslash and broken UTF-8, which the
    // hand-written body must escape or replace as the library does. The name is split into two
    // literals because the "a" after \xff would otherwise be read as another hex digit.
    const json documents =
        json::array({{{"name", "a.txt"}, {"mime", "text/plain"}, {"text", "linha\r\n\"\\\x01\x7f é 😀"}},
                     {{"name",
                       "inv\xff"
                       "alido"},
                      {"mime", "text/csv"},
                      {"text", "\xc3(quebrado"}}});
    const json sources =
        json::array({{{"n", 1}, {"label", "Reunião «X» · 01/02/2024 · transcrição 00:05"}, {"text", "a"}},
                     {{"n", 2}, {"label", "Lousa · o desenho está na imagem anexada lousa-2.png"}, {"text", ""}}});
    const std::vector<ImagemParaAIa> images = {{"foto \"1\".png", "image/png", "cG5n"},
                                               {"ção\x02\xfe.jpg", "image/jpeg", "Zm9vYg=="}};
    const std::vector<ImagemParaAIa> boards = {{"lousa-2.png", "image/png", "iVBORw0KGgo="}};
    struct Case {
        const char* name;
        std::string message;
        json history;
        std::vector<ImagemParaAIa> images;
        json documents;
        std::vector<ImagemParaAIa> boards;
        std::optional<json> sources;
        json notebook;
    };
    // The cases vary which of the three file groups are empty, so that the commas between them are
    // tested, and cover sources that are absent, filled and empty.
    const Case cases[] = {
        {"nothing attached", "oi", json::array(), {}, json::array(), {}, std::nullopt, no_notes},
        {"images only", "(imagem anexada, sem texto)", history, images, json::array(), {}, std::nullopt, no_notes},
        {"documents only", "(arquivo anexado, sem texto)", json::array(), {}, documents, {}, std::nullopt, notes},
        {"everything", "resuma \"isto\"\n\tagora", history, images, documents, boards, sources, notes},
        {"boards after documents", "x", history, {}, documents, boards, sources, no_notes},
        {"boards alone", "x", json::array(), {}, json::array(), boards, sources, no_notes},
        {"a search with nothing found", "m\xe9nsagem\x1f", json::array(), {}, json::array(), {}, json::array(), notes},
    };
    for (const auto& c : cases) {
        const auto written =
            corpo_do_turno(c.message, c.history, c.images, c.documents, c.boards, c.sources, c.notebook);
        EXPECT_EQ(written, body_as_a_tree(c.message, c.history, c.images, c.documents, c.boards, c.sources, c.notebook))
            << c.name;
        EXPECT_TRUE(json::accept(written)) << c.name;
    }
}

}  // namespace
}  // namespace zub::chat
