#pragma once
// The one error of sign-in, the stored session and the token getter: Portuguese texts for the
// log, snake_case codes for the interface. Also the log texts of HTTP, JSON and chained errors,
// and what is taken from the identity platform's refusal body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/read_error.hpp"

namespace zub::auth {

struct AuthError {
    enum class Kind {
        Config,
        NotConfigured,
        Browser,
        Callback,
        Denied,
        StateMismatch,
        TokenExchange,
        Refresh,  ///< carries `detail`
        SessionExpired,
        IdToken,
        DomainNotAllowed,
        Network,
        Keychain,
    };

    Kind kind = Kind::Keychain;
    std::string detail;  ///< only for Refresh: the cause shown in the text

    static AuthError of(Kind k) { return AuthError{k, {}}; }
    static AuthError refresh(std::string detail) { return AuthError{Kind::Refresh, std::move(detail)}; }

    /// The log text ("falha ao renovar a sessão: {detail}", "conta fora do domínio permitido
    /// (@domain)" with the build's mail domain, ...).
    std::string log_text() const;
    /// The interface code ("keychain", "refresh", ...); never depends on `detail`.
    std::string_view code() const;
    bool operator==(const AuthError&) const = default;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

inline std::unexpected<AuthError> auth_fail(AuthError::Kind kind) {
    return std::unexpected(AuthError::of(kind));
}

/// Logs WARN "auth falhou" {action, error} under zub_desktop_lib::commands::auth and answers the
/// error's interface code. `action` is the command or step ("login", "logout", "id_token", ...).
std::string auth_error_code(std::string_view action, AuthError error);

/// The token endpoint's refusal body.
struct OAuthError {
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    static std::expected<OAuthError, std::string> from_json(const json::json& value);
};

struct OAuthSummary {
    std::string error;   ///< the OAuth error code, or "erro_desconhecido"
    std::string aadsts;  ///< e.g. "AADSTS70008", or empty
};

/// The error code and AADSTS code of a refused token request's body. Never fails; logs nothing.
OAuthSummary oauth_error_summary(std::string_view body);

/// An error with its underlying causes, as the log needs it (the HTTP client turns its own
/// errors into this).
struct ErrorChain {
    std::string text;                           ///< the error's own text
    std::vector<std::string> causes;            ///< underlying causes, outermost first
    std::optional<json::ReadError> json_cause;  ///< a JSON reading error among the causes
    bool body_decode = false;                   ///< the failure was decoding a response body
};

/// The own text, then ": " and each cause's text, in order.
std::string error_chain_text(const ErrorChain& error);

/// "corpo inválido: <json_error_text>" / "corpo inválido" for a body that did not decode; the
/// chain text for any other HTTP failure.
std::string describe_http_error(const ErrorChain& error);

/// "{class} (linha {line}, coluna {column})"; the reader's own message is left out.
std::string json_error_text(const json::ReadError& error);

/// Log target of the identity code.
inline constexpr std::string_view kAuthTarget = "zub_desktop_lib::auth";
/// Log target of the sign-in commands.
inline constexpr std::string_view kAuthCommandsTarget = "zub_desktop_lib::commands::auth";

}  // namespace zub::auth
