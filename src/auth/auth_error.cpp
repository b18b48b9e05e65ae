/*
 * Gives each authentication failure two forms, a Portuguese text for the log and a short code for
 * the caller, and condenses failures of HTTP exchanges into loggable text. `auth_error_code` joins
 * the first two: it logs the text and returns the code. For an OAuth error body, the summary keeps
 * the error name and one AADSTS word, leaving out the rest of the description. For a failed
 * request, the chain of causes is joined, unless the body could not be decoded.
 */
#include "auth/auth_error.hpp"

#include <fmt/format.h>

#include "config/settings.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"

namespace zub::auth {

// Only `Refresh` includes `detail`; the other kinds have texts that ignore it. There is no default
// label, so a compiler with switch warnings on can point out a new kind without a case, and the
// final return covers values outside the enumeration. A new kind needs an entry in `code` too.
std::string AuthError::log_text() const {
    switch (kind) {
        case Kind::Config:
            return "config de auth indisponível no backend";
        case Kind::NotConfigured:
            return "backend não configurou Entra (tenant/client vazios)";
        case Kind::Browser:
            return "falha ao abrir o navegador";
        case Kind::Callback:
            return "falha no callback de loopback";
        case Kind::Denied:
            return "login cancelado ou negado";
        case Kind::StateMismatch:
            return "state inválido (possível CSRF)";
        case Kind::TokenExchange:
            return "falha ao trocar o código por token";
        case Kind::Refresh:
            return fmt::format("falha ao renovar a sessão: {}", detail);
        case Kind::SessionExpired:
            return "sessão expirada — entre novamente";
        case Kind::IdToken:
            return "id_token ausente ou inválido";
        case Kind::DomainNotAllowed:
            return fmt::format("conta fora do domínio permitido (@{})", Settings::from_build().mail_domain);
        case Kind::Network:
            return "erro de rede";
        case Kind::Keychain:
            return "erro no keychain";
    }
    return "erro no keychain";
}

// The views point at string literals, so they stay valid after the error is gone. `detail` never
// shows up here, which leaves the log as the place to find it.
std::string_view AuthError::code() const {
    switch (kind) {
        case Kind::Config:
            return "config";
        case Kind::NotConfigured:
            return "not_configured";
        case Kind::Browser:
            return "browser";
        case Kind::Callback:
            return "callback";
        case Kind::Denied:
            return "denied";
        case Kind::StateMismatch:
            return "state_mismatch";
        case Kind::TokenExchange:
            return "token_exchange";
        case Kind::Refresh:
            return "refresh";
        case Kind::SessionExpired:
            return "session_expired";
        case Kind::IdToken:
            return "id_token";
        case Kind::DomainNotAllowed:
            return "domain_not_allowed";
        case Kind::Network:
            return "network";
        case Kind::Keychain:
            return "keychain";
    }
    return "keychain";
}

// Logs on every call, so calling it twice for one failure writes two warnings.
std::string auth_error_code(std::string_view action, AuthError error) {
    log::warn(kAuthCommandsTarget, "auth falhou", {{"action", std::string(action)}, {"error", error.log_text()}});
    return std::string(error.code());
}

std::expected<OAuthError, std::string> OAuthError::from_json(const json::json& value) {
    auto r = json::RecordReader::object(value, "OAuthError");
    OAuthError out;
    out.error = r.optional<std::string>("error");
    out.error_description = r.optional<std::string>("error_description");
    return r.finish(std::move(out));
}

OAuthSummary oauth_error_summary(std::string_view body) {
    // These values stand when the body is not readable as an OAuth error, or when it has no
    // `error` field.
    OAuthSummary out{"erro_desconhecido", ""};
    auto parsed = json::read_text<OAuthError>(body);
    if (!parsed) return out;
    if (parsed->error) out.error = *parsed->error;
    if (!parsed->error_description) return out;
    // A view into `parsed`, which must outlive the loop; the word found is copied before
    // returning.
    std::string_view rest = *parsed->error_description;
    for (std::string_view word = first_word(rest); !word.empty(); word = first_word(rest)) {
        // The pointer difference counts the blanks skipped before the word, which requires
        // `first_word` to return a view into `rest`. For "  AADSTS50011: x" it removes 2 + 12
        // characters, so the next search starts after the colon.
        rest.remove_prefix(static_cast<std::size_t>(word.data() - rest.data()) + word.size());
        if (!word.starts_with("AADSTS")) continue;
        while (word.ends_with(':')) word.remove_suffix(1);
        // Trailing colons are gone by now: "AADSTS50011:" is stored as "AADSTS50011". The first
        // match ends the search, and without one the field stays empty.
        out.aadsts = std::string(word);
        break;
    }
    return out;
}

// Joins outermost first: text "a" with causes "b" and "c" gives "a: b: c", and no causes gives
// just "a".
std::string error_chain_text(const ErrorChain& error) {
    std::string out = error.text;
    for (const auto& cause : error.causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::string describe_http_error(const ErrorChain& error) {
    // `json_cause` counts only for a body that failed to decode. In that case the chain's own text
    // is left out, and the position of the JSON error is given when known.
    if (!error.body_decode) return error_chain_text(error);
    if (error.json_cause) return "corpo inválido: " + json_error_text(*error.json_cause);
    return "corpo inválido";
}

// Reports the error class and position only, without quoting the JSON being read.
std::string json_error_text(const json::ReadError& error) {
    return fmt::format("{} (linha {}, coluna {})", json::error_class_name(error.kind), error.line, error.column);
}

}  // namespace zub::auth
