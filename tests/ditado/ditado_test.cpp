// The pure parts of the chat dictation: close reasons, the language word, the socket address and
// the reading of turns.
#include <gtest/gtest.h>

#include "ditado/ditado.hpp"

namespace zub::ditado {
namespace {

TEST(Dictation, close_reasons_map_to_their_codes) {
    struct Case {
        std::string_view reason;
        std::string_view code;
    };
    // Reasons are compared whole and by exact case, so "Network" is as unknown as "outra coisa".
    // Unknown and empty reasons share the general dictation_failed, which lets the service add a
    // reason without leaving the user with no code.
    const Case cases[] = {
        {"network", "network"},
        {"invalido", "dictation_unavailable"},
        {"expirado", "dictation_unavailable"},
        {"sem_token", "dictation_unavailable"},
        {"stt_sessao", "dictation_unavailable"},
        {"incompleto", "dictation_unavailable"},
        {"stt_timeout", "dictation_unavailable"},
        {"stt_indisponivel", "dictation_unavailable"},
        {"stt_recusou_token", "dictation_unavailable"},
        {"ditado_nao_configurado", "dictation_unavailable"},
        {"forbidden", "dictation_forbidden"},
        {"sem_permissao", "dictation_forbidden"},
        {"nao_autorizado", "dictation_forbidden"},
        {"", "dictation_failed"},
        {"Network", "dictation_failed"},
        {"outra coisa", "dictation_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(codigo_do_fechamento(c.reason), c.code) << c.reason;
    // Reasons that mean a normal end are recognised by a separate check, because they lead to an
    // "end" event that carries the reason itself and not to an error code. This check is exact
    // about case too.
    for (auto end : {"silencio", "tempo", "stop", "saiu"}) EXPECT_TRUE(is_end_reason(end)) << end;
    for (auto other : {"Stop", "", "network", "SAIU"}) EXPECT_FALSE(is_end_reason(other)) << other;
}

TEST(Dictation, language_word_is_en_only_for_lower_case_en) {
    // The rule looks at the first two characters: "english" passes because it starts with "en",
    // while "e" is too short. The rest, Spanish and the empty string included, becomes "pt", so
    // the service gets one of two words.
    for (auto en : {"en", "en-US", "en-GB", "english"}) EXPECT_EQ(language_word(en), "en") << en;
    for (auto pt : {"pt-BR", "es", "", "e", "EN", "En-us"}) EXPECT_EQ(language_word(pt), "pt") << pt;
}

TEST(Dictation, socket_address_escapes_the_token_and_joins_an_existing_query) {
    struct Case {
        std::string_view url, token, expected;
    };
    // The parameters start with "?" on a bare address and with "&" when it already has a query. In
    // the last case an unescaped token would add a second "lang" at its "&" and cut the address
    // off at its "#"; escaped, it stays one value, with the space written as "+".
    const Case cases[] = {
        {"wss://stt.example/ws", "abc", "wss://stt.example/ws?token=abc&lang=pt"},
        {"wss://stt.example/ws?region=br", "abc", "wss://stt.example/ws?region=br&token=abc&lang=pt"},
        {"wss://stt.example/ws", "a&lang=en#x y", "wss://stt.example/ws?token=a%26lang%3Den%23x+y&lang=pt"},
    };
    for (const auto& c : cases) EXPECT_EQ(dictation_address(c.url, c.token, "pt"), c.expected) << c.url;
}

TEST(Dictation, turns_are_read_leniently_and_text_is_required) {
    struct Case {
        const char* frame;
        std::optional<nlohmann::json> event;  // none: no turn
    };
    // Only the type and a string "text" are required. A "turn" that is not a whole number in the
    // signed 64-bit range becomes null: 3.5 does, and so does 9223372036854775808, one above the
    // maximum. A "final" that is not a boolean counts as false. Negative turns and empty text are
    // kept as they are.
    const Case cases[] = {
        {R"({"type":"turn","turn":3,"text":"olá","final":true})",
         nlohmann::json{{"kind", "turn"}, {"turn", 3}, {"text", "olá"}, {"final", true}}},
        {R"({"type":"turn","turn":3.5,"text":"a"})",
         nlohmann::json{{"kind", "turn"}, {"turn", nullptr}, {"text", "a"}, {"final", false}}},
        {R"({"type":"turn","text":"a","final":"yes"})",
         nlohmann::json{{"kind", "turn"}, {"turn", nullptr}, {"text", "a"}, {"final", false}}},
        {R"({"type":"turn","turn":9223372036854775808,"text":"a"})",
         nlohmann::json{{"kind", "turn"}, {"turn", nullptr}, {"text", "a"}, {"final", false}}},
        {R"({"type":"turn","turn":-2,"text":""})",
         nlohmann::json{{"kind", "turn"}, {"turn", -2}, {"text", ""}, {"final", false}}},
        {R"({"type":"turn","turn":1,"text":5})", std::nullopt},
        {R"({"type":"turn","turn":1})", std::nullopt},
        {R"({"type":"ready","text":"a"})", std::nullopt},
        {R"(["turn"])", std::nullopt},
        {"não é json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto turno = ler_turno_do_ditado(c.frame);
        // This has to stop the test on a mismatch, because the comparison below reads the expected
        // event and that is empty for frames that give no turn.
        ASSERT_EQ(turno.has_value(), c.event.has_value()) << c.frame;
        if (turno) {
            EXPECT_EQ(nlohmann::json(turn_event(*turno)), *c.event) << c.frame;
        }
    }
}

}  // namespace
}  // namespace zub::ditado
