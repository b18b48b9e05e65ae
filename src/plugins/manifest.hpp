#pragma once
// A plugin's address, manifest ("zub-plugin.json"), icon and engine section, and the HTTP client
// that fetches them from the plugin's own server (no redirect, 8 s in all, no token).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"
#include "lib/url/web_address.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins {

inline constexpr std::string_view kPluginUrlInvalida = "plugin_url_invalida";
inline constexpr std::string_view kPluginForaDoAr = "plugin_fora_do_ar";
inline constexpr std::string_view kManifestoInvalido = "manifesto_invalido";
inline constexpr std::string_view kManifestoDeOutro = "manifesto_de_outro";
inline constexpr std::string_view kMotorIndisponivel = "motor_indisponivel";

/// The cap of every body taken from a plugin's server, and of an icon's text.
inline constexpr std::size_t kPluginBodyCap = 65'536;
/// A request to a plugin's server ends after this long in all, body included.
inline constexpr std::chrono::milliseconds kPluginRequestLimit{8'000};

/// The limits of the plugins' requests to their servers (an App service; tests scale them).
struct PluginLimits {
    std::chrono::milliseconds request = kPluginRequestLimit;
};

/// Whether plain http to a loopback host counts as https (the test setting `allow_loopback_http`).
enum class PlainHttp { refused, loopback };

/// The plugin base address: https, a host, no user name or password, no query or fragment, a
/// path ending with "/" (appended when missing). None otherwise.
std::optional<url::WebAddress> normalizar_url_do_plugin(std::string_view text,
                                                        PlainHttp plain_http = PlainHttp::refused);

/// The icon's address: `icone` resolved against `base`, only when it keeps the base's origin
/// (scheme, host and port, a default port counting as written). None otherwise.
std::optional<std::string> url_do_icone(const url::WebAddress& base, std::string_view icone);

/// An SVG text (at most 64 KiB; after leading white space "<svg", or "<?xml" holding "<svg") as a
/// "data:image/svg+xml;base64," address of the whole text. None otherwise.
std::optional<std::string> icone_em_data_url(std::string_view text);

/// 1 to 64 characters, the first an ASCII letter or digit, the others ASCII letters, digits,
/// "+", "-", "." or "_".
bool nome_seguro(std::string_view text);

struct Manifesto {
    std::string id;
    std::uint64_t ponte = 1;
    std::optional<std::string> icone;
    std::optional<nlohmann::json> motor;  ///< the "motor" object, unread
};

/// Reads a manifest body: one JSON object whose "id" is `expected_id` (else "manifesto_de_outro",
/// checked first) and whose "ponte" is an integer of at least 1 (else "manifesto_invalido").
std::expected<Manifesto, std::string> ler_manifesto(std::string_view body, std::string_view expected_id);

struct MotorDoManifesto {
    std::string versao;
    std::string base;  ///< the package server's address as the parser writes it, trailing "/" removed
    std::string executavel;
};

/// Reads the "motor" section; "motor_indisponivel" when incomplete or against its rules. The base
/// must be https (plain http to loopback too under `PlainHttp::loopback`, the test setting).
std::expected<MotorDoManifesto, std::string> ler_motor_do_manifesto(const nlohmann::json& motor,
                                                                    PlainHttp plain_http = PlainHttp::refused);

/// The plugins' HTTP client: no redirect (a redirect is a status outside 2xx), `limit` in all
/// with the body, no token.
http::Client cliente_http_dos_plugins(http::Host& host, std::chrono::milliseconds limit = kPluginRequestLimit);

/// GETs `address` and reads its body up to `cap` bytes as UTF-8 text: "plugin_fora_do_ar" when
/// no answer, a status outside 2xx (logged at INFO) or a broken body; "manifesto_invalido" past
/// the cap or for bytes that are not UTF-8.
boost::asio::awaitable<std::expected<std::string, std::string>> pedir_ao_plugin(http::Client& client,
                                                                                std::string address,
                                                                                std::size_t cap = kPluginBodyCap);

}  // namespace zub::plugins
