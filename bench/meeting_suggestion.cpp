// `meeting_suggestion` runs on the main thread: with 1000 classified past meetings and 300
// mirrored projects (8 people each, a client, a group) it must answer in under 5 ms.
// BM_meeting_suggestion times the command body (its storage reads, the scoring and the JSON);
// BM_pontuar_candidatos the scoring alone on the same inputs, already read.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "commands/args.hpp"
#include "commands/sugestao.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/sqlite.hpp"
#include "storage/stats.hpp"
#include "storage/store.hpp"
#include "storage/suggestion_reads.hpp"
#include "sugestao/pontuar_candidatos.hpp"
#include "sugestao/sugerir_classificacao.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;

// A synthetic workspace is built once, with clients, projects, people, groups, types and
// classified meetings, plus one unclassified meeting "m" whose clues point to different projects.
// One benchmark runs the whole command on "m" through the store; the other reads the same
// workspace into ScoringInputs before its loop and times the scoring alone. The second one repeats
// the title, the participants, the user and the day by hand, so a change to "m" or to the
// command's arguments has to be made there too.
constexpr int kHistory = 1000;
constexpr int kProjects = 300;
constexpr int kPeople = 8;
constexpr int kTypes = 20;

const char* const kWords[] = {"alinhamento", "sprint", "review", "portal",  "pagamentos", "migração", "orçamento",
                              "roadmap",     "squad",  "daily",  "cliente", "contrato",   "entrega",  "suporte"};

std::string words(int seed, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (!out.empty()) out += ' ';
        // With 14 words, seed * 7 is 0 or 7 modulo 14, so only the parity of the seed counts: an
        // even seed with count 3 gives entries 0, 3 and 6 ("alinhamento portal orçamento"), an odd
        // one 7, 10 and 13 ("roadmap cliente suporte"). Steps of 3 repeat no word within 14.
        out += kWords[(seed * 7 + i * 3) % std::size(kWords)];
    }
    return out;
}

struct Data {
    test::TestApp t;

    Data() {
        Store& store = *t.app().state<Store>();
        std::vector<Client> clients;
        std::vector<Project> projects;
        for (int p = 0; p < kProjects; ++p) {
            Client c;
            c.id = "c" + std::to_string(p);
            c.name = "Cliente " + std::to_string(p) + " Ltda.";
            clients.push_back(c);
            Project project;
            project.id = "p" + std::to_string(p);
            project.clientId = c.id;
            project.title = "Projeto " + words(p, 3);
            // Every tenth project, 30 of the 300, ended before the day both benchmarks pass as
            // today; the others have no end date.
            project.endDate = p % 10 == 0 ? std::optional<std::string>("2020-01-01") : std::nullopt;
            for (int i = 0; i < kPeople; ++i) {
                Person person;
                person.id = project.id + "-u" + std::to_string(i);
                // Even numbers are internal and odd ones are client people, four of each per
                // project.
                person.side = i % 2 == 0 ? PersonSide::internal : PersonSide::client;
                person.name = "Pessoa " + std::to_string(i);
                // Internal addresses leave out the project number, so the same four people are in
                // all 300 projects and do not tell them apart. Client addresses carry it, so each
                // belongs to one project.
                person.email = person.side == PersonSide::internal
                                   ? "pessoa" + std::to_string(i) + "@orvane.com.br"
                                   : "contato" + std::to_string(i) + "@cliente" + std::to_string(p) + ".com";
                project.people.push_back(person);
            }
            projects.push_back(project);
        }
        ZUB_MUST(replace_workspace_mirror(store, clients, projects));
        for (int p = 0; p < kProjects; ++p) {
            ZUB_MUST(replace_groups(store, "p" + std::to_string(p),
                                    {Grupo{"g" + std::to_string(p), "Grupo " + std::to_string(p), {}, {}, {}}}));
        }
        // One more group is stored with no project, beside the one group of each project.
        ZUB_MUST(replace_groups(store, std::nullopt, {Grupo{"geral", "Geral", {}, {}, {}}}));
        std::vector<MeetingType> types;
        for (int i = 0; i < kTypes; ++i) {
            MeetingType type;
            type.id = "t" + std::to_string(i);
            type.name = words(i, 1);
            // The types form a tree of two levels: t0 is the root and t1 to t19 are its children.
            if (i > 0) type.parentId = "t0";
            types.push_back(type);
        }
        ZUB_MUST(replace_meeting_types(store, types));
        ZUB_MUST(store.with([&](db::Connection& db) -> StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            auto st = ZUB_TRY(
                db.prepare("INSERT INTO meetings (id, title, started_at_ms, project_id, group_id, meeting_type_id) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            for (int i = 0; i < kHistory; ++i) {
                // The history wraps around the projects: p0 to p99 get four meetings and the rest
                // three. As 300 is a multiple of 20, a project has the same type each time:
                // meetings 47, 347, 647 and 947 all have p47, g47 and t7.
                const int p = i % kProjects;
                st.reset();
                st.bind_all("h" + std::to_string(i), "Reunião de " + words(i, 3), std::int64_t{1'700'000'000'000} + i,
                            "p" + std::to_string(p), "g" + std::to_string(p), "t" + std::to_string(i % kTypes));
                ZUB_TRY_VOID(st.run());
            }
            return tx.commit();
        }));
        // This meeting starts later than all the history and has no project, group or type. The
        // title and the first attendee point to client 7, the second is in every project, and the
        // third is in none.
        Meeting m;
        m.id = "m";
        m.title = "Sprint review do portal de pagamentos [Cliente 7]";
        m.startedAtMs = 1'800'000'000'000;
        m.attendees = {Attendee{"Contato", "contato1@cliente7.com"}, Attendee{"Pessoa", "pessoa2@orvane.com.br"},
                       Attendee{"Fulano", "fulano@gmail.com"}};
        ZUB_MUST(insert_meeting(store, m));
        // The guest is stored apart from the attendees and belongs to client 9, so the command has
        // to read both places and weigh a second project.
        ZUB_MUST(upsert_guest(store, "m", "g1", "Convidado", std::string("contato3@cliente9.com"), PersonSide::client));
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_meeting_suggestion(benchmark::State& state) {
    Data& d = data();
    // Built once, outside the timing. The day is an argument, so the result does not drift with
    // the date on which the benchmark runs.
    const Args args(d.t.app(), "meeting_suggestion",
                    nlohmann::json{{"meetingId", "m"}, {"hoje", "2024-06-01"}, {"eu", "pessoa0@orvane.com.br"}});
    for (auto _ : state) {
        auto answer = commands::meeting_suggestion(args);
        // An empty answer ends the run, since its time would not be that of a full suggestion. For
        // a JSON value, empty is also true for null.
        if (!answer || answer->empty()) throw std::runtime_error("no suggestion");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_meeting_suggestion)->Unit(benchmark::kMillisecond);

void BM_pontuar_candidatos(benchmark::State& state) {
    Data& d = data();
    Store& store = *d.t.app().state<Store>();
    sugestao::ScoringInputs in;
    in.titulo = "Sprint review do portal de pagamentos [Cliente 7]";
    // The three attendees of "m" followed by its guest, merged here by hand.
    in.participantes = {"contato1@cliente7.com", "pessoa2@orvane.com.br", "fulano@gmail.com", "contato3@cliente9.com"};
    in.eu = "pessoa0@orvane.com.br";
    for (const auto& project : ZUB_MUST(suggestion_projects(store))) {
        // The people list starts empty and is filled below with just the address and side of each
        // person. The last field is worked out here, for the same day the command gets.
        sugestao::ProjectEntry entry{project.id,
                                     project.title,
                                     project.client_name,
                                     {},
                                     sugestao::active_project(project.done, project.end_date, "2024-06-01")};
        for (const auto& person : project.people) entry.pessoas.push_back({person.email, person.side});
        in.projetos.push_back(entry);
        // The group id is rebuilt from the project id by swapping the first letter, so p12 gives
        // g12; this relies on the naming used in Data.
        in.grupos.emplace("g" + project.id.substr(1), sugestao::IndexedGroup{project.id, "Grupo"});
    }
    in.historico = ZUB_MUST(recent_classified_meetings(store, "m", sugestao::kHistoryLimit));
    in.tipos = sugestao::type_entries(ZUB_MUST(all_meeting_types(store)));
    // Everything is in memory by now, so no storage read falls inside the timed loop.
    for (auto _ : state) benchmark::DoNotOptimize(sugestao::pontuar_candidatos(in));
}
BENCHMARK(BM_pontuar_candidatos)->Unit(benchmark::kMillisecond);

}  // namespace
