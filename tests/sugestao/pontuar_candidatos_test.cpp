// The scoring of classification candidates on hand-made inputs: history, people, domains, the
// client's name (phrase and tag), project words, the threshold and the cut, ties, groups, and
// the type-only answer.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sugestao/pontuar_candidatos.hpp"

namespace zub::sugestao {
namespace {

using Motivo = MotivoDaSugestao;

// The time comes third here but last in ClassifiedMeeting, so that group and type can be left out.
ClassifiedMeeting past(std::string title, std::optional<std::string> project, std::int64_t at,
                       std::optional<std::string> group = {}, std::optional<std::string> type = {}) {
    return ClassifiedMeeting{std::move(title), std::move(project), std::move(group), std::move(type), at};
}

// The closing true marks the project as open to suggestions. Tests that need a done or past
// project build ProjectEntry directly with false.
ProjectEntry project(std::string id, std::string title, std::optional<std::string> client = {},
                     std::vector<ProjectPerson> people = {}) {
    return ProjectEntry{std::move(id), std::move(title), std::move(client), std::move(people), true};
}

// The side decides the points: a matched client-side person brings 4, an internal one 1.
ProjectPerson client(std::string email) {
    return {std::move(email), PersonSide::client};
}
ProjectPerson internal(std::string email) {
    return {std::move(email), PersonSide::internal};
}

Motivo historico(std::string title, std::int64_t at) {
    return Motivo{Motivo::Historico{std::move(title), at}};
}
Motivo titulo(std::string term) {
    return Motivo{Motivo::Titulo{std::move(term)}};
}
// The client-side count comes first, the internal count second; swapping them would still compile.
Motivo convidados(std::uint64_t c, std::uint64_t o) {
    return Motivo{Motivo::GuestCounts{c, o}};
}
Motivo dominio(std::string d) {
    return Motivo{Motivo::EmailDomain{std::move(d)}};
}

// The parts of a suggestion that the scoring tables compare; titles, groups and types are checked
// in tests of their own.
struct Scored {
    std::optional<std::string> project;
    double score;
    std::vector<Motivo> motivos;
};

std::vector<Scored> scored(const ScoringInputs& in) {
    std::vector<Scored> out;
    for (auto& s : pontuar_candidatos(in)) out.push_back({s.projectId, s.score, s.motivos});
    return out;
}

// Compares by position, so the ranking is checked along with the values. The size check comes
// first because the loop indexes both lists; when it fails it ends only this helper, and the
// caller goes on to its next case.
void expect_scored(const std::vector<Scored>& got, const std::vector<Scored>& want, const char* name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].project, want[i].project) << name << " #" << i;
        EXPECT_DOUBLE_EQ(got[i].score, want[i].score) << name << " #" << i;
        EXPECT_EQ(got[i].motivos, want[i].motivos) << name << " #" << i;
    }
}

// History gives 10 times the similarity: "alfa" against "alfa beta" shares one word of two and
// scores 5, while one of three is under 0.5 and gives nothing. Between equally similar meetings
// the later wins, so time 3 beats time 1, and the less similar one at 5 loses. A project below 3
// points in total is not suggested, which is why several cases expect an empty list.
TEST(SugestaoPontuar, each_signal_scores_by_its_rule) {
    struct Case {
        const char* name;
        // A field left out of the initializer keeps its default, so each case feeds in only the
        // signals it is about.
        ScoringInputs in;
        // Expected candidates in rank order, with the reasons in the order the scoring lists them.
        // Empty means that no project qualified.
        std::vector<Scored> want;
    };
    // Four client-side people would be 16 points but stop at 12, while the reason still reports 4.
    // A shared client domain adds 3 only if no client-side person matched directly: 2 internal
    // points plus 3 make 5. The client's name gives 4 and each shared project word 1.5, up to 3,
    // so "Kickoff com a Acme Brasil" scores 4 + 1.5 = 5.5. Addresses match regardless of case, and
    // the own address is trimmed as well.
    const std::vector<Case> cases = {
        {"history: most similar, then latest",
         ScoringInputs{.titulo = "Sprint review pagamentos",
                       .projetos = {project("p", "Projeto")},
                       .historico = {past("Sprint review", "p", 5), past("Sprint review pagamentos", "p", 1),
                                     past("Review pagamentos sprint", "p", 3)}},
         {{"p", 10.0, {historico("Review pagamentos sprint", 3)}}}},
        {"history: 0.5 counts",
         ScoringInputs{.titulo = "alfa beta", .projetos = {project("p", "P")}, .historico = {past("alfa", "p", 1)}},
         {{"p", 5.0, {historico("alfa", 1)}}}},
        {"history: below 0.5 does not",
         ScoringInputs{
             .titulo = "alfa beta gama", .projetos = {project("p", "P")}, .historico = {past("alfa", "p", 1)}},
         {}},
        {"people: four client-side people give 12, counts uncapped",
         ScoringInputs{
             .titulo = "x",
             .participantes = {"a@c.com", "B@C.com", "c@c.com", "d@c.com"},
             .projetos = {project("p", "P", {},
                                  {client("a@c.com"), client("b@c.com"), client("c@c.com"), client("d@c.com")})}},
         {{"p", 12.0, {convidados(4, 0)}}}},
        {"people: two internal give 2 and then the domain adds 3",
         ScoringInputs{
             .titulo = "x",
             .participantes = {"i1@orvane.com", "i2@orvane.com", "x@cliente.com"},
             .projetos = {project("p", "P", {},
                                  {internal("i1@orvane.com"), internal("i2@orvane.com"), client("z@cliente.com")})}},
         {{"p", 5.0, {convidados(0, 2), dominio("cliente.com")}}}},
        {"people: the own address never counts",
         ScoringInputs{.titulo = "x",
                       .participantes = {"eu@orvane.com", "a@c.com"},
                       .projetos = {project("p", "P", {}, {internal("eu@orvane.com"), client("a@c.com")})},
                       .eu = " EU@orvane.com "},
         {{"p", 4.0, {convidados(1, 0)}}}},
        {"domain: not after a client match",
         ScoringInputs{.titulo = "x",
                       .participantes = {"a@c.com", "b@c.com"},
                       .projetos = {project("p", "P", {}, {client("a@c.com"), client("z@c.com")})}},
         {{"p", 4.0, {convidados(1, 0)}}}},
        {"domain: webmail and the own domain are left out",
         ScoringInputs{.titulo = "x",
                       .participantes = {"a@gmail.com", "b@orvane.com"},
                       .projetos = {project("p", "P", {}, {client("z@gmail.com"), client("y@orvane.com")})},
                       .eu = "eu@orvane.com"},
         {}},
        {"client name as a phrase",
         ScoringInputs{.titulo = "Kickoff com a Acme Brasil", .projetos = {project("p", "Kickoff", "ACME Brasil")}},
         {{"p", 5.5, {titulo("ACME Brasil"), titulo("Kickoff")}}}},
        {"client name in a tag, shorter inside longer",
         ScoringInputs{.titulo = "[Acme] Weekly", .projetos = {project("p", "Suporte", "ACME S.A.")}},
         {{"p", 4.0, {titulo("ACME S.A.")}}}},
        {"client name: no phrase match for Weekly Acme",
         ScoringInputs{.titulo = "Weekly Acme", .projetos = {project("p", "Suporte", "ACME S.A.")}},
         {}},
        {"client name: a one-character name never matches",
         ScoringInputs{.titulo = "[X.] x", .projetos = {project("p", "Suporte", "X.")}},
         {}},
        {"client name: a tag needs 3 characters",
         ScoringInputs{.titulo = "[abx] daily", .projetos = {project("p", "Suporte", "Ab")}},
         {}},
        {"project words: two give 3",
         ScoringInputs{.titulo = "Migração portal", .projetos = {project("p", "Migração do Portal")}},
         {{"p", 3.0, {titulo("Migração do Portal")}}}},
        {"project words: three give 3 as well",
         ScoringInputs{.titulo = "migracao portal clientes", .projetos = {project("p", "Migração Portal Clientes")}},
         {{"p", 3.0, {titulo("Migração Portal Clientes")}}}},
        {"project words: one is below the threshold",
         ScoringInputs{.titulo = "portal", .projetos = {project("p", "Portal Novo")}},
         {}},
        {"project words: the client's words do not count",
         ScoringInputs{.titulo = "acme portal", .projetos = {project("p", "Acme Portal", "Acme Corp")}},
         {}},
        {"done or past projects are skipped without a meeting project",
         ScoringInputs{.titulo = "portal novo", .projetos = {ProjectEntry{"p", "Portal Novo", {}, {}, false}}},
         {}},
    };
    // The case name goes into every message, since all cases fail through the same few checks.
    for (const auto& c : cases) expect_scored(scored(c.in), c.want, c.name);
}

TEST(SugestaoPontuar, a_meeting_with_a_project_gets_only_that_project_at_any_score) {
    // Without its own project this meeting would have other candidates: the open project shares
    // two title words, and the past meeting belongs to a group without a project. Both have to be
    // ignored.
    ScoringInputs in{.titulo = "nada a ver",
                     .projeto_da_reuniao = "done",
                     .projetos = {project("open", "Nada Ver"), ProjectEntry{"done", "Feito", {}, {}, false}},
                     .historico = {past("nada ver", std::nullopt, 1, "g")},
                     .grupos = {{"g", IndexedGroup{std::nullopt, "Geral"}}}};
    // The own project is marked as not open and scores 0, below the usual threshold of 3, and is
    // returned all the same.
    expect_scored(scored(in), {{"done", 0.0, {}}}, "own project");
    // A project id that is not in the list yields no candidate of its own and does not reopen the
    // choice among the others.
    in.projeto_da_reuniao = "not-mirrored";
    auto only_type = pontuar_candidatos(in);
    EXPECT_TRUE(only_type.empty());  // no type mirrored: nothing at all
}

// A project whose participants score exactly `clients` × 4 + `internals` (+ 10 with a history
// match on the title "alfa").
struct Pontos {
    std::string id;
    // Stays at 3 or less in these tests: the points for client-side people stop at 12, so a fourth
    // would break the formula above.
    int clients;
    int internals;
    bool history = false;
};

// Builds one meeting attended by the people of every listed project. The shared domain c.com adds
// no points, because a project with client-side people here always has a direct match, and that
// rules the domain out.
ScoringInputs ranked(const std::vector<Pontos>& projects) {
    ScoringInputs in{.titulo = "alfa"};
    for (const auto& p : projects) {
        std::vector<ProjectPerson> people;
        // The project id at the front of each address keeps a person from scoring for two
        // projects.
        for (int i = 0; i < p.clients; ++i) people.push_back(client(p.id + "c" + std::to_string(i) + "@c.com"));
        for (int i = 0; i < p.internals; ++i) people.push_back(internal(p.id + "i" + std::to_string(i) + "@o.com"));
        // The addresses have to be copied before the next line moves people away.
        for (const auto& person : people) in.participantes.push_back(person.email);
        // "Projeto" and the id share no word with "alfa", so the title adds no points. The ids
        // also decide ties, since the titles differ only there.
        in.projetos.push_back(project(p.id, "Projeto " + p.id, {}, std::move(people)));
        // An equal title has similarity 1 and so brings the full 10 points.
        if (p.history) in.historico.push_back(past("alfa", p.id, 1));
    }
    return in;
}

TEST(SugestaoPontuar, ranking_keeps_the_first_and_those_at_sixty_percent_of_it_three_at_most) {
    struct Case {
        const char* name;
        std::vector<Pontos> projects;
        std::vector<std::string> want;
    };
    const Pontos twenty{"a", 2, 2, true};  // 10 + 8 + 2
    const Pontos thirteen{"b", 3, 1};
    const Pontos twelve{"c", 3, 0};
    const Pontos eleven{"d", 2, 3};
    const Pontos two{"e", 0, 2};  // below the threshold of 3
    // With 20 in front the cut lies at 12: 11 falls out, 13 stays, and 12 stays because the bound
    // is inclusive. In the third case four projects tie at 12; by title the order is c, f, g, h,
    // and h is the one over the limit. In the last case e has only 2 points and is dropped.
    const std::vector<Case> cases = {
        {"20, 11 and 13", {twenty, eleven, thirteen}, {"a", "b"}},
        {"12 is exactly 60 % of 20", {twenty, eleven, thirteen, twelve}, {"a", "b", "c"}},
        {"at most three", {twelve, Pontos{"f", 3, 0}, Pontos{"g", 3, 0}, Pontos{"h", 3, 0}}, {"c", "f", "g"}},
        {"under the threshold is dropped before the cut", {two, eleven}, {"d"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Reading projectId without a check works because these inputs contain no groups or types,
        // so each candidate stands for a project.
        for (const auto& s : pontuar_candidatos(ranked(c.projects))) got.push_back(*s.projectId);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(SugestaoPontuar, equal_scores_order_by_project_title_in_bytes) {
    ScoringInputs in{.titulo = "portal novo"};
    // Each title shares "portal" and "novo" with the meeting and scores 3, so the titles alone
    // decide. In bytes the capital P comes before the small p, which puts project 2 ahead of
    // project 3; an order that ignored case would see those two as equal. The input order differs
    // from the expected one on purpose.
    in.projetos = {project("1", "portal novo b"), project("2", "Portal novo a"), project("3", "portal novo a")};
    auto got = pontuar_candidatos(in);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].projeto, "Portal novo a");
    EXPECT_EQ(got[1].projeto, "portal novo a");
    EXPECT_EQ(got[2].projeto, "portal novo b");
}

TEST(SugestaoPontuar, groups_and_types_come_from_the_most_similar_past_meeting) {
    ScoringInputs in{.titulo = "daily squad pagamentos"};
    in.projetos = {project("p", "Squad Pagamentos")};
    in.tipos = {TypeEntry{"t1", "Daily", "Rituais › Daily"}, TypeEntry{"t2", "Review", "Review"}};
    // gp belongs to the candidate p, gq to a project that is not in the list, and geral to none,
    // which allows it to be suggested by itself.
    in.grupos = {{"gp", IndexedGroup{"p", "Time A"}},
                 {"gq", IndexedGroup{"q", "De outro"}},
                 {"geral", IndexedGroup{std::nullopt, "Geral"}}};
    // Group and type are chosen separately and may come from different meetings. The meeting at 9
    // gives p its type t2, but its group gq belongs to q, so the group comes from the next one, at
    // 8.
    in.historico = {past("daily squad pagamentos", "p", 9, "gq", "t2"),  // group of another project
                    past("daily squad pagamentos", "p", 8, "gp", "t1"),
                    past("daily pagamentos", std::nullopt, 7, "geral", "t2"),
                    past("daily squad pagamentos", std::nullopt, 6, "geral")};
    auto got = pontuar_candidatos(in);
    // p has 10 points for history and 3 for two shared words. The general group's 10 is above 60 %
    // of 13, which is 7.8, so both stay.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].projectId, "p");
    EXPECT_EQ(got[0].groupId, "gp");
    EXPECT_EQ(got[0].grupo, "Time A");
    EXPECT_EQ(got[0].meetingTypeId, "t2");  // the project's most similar meeting with a type
    EXPECT_EQ(got[0].tipo, "Review");
    EXPECT_EQ(got[0].motivos[0], historico("daily squad pagamentos", 9));
    // The general group keeps its most similar meeting; its type is chosen without a project.
    EXPECT_EQ(got[1].projectId, std::nullopt);
    EXPECT_EQ(got[1].groupId, "geral");
    // The meeting at 6 has exactly this title and scores the full 10. The one at 7 is later but
    // shares only two of the three words, so similarity goes before time.
    EXPECT_DOUBLE_EQ(got[1].score, 10.0);
    EXPECT_EQ(got[1].motivos, (std::vector<Motivo>{historico("daily squad pagamentos", 6)}));
    // The meeting at 6 has no type. The one at 7 is the only past meeting without a project that
    // has one, so t2 comes from there.
    EXPECT_EQ(got[1].meetingTypeId, "t2");
}

TEST(SugestaoPontuar, the_type_alone_when_nothing_else_is_found) {
    struct Case {
        const char* name;
        ScoringInputs in;
        // No value means that the whole answer is expected to be empty, not a suggestion without a
        // type.
        std::optional<std::string> type;
        std::vector<Motivo> motivos;
    };
    const std::vector<TypeEntry> tipos = {TypeEntry{"d", "Daily", "Daily"},
                                          TypeEntry{"dt", "Daily time", "Rituais › Daily time"},
                                          TypeEntry{"x", "Time", "Time"}};
    // By words, a type qualifies only when the title holds all its words: "daily" picks Daily and
    // not "Daily time", while "Daily time" picks the longer name. Daily and Time tie at one word
    // each, and the later in the list wins. In the third case words would choose dt, but the past
    // meeting without a project decides for x; the later one under p is passed over. A title
    // without usable words matches nothing, not even a type of the same name.
    const std::vector<Case> cases = {
        {"by words: the type with the most words",
         ScoringInputs{.titulo = "Daily time", .tipos = tipos},
         "dt",
         {titulo("Daily time")}},
        {"by words: equal counts take the last",
         ScoringInputs{.titulo = "daily time", .tipos = {tipos[0], tipos[2]}},
         "x",
         {titulo("Time")}},
        {"a past meeting's type comes first",
         ScoringInputs{.titulo = "daily time",
                       .historico = {past("daily time", std::nullopt, 4, std::nullopt, "x"),
                                     past("daily time", "p", 5, std::nullopt, "d")},
                       .tipos = tipos},
         "x",
         {historico("daily time", 4)}},
        {"an unknown past type falls through to words",
         ScoringInputs{
             .titulo = "daily", .historico = {past("daily", std::nullopt, 4, std::nullopt, "gone")}, .tipos = tipos},
         "d",
         {titulo("Daily")}},
        {"a title of stop words and numbers has no words",
         ScoringInputs{.titulo = "Reunião 2024 de", .tipos = {TypeEntry{"r", "Reunião", "Reunião"}}},
         std::nullopt,
         {}},
        {"no types: nothing", ScoringInputs{.titulo = "daily"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto got = pontuar_candidatos(c.in);
        if (!c.type) {
            EXPECT_TRUE(got.empty()) << c.name;
            // There is no element to inspect, so the checks on got[0] have to be skipped.
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].meetingTypeId, c.type) << c.name;
        EXPECT_EQ(got[0].projectId, std::nullopt) << c.name;
        EXPECT_EQ(got[0].groupId, std::nullopt) << c.name;
        // A type-only answer carries no points and is exempt from the threshold of 3 that projects
        // must reach.
        EXPECT_DOUBLE_EQ(got[0].score, 0.0) << c.name;
        EXPECT_EQ(got[0].motivos, c.motivos) << c.name;
    }
}

TEST(SugestaoPontuar, a_suggestion_is_written_with_every_key_in_order) {
    // Only the project fields and the reasons are set, so the remaining keys show that a missing
    // value is written as null and not left out.
    Sugestao s;
    s.projectId = "p";
    s.projeto = "Projeto";
    s.motivos = {historico("Antiga", 5), convidados(1, 2), dominio("c.com"), titulo("Acme")};
    // The keys are not in alphabetical order, which a plain nlohmann::json object would impose, so
    // to_json has to keep insertion order. The score is not part of the output. Each reason starts
    // with its kind, followed by fields that depend on that kind.
    EXPECT_EQ(to_json(s).dump(),
              R"({"projectId":"p","projeto":"Projeto","cliente":null,"groupId":null,"grupo":null,)"
              R"("meetingTypeId":null,"tipo":null,"motivos":[{"kind":"historico","titulo":"Antiga","quando":5},)"
              R"({"kind":"convidados","cliente":1,"orvane":2},{"kind":"dominio","dominio":"c.com"},)"
              R"({"kind":"titulo","termo":"Acme"}]})");
}

}  // namespace
}  // namespace zub::sugestao
