/*
 * Checks the texts and codes that auth failures turn into, from an `AuthError` itself to the
 * summaries of an OAuth error body, a JSON read error and a failed HTTP request. The tests share
 * no state and need neither a server nor an app: they build their input in place and compare the
 * resulting strings. The one on logging reads what was written through a `log::Capture`.
 */
#include <gtest/gtest.h>

#include "auth/auth_error.hpp"
#include "config/settings.hpp"
#include "lib/log.hpp"

namespace zub::auth {
namespace {

using Kind = AuthError::Kind;

TEST(AuthErrorTexts, every_variant_has_its_text_and_code) {
    struct Case {
        Kind kind;
        std::string_view code;
        std::string text;
    };
    // Read from the build's own settings, so the DomainNotAllowed row follows whatever domain the
    // build carries.
    const std::string domain = Settings::from_build().mail_domain;
    const Case cases[] = {
        {Kind::Config, "config", "config de auth indisponível no backend"},
        {Kind::NotConfigured, "not_configured", "backend não configurou Entra (tenant/client vazios)"},
        {Kind::Browser, "browser", "falha ao abrir o navegador"},
        {Kind::Callback, "callback", "falha no callback de loopback"},
        {Kind::Denied, "denied", "login cancelado ou negado"},
        {Kind::StateMismatch, "state_mismatch", "state inválido (possível CSRF)"},
        {Kind::TokenExchange, "token_exchange", "falha ao trocar o código por token"},
        {Kind::Refresh, "refresh", "falha ao renovar a sessão: "},
        {Kind::SessionExpired, "session_expired", "sessão expirada — entre novamente"},
        {Kind::IdToken, "id_token", "id_token ausente ou inválido"},
        {Kind::DomainNotAllowed, "domain_not_allowed", "conta fora do domínio permitido (@" + domain + ")"},
        {Kind::Network, "network", "erro de rede"},
        {Kind::Keychain, "keychain", "erro no keychain"},
    };
    for (const auto& c : cases) {
        // `of` takes the kind alone, with no detail. That is why the Refresh text in the table
        // ends right after its colon and space.
        auto error = AuthError::of(c.kind);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.log_text(), c.text) << c.code;
    }
}

TEST(AuthErrorTexts, refresh_shows_its_detail_but_its_code_never_depends_on_it) {
    auto error = AuthError::refresh("invalid_grant AADSTS70008");
    EXPECT_EQ(error.log_text(), "falha ao renovar a sessão: invalid_grant AADSTS70008");
    EXPECT_EQ(error.code(), "refresh");
}

TEST(AuthErrorCode, logs_the_action_and_text_under_the_commands_target_and_answers_the_code) {
    // Must exist before the call, so that it is in place when the record is written.
    log::Capture capture;
    EXPECT_EQ(auth_error_code("login", AuthError::refresh("x")), "refresh");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "zub_desktop_lib::commands::auth");
    EXPECT_EQ(records[0].message, "auth falhou");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The fields compare as an ordered list, so `action` has to come before `error`. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(records[0].fields, (Fields{{"action", "login"}, {"error", "falha ao renovar a sessão: x"}}));
}

TEST(OAuthErrorSummary, takes_the_error_code_and_the_first_word_that_begins_with_aadsts) {
    struct Case {
        std::string body;
        std::string error;
        std::string aadsts;
    };
    // A word counts only if it begins with AADSTS: in "codeAADSTS1 trace AADSTS9002313 rest" the
    // first is passed over and the second is taken. A no-break space separates words too, and
    // trailing colons are dropped. An `error` that is missing, null, a number or given twice
    // becomes "erro_desconhecido", yet a missing one does not stop the description from being
    // read.
    const Case cases[] = {
        {R"({"error":"invalid_grant","error_description":"AADSTS70008: The refresh token has expired."})",
         "invalid_grant", "AADSTS70008"},
        {R"({"error":"invalid_grant","error_description":"Falhou:\u00a0AADSTS50173:: The grant was revoked"})",
         "invalid_grant", "AADSTS50173"},
        {R"({"error":"invalid_grant","error_description":"codeAADSTS1 trace AADSTS9002313 rest"})", "invalid_grant",
         "AADSTS9002313"},
        {R"({"error":"invalid_client","error_description":"no code here"})", "invalid_client", ""},
        {R"({"error":"invalid_client","extra":1})", "invalid_client", ""},
        {"not json", "erro_desconhecido", ""},
        {"", "erro_desconhecido", ""},
        {R"({"error_description":"AADSTS1: x"})", "erro_desconhecido", "AADSTS1"},
        {R"({"error":null})", "erro_desconhecido", ""},
        {R"({"error":"a","error":"b"})", "erro_desconhecido", ""},
        {R"({"error":5})", "erro_desconhecido", ""},
    };
    for (const auto& c : cases) {
        auto summary = oauth_error_summary(c.body);
        EXPECT_EQ(summary.error, c.error) << c.body;
        EXPECT_EQ(summary.aadsts, c.aadsts) << c.body;
    }
}

TEST(JsonErrorText, names_the_class_and_the_place_where_reading_stopped) {
    // The text ends while the object is still open, which is class Eof and not Syntax. Only the
    // start of the message is compared, so the exact column stays free.
    auto eof = json::parse_strict("{");
    ASSERT_FALSE(eof);
    auto eof_text = json_error_text(json::read_error_from(eof.error()));
    EXPECT_TRUE(eof_text.starts_with("Eof (linha 1, coluna ")) << eof_text;

    auto syntax = json::parse_strict("{\n  \"a\": tru\n}");
    ASSERT_FALSE(syntax);
    auto syntax_text = json_error_text(json::read_error_from(syntax.error()));
    EXPECT_TRUE(syntax_text.starts_with("Syntax (linha 2, coluna ")) << syntax_text;

    auto data = json::read_text<OAuthError>("{\"error\":\n5}");
    ASSERT_FALSE(data);
    EXPECT_EQ(json_error_text(data.error()), "Data (linha 2, coluna 2)");
}

TEST(ErrorChainText, joins_the_error_and_its_causes_outermost_first) {
    EXPECT_EQ(error_chain_text({"a", {}, {}, false}), "a");
    EXPECT_EQ(error_chain_text({"envio falhou", {"conexão recusada", "porta 443"}, {}, false}),
              "envio falhou: conexão recusada: porta 443");
}

TEST(DescribeHttpError, body_decode_failures_show_only_the_json_position) {
    json::ReadError cause{json::ErrorClass::Syntax, 1, 4, "expected value"};
    // With the last flag true, the message and causes are left out and only the class and position
    // of the JSON error remain, or nothing more than "corpo inválido" when there is none. With the
    // flag false, the whole chain is shown.
    EXPECT_EQ(describe_http_error({"error decoding response body", {"expected value"}, cause, true}),
              "corpo inválido: Syntax (linha 1, coluna 4)");
    EXPECT_EQ(describe_http_error({"error decoding response body", {"io"}, {}, true}), "corpo inválido");
    EXPECT_EQ(describe_http_error({"error sending request", {"connection refused"}, {}, false}),
              "error sending request: connection refused");
}

}  // namespace
}  // namespace zub::auth
