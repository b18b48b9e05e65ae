/*
 * Exercises the round logic of the meeting copilot together with its text and record helpers. The
 * state tests bind a CopilotFields to a meeting and switch it on, then feed turns through ouvir,
 * which queues them and answers with a start when a round is due. take_round_material moves the
 * queue into the material of that round, and end_round lets a later turn start the next one. The
 * generation given at the start ties these calls together, so a round of an earlier binding has no
 * effect. The text and record tests mostly compare exact strings and JSON, so wording, key order
 * and cut lengths are part of what they fix.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copilot/copilot.hpp"
#include "copilot/records.hpp"
#include "copilot/texts.hpp"

namespace zub::copilot {
namespace {

// Puts the text first because it is the one value a test must give; Fala itself takes label, name,
// text and time in that order.
Fala fala(std::string text, std::optional<std::string> label = std::nullopt, std::int64_t at = 0,
          std::optional<std::string> name = std::nullopt) {
    return Fala{std::move(label), std::move(name), std::move(text), at};
}

CopilotFields bound_and_on(std::string_view meeting = "m1") {
    CopilotFields f;
    // vincular switches the copilot off, so on must be set after it; in the other order ouvir
    // would drop the turns.
    vincular(f, meeting);
    f.on = true;
    return f;
}

TEST(CopilotTrigger, a_round_starts_on_ten_words_a_trailing_question_or_a_deferred_commitment) {
    struct Case {
        std::string name;
        std::vector<std::string> turns;
        int starts_at;  // index of the turn that starts a round, -1 for none
        bool trigger;
    };
    // Words add up over queued turns: 3 + 3 + 3 = 9 starts nothing, and "dez" makes ten, so the
    // round starts at index 3 with trigger false. In the last case the letters a to j count as ten
    // words only if U+00A0 and U+2003 split words too.
    std::vector<Case> cases{
        {"three short turns then a fourth", {"um dois três", "quatro cinco seis", "sete oito nove", "dez"}, 3, false},
        {"nine words only", {"um dois três", "quatro cinco seis", "sete oito nove"}, -1, false},
        {"trailing question", {"tudo certo ?  "}, 0, true},
        {"question mark inside", {"o quê? não sei"}, -1, false},
        {"phrase inside a longer word", {"Vou verificar"}, 0, true},
        {"upper-case phrase", {"DEPOIS A GENTE fala"}, 0, true},
        {"accented phrase", {"Na Sequência eu mando"}, 0, true},
        {"te retorno", {"te retorno amanhã"}, 0, true},
        {"unicode spaces split words", {"a\u00A0b\u2003c d e f g h i j"}, 0, false},
    };
    for (const auto& c : cases) {
        auto f = bound_and_on();
        int started = -1;
        bool trigger = false;
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            if (auto s = ouvir(f, "m1", fala(c.turns[i]))) {
                // Only the first start is recorded, since the expected index is that of the turn
                // that reached the limit.
                if (started < 0) {
                    started = static_cast<int>(i);
                    trigger = s->trigger;
                    // Nothing takes the queue in this loop, so the start reports all turns heard
                    // so far, the current one included.
                    EXPECT_EQ(s->turns, i + 1) << c.name;
                }
            }
        }
        EXPECT_EQ(started, c.starts_at) << c.name;
        if (started >= 0) {
            EXPECT_EQ(trigger, c.trigger) << c.name;
            EXPECT_TRUE(f.running) << c.name;
        }
    }
}

TEST(CopilotTrigger, turns_of_another_meeting_while_off_or_capped_are_dropped) {
    struct Case {
        std::string name;
        CopilotFields fields;
        std::string meeting;
    };
    // Each state differs from a working one in a single point, except the last, which has no
    // binding at all.
    auto off = bound_and_on();
    off.on = false;
    auto capped = bound_and_on();
    capped.capped = true;
    std::vector<Case> cases{{"other meeting", bound_and_on(), "m2"},
                            {"off", off, "m1"},
                            {"capped", capped, "m1"},
                            {"unbound", CopilotFields{}, "m1"}};
    for (auto& c : cases) {
        // The text holds a deferred commitment and ends in a question mark, so it would start a
        // round by itself; a refusal can only come from the state or the meeting id.
        EXPECT_FALSE(ouvir(c.fields, c.meeting, fala("vou ver?")).has_value()) << c.name;
        EXPECT_FALSE(c.fields.running) << c.name;
        // The unbound case has no queue to look at. For the others an empty queue shows that the
        // turn was dropped, not kept for later.
        if (c.fields.binding) {
            EXPECT_TRUE(c.fields.binding->queue.empty()) << c.name;
        }
    }
}

TEST(CopilotTrigger, a_turn_during_a_round_waits_for_a_later_trigger) {
    auto f = bound_and_on();
    auto first = ouvir(f, "m1", fala("isso?"));
    ASSERT_TRUE(first);
    // Taking the material empties the queue but leaves the round running until end_round, so what
    // is heard in between belongs to the next round.
    ASSERT_TRUE(take_round_material(f, first->generation));
    EXPECT_FALSE(ouvir(f, "m1", fala("e aquilo?")));  // queued: a round runs
    end_round(f, first->generation);
    EXPECT_FALSE(f.running);
    // The queued question does not count as a trigger any more: only the turn being heard is
    // looked at, and "e aquilo?" plus "ok" is far below ten words.
    auto next = ouvir(f, "m1", fala("ok"));
    EXPECT_FALSE(next);  // 3 words, no trigger: the queued turn waits
    // Six words are queued by now, still under ten, so this start comes from the phrase alone.
    next = ouvir(f, "m1", fala("fico de ver"));
    ASSERT_TRUE(next);
    auto material = take_round_material(f, next->generation);
    ASSERT_TRUE(material);
    // The waiting turns go along with the one that triggered, oldest first.
    ASSERT_EQ(material->turns.size(), 3u);
    EXPECT_EQ(material->turns[0].text, "e aquilo?");
}

TEST(CopilotRound, recent_keeps_the_last_fourteen_and_given_the_last_twelve_cut) {
    auto f = bound_and_on();
    std::optional<RoundMaterial> material;
    for (int round = 0; round < 4; ++round) {
        // Filling the queue directly leaves ouvir and its triggers out, so the test decides what
        // each round holds.
        for (int i = 0; i < 5; ++i) f.binding->queue.push_back(fala(std::to_string(round * 5 + i)));
        material = take_round_material(f, f.binding->generation);
    }
    ASSERT_TRUE(material);
    // Four rounds of five turns give the texts 0 to 19; keeping fourteen drops 0 to 5, so the list
    // runs from 6 to 19.
    ASSERT_EQ(material->recent.size(), 14u);
    EXPECT_EQ(material->recent.front().text, "6");
    EXPECT_EQ(material->recent.back().text, "19");
    EXPECT_TRUE(f.binding->queue.empty());
    EXPECT_FALSE(take_round_material(f, f.binding->generation));  // empty queue: no request

    // Thirteen tips are one more than is kept, so "dica 0" falls out. The last one is replaced by
    // 300 letters to show the cut at 280 plus the ellipsis.
    for (int i = 0; i < 13; ++i) f.binding->given.push_back("dica " + std::to_string(i));
    f.binding->given.back() = std::string(300, 'x');
    // A round needs at least one queued turn, otherwise there would be no material in which to
    // look at the tips.
    f.binding->queue.push_back(fala("x"));
    material = take_round_material(f, f.binding->generation);
    ASSERT_EQ(material->given.size(), 12u);
    EXPECT_EQ(material->given.front(), "dica 1");
    EXPECT_EQ(material->given.back(), std::string(280, 'x') + "…");
}

TEST(CopilotRound, a_round_of_an_earlier_binding_cannot_clear_the_running_flag_of_a_new_one) {
    auto f = bound_and_on();
    auto old_round = ouvir(f, "m1", fala("vou ver"));
    ASSERT_TRUE(old_round);
    // Binding again gives a new generation even though the meeting id is the same, so the id alone
    // cannot tell the two rounds apart.
    vincular(f, "m1");  // a new recording of the same meeting
    f.on = true;
    auto new_round = ouvir(f, "m1", fala("vou ver"));
    ASSERT_TRUE(new_round);
    EXPECT_NE(old_round->generation, new_round->generation);
    EXPECT_FALSE(take_round_material(f, old_round->generation));  // the old round takes nothing
    // The generation is out of date, so this call must leave the flag of the new round alone;
    // clearing it would let a second round start beside the first.
    end_round(f, old_round->generation);
    EXPECT_TRUE(f.running);
    EXPECT_FALSE(ouvir(f, "m1", fala("e agora?")));  // still one round at a time
    end_round(f, new_round->generation);
    EXPECT_FALSE(f.running);
}

TEST(CopilotState, binding_resets_and_the_snapshot_of_an_unbound_state_is_empty) {
    auto f = bound_and_on();
    f.capped = true;
    f.running = true;
    // The running flag is not part of the snapshot; it holds the meeting, on and capped.
    EXPECT_EQ(snapshot_of(f), (CopilotSnapshot{"m1", true, true}));
    // Only the binding goes away here. The flags on and capped are still true, yet the snapshot
    // reports them as false because there is no meeting they could apply to.
    f.binding.reset();
    EXPECT_EQ(snapshot_of(f), CopilotSnapshot{});
    EXPECT_EQ(copilot_state_to_json(snapshot_of(f)).dump(), R"({"meetingId":null,"on":false,"capped":false})");
    vincular(f, "m2");
    EXPECT_FALSE(f.on || f.running || f.capped);
    EXPECT_EQ(copilot_state_to_json(snapshot_of(f)).dump(), R"({"meetingId":"m2","on":false,"capped":false})");
}

TEST(CopilotTexts, turn_lines_write_time_and_who) {
    // The second key is there to show that a speaker name is not looked up as if it were a mark: a
    // turn named "ANA" without a label keeps that name.
    SpeakerNames names{{"A", "Ana"}, {"ANA", "not a mark name"}};
    struct Case {
        Fala turn;
        std::string expected;
    };
    // Minutes do not roll over into hours: 3,723,000 ms is 3,723 s, or 62 min 3 s, and 6,000,000
    // ms is 100 min. A negative time is written as 00:00. For a marked voice the name in the table
    // wins over the name carried by the turn.
    std::vector<Case> cases{
        {fala("oi", "A", 3'723'000), "[62:03] @A (Ana): oi"},
        {fala("oi", "B", 5'000), "[00:05] @B: oi"},
        {fala("oi", "B", -10), "[00:00] @B: oi"},
        {fala("oi", "B", 0, "Bia"), "[00:00] @B (Bia): oi"},
        {fala("oi", "A", 0, "Outro"), "[00:00] @A (Ana): oi"},
        {fala("oi", std::nullopt, 0, "ANA"), "[00:00] ANA: oi"},
        {fala("oi", std::nullopt, 0, "Carlos Souza"), "[00:00] Carlos Souza: oi"},
        {fala("oi", "them"), "[00:00] Participante: oi"},
        {fala("oi", "ABCD"), "[00:00] Participante: oi"},
        {fala("oi"), "[00:00] Participante: oi"},
        {fala("oi", std::nullopt, 6'000'000), "[100:00] Participante: oi"},
    };
    for (const auto& c : cases) EXPECT_EQ(linha_da_fala(c.turn, names), c.expected);
}

TEST(CopilotTexts, the_speakers_block_lists_marks_of_turns_and_names) {
    // Neither "them" nor the key "Ana" is a voice mark, and without marks there is no block at
    // all.
    EXPECT_EQ(quem_fala({fala("x", "them")}, {{"Ana", "x"}}), std::nullopt);
    // The marks come from both sources and are sorted: C only from a turn, B only from the names,
    // A from both. The turn without a label adds no line, although it has a name.
    auto block =
        quem_fala({fala("x", "C"), fala("y", "A"), fala("z", std::nullopt, 0, "Zé")}, {{"A", "Ana"}, {"B", "Bia"}});
    ASSERT_TRUE(block);
    EXPECT_EQ(
        *block,
        "QUEM FALA NESTA REUNIÃO\n- @A: Ana\n- @B: Bia\n- @C: ainda sem nome\n\nNas dicas, cite quem falou SEMPRE "
        "pela marca da voz — @A, @B —, exatamente assim, e nunca pelo nome: a tela troca a marca pelo nome "
        "certo, inclusive quando a voz é identificada depois do alerta.");
}

TEST(CopilotTexts, voice_marks_become_names_only_when_they_stand_alone) {
    SpeakerNames names{{"A", "Ana"}};
    struct Case {
        std::string input;
        std::string expected;
    };
    // A letter, digit or underscore after the mark makes it part of a longer word and it stays as
    // written, accented letters included. Another @ does end it, so "@A@A" gives two names. A mark
    // without a name becomes "Participante" and its letter.
    std::vector<Case> cases{
        {"@A.", "Ana."},    {"falou @A, e @B", "falou Ana, e Participante B"},
        {"@Ab", "@Ab"},     {"@ABCD", "@ABCD"},
        {"@A1", "@A1"},     {"@A_", "@A_"},
        {"@Aé", "@Aé"},     {"@ sozinho @", "@ sozinho @"},
        {"@A@A", "AnaAna"},
    };
    for (const auto& c : cases) EXPECT_EQ(trocar_marcas_por_nomes(c.input, names), c.expected) << c.input;
}

TEST(CopilotTexts, cut_tips_and_the_request_body) {
    EXPECT_EQ(cortar_dica(std::string(280, 'a')), std::string(280, 'a'));
    std::string accented;
    // Each é takes two bytes in UTF-8, so the 280 characters kept are 560 bytes; a cut counted in
    // bytes would come much earlier.
    for (int i = 0; i < 281; ++i) accented += "é";
    EXPECT_EQ(cortar_dica(accented), accented.substr(0, 560) + "…");

    RoundMaterial material{{fala("vou ver", "A", 1000)}, {fala("oi", "B"), fala("vou ver", "A", 1000)}, {"d1"}, {"r1"}};
    auto body = round_body(material, {{"A", "Ana"}}, "Reunião: X\n", "riscos");
    EXPECT_EQ(body["turns"], "[00:01] @A (Ana): vou ver");
    EXPECT_EQ(body["recent"], "[00:00] @B: oi\n[00:01] @A (Ana): vou ver");
    // B is heard only in the recent turns and is still listed, so the speakers block is not built
    // from the new turns alone.
    EXPECT_TRUE(body["context"].get<std::string>().starts_with(
        "Reunião: X\n\n\nQUEM FALA NESTA REUNIÃO\n- @A: Ana\n- @B: ainda sem nome"));
    EXPECT_EQ(body["watchFor"], "riscos");
    EXPECT_EQ(body["given"], nlohmann::json::array({"d1"}));
    EXPECT_EQ(body["memory"], nlohmann::json::array({"r1"}));
    EXPECT_EQ(body["feature"], "meeting");
    // A blank context gets the block without the two line feeds.
    EXPECT_TRUE(round_body(material, {}, " ", "")["context"].get<std::string>().starts_with(" QUEM FALA"));
}

TEST(CopilotRecords, tips_round_trip_and_bad_tips_are_refused) {
    Tip tip{7, "m1", "risk", "high", "texto", std::nullopt, 123, "ok"};
    auto written = write_tip(tip);
    // An absent moment is written as null instead of being left out, and the keys keep this order.
    EXPECT_EQ(
        written.dump(),
        R"({"id":7,"meetingId":"m1","kind":"risk","severity":"high","text":"texto","moment":null,"atMs":123,"answer":"ok"})");
    EXPECT_EQ(read_tip_text(written.dump()), tip);
    // Unknown keys are ignored, and a missing moment or answer reads as none; atMs, by contrast,
    // is required, as the next check shows.
    EXPECT_EQ(read_tip_text(R"({"id":1,"meetingId":"m","kind":"k","severity":"s","text":"t","atMs":1,"x":2})"),
              (Tip{1, "m", "k", "s", "t", std::nullopt, 1, std::nullopt}));
    EXPECT_EQ(read_tip_text(R"({"id":1,"meetingId":"m","kind":"k","severity":"s","text":"t"})"), std::nullopt);
    // The JSON library would by default keep the last of two equal keys, so the reader has to
    // notice the repetition itself.
    EXPECT_EQ(read_tip_text(R"({"id":1,"id":2,"meetingId":"m","kind":"k","severity":"s","text":"t","atMs":1})"),
              std::nullopt);
    EXPECT_EQ(read_tip_text("[]"), std::nullopt);
}

}  // namespace
}  // namespace zub::copilot
