/*
 * Checks the Portuguese text that is built from a stored meeting as input for improving its notes:
 * the context block, the transcript, and both joined with the shared notes. The tests fill a fresh
 * store through the storage functions, workspace, types and groups first and then the meeting that
 * refers to them by id, and compare the whole text character by character. Blank fields, missing
 * references and absent people must leave out their lines, so a change in spacing, order or
 * wording shows up here.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "enhance/contexto.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "support/store_fixture.hpp"

namespace zub::enhance {
namespace {

// This paragraph follows the lines that name people or the area. The tests expect it when
// participants are named and expect it gone when nobody is, as there is then no list for it to
// refer to.
constexpr std::string_view kNomes =
    "Nomes: a transcrição é automática e erra a grafia de nomes, e as pessoas se chamam por apelido. Quem for "
    "desta lista aparece pelo nome como está aqui; quem for citado e não estiver nela fica como foi dito.\n";

// Job title and role are separate arguments because the text prefers the first and uses the second
// only when there is no job title. People are active unless a test says otherwise.
Person person(std::string id, PersonSide side, std::string name, std::optional<std::string> job = std::nullopt,
              std::optional<std::string> role = std::nullopt, bool active = true) {
    Person p;
    p.id = std::move(id);
    p.side = side;
    p.name = std::move(name);
    p.jobTitle = std::move(job);
    p.role = std::move(role);
    p.active = active;
    return p;
}

// Without a parent the type is the root of its path. Practices and sections default to empty,
// which leaves their blocks out of the text.
MeetingType type(std::string id, std::optional<std::string> parent, std::string name, std::string context,
                 std::string practices = {}, std::vector<Section> sections = {}) {
    MeetingType t;
    t.id = std::move(id);
    t.parentId = std::move(parent);
    t.name = std::move(name);
    t.context = std::move(context);
    t.bestPractices = std::move(practices);
    t.sections = std::move(sections);
    return t;
}

class Contexto : public ::testing::Test {
protected:
    Meeting meeting(std::string id, std::string title) {
        Meeting m;
        m.id = std::move(id);
        m.title = std::move(title);
        m.startedAtMs = 1'000;
        return m;
    }
    // ASSERT_TRUE returns from the function it stands in, so it needs a void function and on
    // failure leaves this helper, not the calling test.
    void insert(const Meeting& m) { ASSERT_TRUE(insert_meeting(*db.store, m).has_value()); }

    // Client "Acme" with a padded context, project "Portal" with people of both sides.
    void workspace() {
        Client acme{"c1", "Acme", std::nullopt, "  Indústria de peças  ", std::nullopt, std::nullopt, true};
        Project portal;
        portal.id = "p1";
        portal.clientId = "c1";
        portal.title = "Portal";
        portal.context = " Novo portal do cliente ";
        // Each person covers one rule. Bia's job title is trimmed and wins over her role; Caio has
        // no job title, so his role is shown; Duda has neither and gets no brackets. Eli's job
        // title is blank but present, so it hides his role and he is shown by name alone. Fora is
        // active but not marked as present, Inativo is marked as present but not active, and
        // neither is named.
        portal.people = {person("u1", PersonSide::internal, "Bia", "  Gerente  ", "ignored role"),
                         person("u2", PersonSide::internal, "Caio", std::nullopt, " Dev "),
                         person("u3", PersonSide::internal, "Duda"),
                         person("u4", PersonSide::internal, "Eli", "   ", "Role"),
                         person("u5", PersonSide::internal, "Fora", "Ausente"),
                         person("u6", PersonSide::internal, "Inativo", std::nullopt, std::nullopt, false),
                         person("k1", PersonSide::client, "Gil", "Diretor")};
        ASSERT_TRUE(replace_workspace_mirror(*db.store, {acme}, {portal}).has_value());
    }

    void types() {
        // Three levels, each naming its parent: t1, t2, t3. The middle one has a blank context,
        // and one section has a blank description, to show that the blanks leave no gap in the
        // text.
        ASSERT_TRUE(replace_meeting_types(*db.store, {type("t1", std::nullopt, "Projetos", " Reuniões de projeto "),
                                                      type("t2", "t1", "Acompanhamento", "   "),
                                                      type("t3", "t2", "Semanal", "Toda segunda", "  Pauta curta  ",
                                                           {{" Avanços ", " O que andou "}, {"Riscos", "   "}})})
                        .has_value());
    }

    test::StoreFixture db;
};

TEST_F(Contexto, a_full_meeting_writes_every_block_in_order) {
    workspace();
    types();
    ASSERT_TRUE(replace_groups(*db.store, std::nullopt, {{"g1", "Comercial", std::nullopt, std::nullopt, " Vendas "}})
                    .has_value());
    auto m = meeting("m1", "  Status semanal ");
    m.projectId = "p1";
    m.groupId = "g1";
    m.meetingTypeId = "t3";
    // The meeting has a project, so its people come from the workspace and "Someone" must not
    // appear in the expected text.
    m.attendees = {{"Someone", std::nullopt}};
    insert(m);
    // The presence list includes the inactive u6 and leaves out u5, so both conditions, present
    // and active, are tested.
    ASSERT_TRUE(set_present_people(*db.store, "m1", {"u1", "u2", "u3", "u4", "u6", "k1"}).has_value());

    // The type path runs from the root down, joined with "›". The contexts of the path are joined
    // by an empty line and t2's blank one is skipped, so t1's text is followed directly by t3's. A
    // section without a description is written as its title alone, and the numbering goes on.
    std::string expected = std::string(
                               "Reunião: Status semanal\n"
                               "Cliente: Acme\n"
                               "Sobre o cliente: Indústria de peças\n"
                               "Projeto: Portal\n"
                               "Sobre o projeto: Novo portal do cliente\n"
                               "Da Orvane, nesta reunião: Bia (Gerente), Caio (Dev), Duda, Eli\n"
                               "Do cliente, nesta reunião: Gil (Diretor)\n"
                               "Área: Comercial\n"
                               "Sobre esta área: Vendas\n") +
                           std::string(kNomes) +
                           "\n"
                           "Tipo de reunião: Projetos › Acompanhamento › Semanal\n"
                           "Sobre este tipo de reunião:\n"
                           "Reuniões de projeto\n\nToda segunda\n"
                           "Como é uma boa reunião deste tipo:\n"
                           "Pauta curta\n"
                           "Escreva a nota nestes tópicos, nesta ordem:\n"
                           "1. Avanços — O que andou\n"
                           "2. Riscos\n"
                           "Se a reunião não tratou de um destes tópicos, omita-o em vez de inventar.\n";
    EXPECT_EQ(contexto_da_reuniao(*db.store, "m1"), expected);
}

TEST_F(Contexto, without_project_the_attendees_are_named_and_a_group_without_context_is_left_out) {
    // A blank group context removes the "Área" line as well as its description, so the group's
    // name is not written by itself.
    ASSERT_TRUE(
        replace_groups(*db.store, std::nullopt, {{"g1", "Comercial", std::nullopt, std::nullopt, "  "}}).has_value());
    auto m = meeting("m1", "Conversa");
    m.groupId = "g1";
    // Without a project the attendees are the source of names. The email is not written, so Ana
    // and Beto look alike.
    m.attendees = {{"Ana", "ana@x.com"}, {"Beto", std::nullopt}};
    insert(m);
    EXPECT_EQ(contexto_da_reuniao(*db.store, "m1"),
              "Reunião: Conversa\nParticipantes: Ana, Beto\n" + std::string(kNomes));
}

TEST_F(Contexto, a_project_without_client_or_people_present_writes_only_its_own_lines) {
    Project solo;
    solo.id = "p2";
    // No client with this id is stored, so the client lines are left out and the project's are
    // still written.
    solo.clientId = "missing";
    solo.title = "Interno";
    solo.people = {person("u1", PersonSide::internal, "Bia")};
    ASSERT_TRUE(replace_workspace_mirror(*db.store, {}, {solo}).has_value());
    // An empty title drops the "Reunião" line too, which makes the project the first line of the
    // text.
    auto m = meeting("m1", "");
    m.projectId = "p2";
    insert(m);
    // Bia belongs to the project but nobody is marked as present, so neither a people line nor the
    // paragraph about names is written.
    ASSERT_TRUE(set_present_people(*db.store, "m1", {}).has_value());
    EXPECT_EQ(contexto_da_reuniao(*db.store, "m1"), "Projeto: Interno\n");
}

TEST_F(Contexto, a_type_path_alone_starts_with_an_empty_line) {
    types();
    auto m = meeting("m1", "X");
    m.meetingTypeId = "t1";
    insert(m);
    // The empty line before the type block is written even without the paragraph about names. The
    // root type has no practices or sections, so the text ends after its context.
    EXPECT_EQ(contexto_da_reuniao(*db.store, "m1"),
              "Reunião: X\n\nTipo de reunião: Projetos\nSobre este tipo de reunião:\nReuniões de projeto\n");
}

TEST_F(Contexto, missing_or_empty_meetings_give_an_empty_context) {
    insert(meeting("blank", "   "));
    // An unknown meeting gives an empty text here and not an error, the same answer as for a
    // meeting with nothing to say.
    EXPECT_EQ(contexto_da_reuniao(*db.store, "nope"), "");
    EXPECT_EQ(contexto_da_reuniao(*db.store, "blank"), "");
}

TEST_F(Contexto, transcript_lines_name_the_speaker_then_the_label_then_the_side) {
    insert(meeting("m1", "X"));
    // A meeting without segments is a success with empty text, not a failure.
    EXPECT_EQ(transcricao_em_texto(*db.store, "m1").value(), "");
    ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::me, 10, "oi", std::nullopt).has_value());
    ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::them, 20, "tudo bem", std::nullopt).has_value());
    ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::them, 30, "sim", std::string("B")).has_value());
    ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::them, 40, "certo", std::string("A")).has_value());
    // The name is given to label "A" after its segment was stored, so the lookup happens when the
    // transcript is written. "B" has no name and shows its label, and a segment from the other
    // side without a label becomes "Participante".
    ASSERT_TRUE(assign_speaker(*db.store, "m1", "u1", "Ana", std::string("A")).has_value());
    EXPECT_EQ(transcricao_em_texto(*db.store, "m1").value(), "Eu: oi\nParticipante: tudo bem\nB: sim\nAna: certo");
}

TEST_F(Contexto, the_enhance_input_cleans_the_shared_notes_and_refuses_a_missing_meeting) {
    auto m = meeting("m1", "X");
    // The fenced "lousa" block goes completely, fences and content, while the mark tags go and the
    // text between them stays. What remains is "antes" and "depois" on adjoining lines.
    m.sharedNotes = "antes\n```lousa\nabc123xyz\n```\n<mark>depois</mark>";
    insert(m);
    ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::me, 10, "oi", std::nullopt).has_value());
    auto input = entrada_da_melhoria(*db.store, "m1");
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(*input, (EnhanceInput{"antes\ndepois", "Eu: oi", "Reunião: X\n"}));
    // Here a missing meeting is an error with the code "not_found", although the context alone
    // would be empty for it. Without that a caller could send an improvement request for nothing.
    auto missing = entrada_da_melhoria(*db.store, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(codigo_do_erro_de_ia(missing.error()), "not_found");
    EXPECT_EQ(enhance_done_payload("m1", "t").dump(), R"({"meetingId":"m1","text":"t"})");
}

}  // namespace
}  // namespace zub::enhance
