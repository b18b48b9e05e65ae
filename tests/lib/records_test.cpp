#include <gtest/gtest.h>

#include "auth/refusal_bodies.hpp"
#include "backup/records.hpp"
#include "chat/records.hpp"
#include "directory/records.hpp"
#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"
#include "live/sala.hpp"
#include "nota/records.hpp"
#include "sugestao/records.hpp"

namespace zub {
namespace {

using Json = nlohmann::json;

template <class J>
std::string text(const J& value) {
    return json::compact(value);
}

TEST(Records, are_written_compact_with_keys_in_declared_order_and_nulls_kept) {
    PersonProfile bare;
    bare.id = "p1";
    bare.name = "Ana";
    bare.email = "ana@orvane.com.br";
    PersonProfile full{.id = "p2",
                       .name = "Bia",
                       .email = "bia@orvane.com.br",
                       .image = "https://img.example/b.png",
                       .active = false,
                       .jobTitle = "Dev",
                       .sector = "TI",
                       .manager = ProfileManager{"Caio", "caio@orvane.com.br"},
                       .projects = {ProfileProject{"pr1", "Portal", "Líder", ProfileClient{"c1", "ACME"}},
                                    ProfileProject{"pr2", "Interno", std::nullopt, std::nullopt}}};
    struct Case {
        std::string got;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {text(to_json(bare)),
         R"({"id":"p1","name":"Ana","email":"ana@orvane.com.br","image":null,"active":true,"jobTitle":null,)"
         R"("sector":null,"manager":null,"projects":[]})"},
        {text(to_json(full)),
         R"({"id":"p2","name":"Bia","email":"bia@orvane.com.br","image":"https://img.example/b.png","active":false,)"
         R"("jobTitle":"Dev","sector":"TI","manager":{"name":"Caio","email":"caio@orvane.com.br"},"projects":[)"
         R"({"id":"pr1","title":"Portal","role":"Líder","client":{"id":"c1","name":"ACME"}},)"
         R"({"id":"pr2","title":"Interno","role":null,"client":null}]})"},
        {text(to_json(DirectoryPerson{"d1", "Zé", "ze@orvane.com.br", std::nullopt})),
         R"({"id":"d1","name":"Zé","email":"ze@orvane.com.br","jobTitle":null})"},
        {text(to_json(DirectoryPerson{"d1", "Zé", "ze@orvane.com.br", "Analista"})),
         R"({"id":"d1","name":"Zé","email":"ze@orvane.com.br","jobTitle":"Analista"})"},
        {text(to_json(MotivoDaSugestao{MotivoDaSugestao::Historico{"Daily", 1700000000000}})),
         R"({"kind":"historico","titulo":"Daily","quando":1700000000000})"},
        {text(to_json(MotivoDaSugestao{MotivoDaSugestao::GuestCounts{}})),
         R"({"kind":"convidados","cliente":0,"orvane":0})"},
        {text(to_json(MotivoDaSugestao{MotivoDaSugestao::GuestCounts{3, 2}})),
         R"({"kind":"convidados","cliente":3,"orvane":2})"},
        {text(to_json(MotivoDaSugestao{MotivoDaSugestao::EmailDomain{"acme.com"}})),
         R"({"kind":"dominio","dominio":"acme.com"})"},
        {text(to_json(MotivoDaSugestao{MotivoDaSugestao::Titulo{"sprint"}})), R"({"kind":"titulo","termo":"sprint"})"},
        {text(to_json(Presente{"ana@orvane.com.br", std::nullopt})), R"({"email":"ana@orvane.com.br","name":null})"},
        {text(to_json(Presente{"ana@orvane.com.br", "Ana"})), R"({"email":"ana@orvane.com.br","name":"Ana"})"},
        {text(to_json(ArquivoDaLousa{"data:image/png;base64,AAAA", "image/png"})),
         R"({"dataUrl":"data:image/png;base64,AAAA","mimeType":"image/png"})"},
        {text(to_json(NotaDaSala{"m1", "AQID"})), R"({"meetingId":"m1","update":"AQID"})"},
        {text(to_json(ResultadoDaBusca{"n1", "…o trecho…"})), R"({"id":"n1","trecho":"…o trecho…"})"},
        {text(to_json(BackupInfo{"b1", "2026-01-02T03:04:05Z", 18446744073709551615ull})),
         R"({"id":"b1","createdAt":"2026-01-02T03:04:05Z","sizeBytes":18446744073709551615})"},
        {text(ask_phase_payload("m1", "pensando")), R"({"meetingId":"m1","phase":"pensando"})"},
        {text(ask_failed_payload("m1", "network")), R"({"meetingId":"m1","code":"network"})"},
        {text(chat_phase_payload("c1", "buscando")), R"({"chatId":"c1","phase":"buscando"})"},
        {text(chat_delta_payload("c1", "Olá \"mundo\"")), R"({"chatId":"c1","text":"Olá \"mundo\""})"},
        {text(chat_failed_payload("c1", "unauthorized")), R"({"chatId":"c1","code":"unauthorized"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Records, document_kinds_are_written_as_their_texts_in_order) {
    std::vector<std::string_view> got;
    for (auto tipo : {DocumentKind::word, DocumentKind::excel, DocumentKind::powerpoint, DocumentKind::pdf,
                      DocumentKind::texto, DocumentKind::codigo})
        got.push_back(document_kind_text(tipo));
    EXPECT_EQ(got, (std::vector<std::string_view>{"word", "excel", "powerpoint", "pdf", "texto", "codigo"}));
}

TEST(SpeakerGuessLists, send_only_hints_of_requested_labels_and_leave_out_the_named_person) {
    std::vector<RoomVoiceHint> hints = {{"voz grave", "A"}, {"fala rápido", "B"}, {"sotaque", "C"}};
    EXPECT_EQ(text(voice_hint_entries(hints, {"C", "A"})),
              R"([{"hint":"voz grave","label":"A"},{"hint":"sotaque","label":"C"}])");
    EXPECT_EQ(text(voice_hint_entries(hints, {})), "[]");
    EXPECT_EQ(text(voice_hint_entries(hints, {"Z"})), "[]");

    std::vector<KnownSpeaker> known = {{"A", "Ana", "p1"}, {"B", "Bia", std::nullopt}, {"C", "Caio", "p2"}};
    EXPECT_EQ(text(known_speaker_entries(known, std::string("p1"))),
              R"([{"label":"B","name":"Bia"},{"label":"C","name":"Caio"}])");
    EXPECT_EQ(text(known_speaker_entries(known, std::nullopt)),
              R"([{"label":"A","name":"Ana"},{"label":"B","name":"Bia"},{"label":"C","name":"Caio"}])");
}

TEST(RoomCallList, keeps_only_people_of_the_organisation) {
    auto allowed = [](std::string_view email) { return email.ends_with("@orvane.com.br"); };
    std::vector<RoomCallee> people = {{"ana@orvane.com.br", "Ana"}, {"x@acme.com", "X"}, {"bia@orvane.com.br", "Bia"}};
    EXPECT_EQ(text(room_call_entries(people, allowed)),
              R"([{"email":"ana@orvane.com.br","name":"Ana"},{"email":"bia@orvane.com.br","name":"Bia"}])");
    EXPECT_EQ(text(room_call_entries({{"x@acme.com", "X"}, {"", "Sem e-mail"}}, allowed)), "[]");
}

TEST(RefusalBodies, read_error_texts_skip_unknown_keys_and_refuse_a_key_given_twice) {
    struct Case {
        std::string body;
        std::optional<Problema> expected;  // none: the read fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"error":"versao_mudou","extra":{"a":[1,2]}})", Problema{"versao_mudou", std::nullopt}, ""},
        {R"({"error":"outro_editando","message":"Ana está editando"})", Problema{"outro_editando", "Ana está editando"},
         ""},
        {R"({})", Problema{}, ""},
        {R"({"error":null})", Problema{}, ""},
        {R"({"error":"a","error":"b"})", std::nullopt, "duplicate field `error` at line 1 column 21"},
        {R"({"error":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"message":["x"]})", std::nullopt, "invalid type: sequence, expected a string"},
        {R"(["error"])", std::nullopt, "invalid type: sequence, expected struct Problema"},
        {R"("recusado")", std::nullopt, "invalid type: string \"recusado\", expected struct Problema"},
    };
    for (const auto& c : cases) {
        auto got = read_problema(c.body);
        if (c.expected) {
            ASSERT_TRUE(got) << c.body << " -> " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error(), c.error) << c.body;
        }
    }
    EXPECT_FALSE(read_problema("<html>502</html>"));

    auto ai = read_problem(R"({"error":"copilot_teto","message":"ignored"})");
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->error, "copilot_teto");
    EXPECT_EQ(read_problem("[]").error(), "invalid type: sequence, expected struct Problem");
}

TEST(BackupInfoReader, reads_the_backend_list_entry_and_names_the_record_on_mismatch) {
    auto ok =
        json::read<BackupInfo>(Json::parse(R"({"id":"b1","createdAt":"2026-01-02T03:04:05Z","sizeBytes":42,"k":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (BackupInfo{"b1", "2026-01-02T03:04:05Z", 42}));

    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"createdAt":"x","sizeBytes":1})", "missing field `id`"},
        {R"({"id":"b1","sizeBytes":1})", "missing field `createdAt`"},
        {R"({"id":"b1","createdAt":"x"})", "missing field `sizeBytes`"},
        {R"({"id":"b1","createdAt":"x","sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"b1","createdAt":"x","sizeBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"b1","createdAt":null,"sizeBytes":1})", "invalid type: null, expected a string"},
        {R"(null)", "invalid type: null, expected struct BackupInfo"},
    };
    for (const auto& c : cases) {
        auto got = json::read<BackupInfo>(Json::parse(c.body));
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
    auto list = json::read<std::vector<BackupInfo>>(Json::parse(R"([{"id":"a","createdAt":"t","sizeBytes":0}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace zub
