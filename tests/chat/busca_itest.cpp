// The chat's source search on a real database: transcript windows, board sources and headings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "chat/busca.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"
#include "support/temp_dir.hpp"

namespace zub::chat {
namespace {

// Runs the chat search end to end against a store opened in a temporary folder that each test gets
// fresh. The helpers seed meetings and transcripts, then search() asks for the given kinds and
// unwraps the result, so a failed search throws and fails the test. The folder is declared before
// the store because the constructor opens the store inside it, and so that the store member is
// destroyed first.
class SourceSearch : public ::testing::Test {
protected:
    SourceSearch() : store(open_store(dir.path()).value()) {}
    void meeting(std::string id, std::string title = "", std::string notes = "") {
        Meeting m;
        m.id = std::move(id);
        m.title = std::move(title);
        // One day after the epoch, which the expected headings show as 02/01/1970.
        m.startedAtMs = 86'400'000;
        m.notes = std::move(notes);
        ASSERT_TRUE(insert_meeting(*store, m).has_value());
    }
    // 20 segments a second apart; the word "zebra" at the given positions.
    void transcript_with_hits(const std::string& id, std::vector<int> at) {
        std::vector<NewSegment> segments;
        for (int i = 0; i < 20; ++i) {
            NewSegment s;
            s.source = i % 2 ? SpeakerSource::them : SpeakerSource::me;
            s.atMs = i * 1000;
            s.text = std::find(at.begin(), at.end(), i) != at.end() ? "falou da zebra" : "linha " + std::to_string(i);
            segments.push_back(s);
        }
        ASSERT_TRUE(insert_segments(*store, id, segments).has_value());
    }
    std::vector<FonteDaBusca> search(std::string text, std::vector<std::string> kinds) {
        return buscar_para_o_chat(*store, text, std::nullopt, kinds).value();
    }
    test::TempDir dir;
    std::shared_ptr<Store> store;
};

TEST_F(SourceSearch, windows_that_touch_merge_and_windows_apart_stay_two) {
    meeting("m1");
    transcript_with_hits("m1", {3, 10});
    meeting("m2", "Vendas");
    transcript_with_hits("m2", {3, 11});
    auto sources = search("zebra", {"transcript"});
    std::map<std::string, std::vector<std::size_t>> lines;
    for (const auto& s : sources)
        lines[s.source.refId].push_back(
            static_cast<std::size_t>(std::count(s.trecho.begin(), s.trecho.end(), '\n') + 1));
    EXPECT_EQ(lines["m1"], std::vector<std::size_t>{14});
    EXPECT_EQ(lines["m2"], (std::vector<std::size_t>{7, 7}));
    for (const auto& s : sources) {
        if (s.source.refId != "m1") continue;
        EXPECT_EQ(s.source.kind, "transcript");
        EXPECT_EQ(s.source.offsetMs, 0);
        // An untitled meeting gets a placeholder in the heading, while source.title stays empty.
        EXPECT_EQ(s.cabecalho, "Reunião «sem título» · 02/01/1970 · transcrição 00:00");
        EXPECT_TRUE(s.trecho.starts_with("Eu: linha 0\nParticipante: linha 1\n"));
        EXPECT_EQ(s.source.title, "");
    }
}

TEST_F(SourceSearch, a_message_without_terms_runs_no_query) {
    EXPECT_TRUE(search("o que foi isso?", {"transcript", "notes"}).empty());
}

// lousa-1 is named in m1's fence; lousa-2 has the word, but m2's note doesn't name it; lousa-3 has
// blank text and no mention. m1's own note lacks the word, so the one hit comes from the board.
TEST_F(SourceSearch, a_board_counts_only_while_its_note_names_it) {
    meeting("m1", "Quadro", "texto\n```lousa\nlousa-1\n```");
    meeting("m2", "Outro", "nada aqui");
    ASSERT_TRUE(
        save_whiteboard_snapshot(*store, "lousa-1", "notes", "m1", "zebra desenhada", std::nullopt).has_value());
    ASSERT_TRUE(save_whiteboard_snapshot(*store, "lousa-2", "notes", "m2", "zebra perdida", std::nullopt).has_value());
    std::vector<std::uint8_t> png{1, 2, 3};
    ASSERT_TRUE(save_whiteboard_snapshot(*store, "lousa-3", "notes", "m1", "  ", std::span<const std::uint8_t>(png))
                    .has_value());
    auto sources = search("zebra", {"notes"});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].source.kind, "lousa_notes");
    EXPECT_EQ(sources[0].source.refId, "m1");
    EXPECT_EQ(sources[0].cabecalho, "Reunião «Quadro» · 02/01/1970 · lousa da sua nota privada");
    EXPECT_EQ(sources[0].trecho, "zebra desenhada");
}

// Two paragraphs match both terms and beat the one with only "zebra". They keep the note's order,
// with "…" for what lies between.
TEST_F(SourceSearch, a_note_gives_its_two_best_paragraphs) {
    meeting("m1", "Notas", "intro\n\nzebra e girafa\n\nnada\n\nzebra sozinha\n\nfim zebra girafa leao");
    auto sources = search("zebra girafa", {"notes"});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].trecho, "zebra e girafa\n…\nfim zebra girafa leao");
}

}  // namespace
}  // namespace zub::chat
