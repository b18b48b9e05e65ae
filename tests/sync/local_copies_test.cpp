// The pure pieces of the copy merges: the comparison form of a segment, which room segments a
// transcript lacks, the rows they become, the ranking of copies and the tips comparison.
#include <gtest/gtest.h>

#include "sync/local_copies.hpp"

namespace zub {
namespace {

using sync::TrechoDaSala;

// The defaults serve the cases where the text alone decides; time and source are given where a
// test depends on them.
TrechoDaSala trecho(std::string text, std::int64_t abs = 0, std::string source = "them") {
    return TrechoDaSala{abs, std::move(source), std::move(text), std::nullopt, std::nullopt};
}

std::vector<std::string> texts(const std::vector<TrechoDaSala>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

// White space here is Unicode's, not just ASCII's: the no-break space and the two spaces after it
// shrink to one space, the ends are trimmed, and a lone em space leaves nothing.
TEST(Copias, the_comparison_form_ignores_case_and_spacing) {
    EXPECT_EQ(sync::normalizar_fala("  Olá\u00a0  MUNDO\t"), "olá mundo");
    EXPECT_EQ(sync::normalizar_fala("ΟΔΟΣ"), "οδος");  // a final capital sigma becomes the final sigma
    EXPECT_EQ(sync::normalizar_fala(" \u2003 "), "");
}

// Local texts are matched by count, not as a set. One local "sim" uses up the first incoming
// "sim", so the second, "Sim", is kept, and in its own spelling rather than in the comparison
// form.
TEST(Copias, only_the_segments_the_local_transcript_lacks_are_kept_in_incoming_order) {
    struct Case {
        const char* name;
        std::vector<std::string> local;
        std::vector<TrechoDaSala> incoming;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"case and spacing do not make a new segment", {"Bom dia"}, {trecho("bom   DIA "), trecho("até")}, {"até"}},
        {"white space only is never added", {}, {trecho("   "), trecho("")}, {}},
        {"twice incoming, once here: added once",
         {"sim"},
         {trecho("sim"), trecho("Sim"), trecho("não")},
         {"Sim", "não"}},
        {"order and time play no part", {"b", "a"}, {trecho("a", 9), trecho("b", 1), trecho("c", 5)}, {"c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(sync::trechos_que_faltam(c.local, c.incoming)), c.kept) << c.name;
}

// With the start at 10,000, a segment at 12,500 lands at 2,500. One at 8,000 would land at -2,000
// and is held at 0. The source "other" is read as them.
TEST(Copias, kept_room_segments_become_rows_relative_to_the_meeting_start) {
    auto rows = sync::room_lines(10'000, {trecho("antes", 8'000, "me"), trecho("depois", 12'500, "other")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].atMs, 0);
    EXPECT_EQ(rows[0].source, SpeakerSource::me);
    EXPECT_EQ(rows[1].atMs, 2'500);
    EXPECT_EQ(rows[1].source, SpeakerSource::them);
}

// An unknown key and a null speaker are accepted. A missing absMs, source or text, a value of the
// wrong type, or an array in place of the object gives no segment.
TEST(Copias, room_segments_are_read_strictly) {
    EXPECT_TRUE(sync::read_room_segment(
                    nlohmann::json::parse(R"({"absMs":5,"source":"me","text":"t","speaker":null,"extra":1})"))
                    .has_value());
    for (const char* bad :
         {R"({"source":"me","text":"t"})", R"({"absMs":5,"text":"t"})", R"({"absMs":5,"source":"me"})",
          R"({"absMs":"5","source":"me","text":"t"})", R"({"absMs":5,"source":"me","text":"t","speaker":3})", "[]"}) {
        EXPECT_FALSE(sync::read_room_segment(nlohmann::json::parse(bad)).has_value()) << bad;
    }
}

TEST(Copias, copies_rank_by_segments_then_earliest_start_stably) {
    using E = sync::LocalCopyState;
    EXPECT_EQ(sync::sort_copies({E{"dez", 10, 1}, E{"doze", 12, 9}})[0].meeting_id, "doze");
    // All four hold 5 segments, so the start decides: 1, then 9, then the two at INT64_MAX, which
    // keep the order they were given in.
    auto tied = sync::sort_copies({E{"tarde", 5, 9}, E{"sem", 5, INT64_MAX}, E{"cedo", 5, 1}, E{"sem2", 5, INT64_MAX}});
    EXPECT_EQ(tied[0].meeting_id, "cedo");
    EXPECT_EQ(tied[2].meeting_id, "sem");
    EXPECT_EQ(tied[3].meeting_id, "sem2");
    // The copy being recorded stays whatever its count and start.
    EXPECT_EQ(sync::sort_copies({E{"doze", 12, 1}, E{"gravando", 2, 9, true}})[0].meeting_id, "gravando");
}

// The servers' ids 40 and 90 put a before b, the order of the local list, though they arrive
// reversed. Ids and meeting ids differ on the two sides and do not count; a lost answer or a
// missing tip does.
TEST(Copias, tips_compare_by_content_after_sorting_the_servers_by_id) {
    Tip a{1, "m", "k", "s", "um", std::nullopt, 5, std::nullopt};
    Tip b{2, "m", "k", "s", "dois", std::string("x"), 6, std::string("ok")};
    auto server_b = b;
    server_b.id = 90;
    server_b.meetingId = "outra";
    auto server_a = a;
    server_a.id = 40;
    EXPECT_TRUE(sync::mesmas_dicas({a, b}, {server_b, server_a}));
    auto changed = server_b;
    changed.answer = std::nullopt;
    EXPECT_FALSE(sync::mesmas_dicas({a, b}, {server_a, changed}));
    EXPECT_FALSE(sync::mesmas_dicas({a, b}, {server_a}));
}

}  // namespace
}  // namespace zub
