/*
 * Checks the addresses and texts a plugin supplies, and fetches them from its server. An address
 * is parsed, tested for scheme, host and credentials, and then written back in one form that the
 * other steps build on. `pedir_ao_plugin` delivers a capped UTF-8 body, which is what
 * `ler_manifesto` and `icone_em_data_url` take as text. The engine section is kept unread by the
 * manifest reader and judged apart by `ler_motor_do_manifesto`. Failures are short codes held in
 * strings.
 */
#include "plugins/manifest.hpp"

#include "lib/base64.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::plugins {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::plugins";

// Plain ranges, so the locale has no say and bytes above 127 are refused.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to `longest` characters: the first a letter or digit, the others also "+", "-", "." or "_".
bool word_rule(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest || !ascii_alnum(text.front())) return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

std::unexpected<std::string> failure(std::string_view code) {
    return std::unexpected(std::string(code));
}

bool loopback_host(const url::WebAddress& address) {
    return address.has_host() &&
           (*address.host == "127.0.0.1" || *address.host == "[::1]" || *address.host == "localhost");
}

}  // namespace

std::optional<url::WebAddress> normalizar_url_do_plugin(std::string_view text, PlainHttp plain_http) {
    auto address = url::parse_absolute(text);
    if (!address || !address->has_host() || address->host->empty()) return std::nullopt;
    bool loopback = loopback_host(*address);
    bool allowed =
        address->scheme == "https" || (address->scheme == "http" && loopback && plain_http == PlainHttp::loopback);
    if (!allowed || !address->username.empty() || !address->password.empty()) return std::nullopt;
    std::string path = address->path.ends_with('/') ? address->path : address->path + "/";
    std::string port = address->port ? ":" + std::to_string(*address->port) : "";
    return url::parse_absolute(address->scheme + "://" + *address->host + port + path);
}

std::optional<std::string> url_do_icone(const url::WebAddress& base, std::string_view icone) {
    // `icone` may be relative or a full address. One such as "//other/i.svg" changes the host and
    // is refused below.
    auto resolved = url::resolve(base, icone);
    if (!resolved) return std::nullopt;
    auto origin = resolved->origin();
    // Origins compare with the default port written out, so https://h and https://h:443 agree.
    if (!origin || resolved->scheme != base.scheme || resolved->host != base.host ||
        resolved->effective_port() != base.effective_port())
        return std::nullopt;
    return resolved->href;
}

std::optional<std::string> icone_em_data_url(std::string_view text) {
    if (text.size() > kPluginBodyCap) return std::nullopt;
    std::string_view trimmed = text;
    std::size_t i = 0;
    // `i` moves only past a code point known to be white space, so it stops at the start of the
    // first other one, and a space of several bytes is skipped whole.
    while (i < trimmed.size()) {
        std::size_t at = i;
        if (!is_white_space(next_code_point(trimmed, at))) break;
        i = at;
    }
    trimmed.remove_prefix(i);
    bool svg =
        trimmed.starts_with("<svg") || (trimmed.starts_with("<?xml") && trimmed.find("<svg") != std::string_view::npos);
    if (!svg) return std::nullopt;
    // The cap applies to the text before encoding: 65536 bytes become 87384 base64 characters.
    // Leading white space is encoded too.
    return "data:image/svg+xml;base64," + base64::encode(text);
}

bool nome_seguro(std::string_view text) {
    return word_rule(text, 64);
}

std::expected<Manifesto, std::string> ler_manifesto(std::string_view body, std::string_view expected_id) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return failure(kManifestoInvalido);
    const auto& doc = *parsed;
    auto id = doc.find("id");
    if (id == doc.end() || !id->is_string() || id->get<std::string>() != expected_id) return failure(kManifestoDeOutro);
    auto ponte = doc.find("ponte");
    // Only a JSON integer of at least 1: 1.0 and 1e0 are read as floating numbers, -1 as a
    // signed one; all are refused.
    if (ponte == doc.end() || !ponte->is_number_unsigned() || ponte->get<std::uint64_t>() < 1)
        return failure(kManifestoInvalido);
    Manifesto m;
    m.id = std::string(expected_id);
    m.ponte = ponte->get<std::uint64_t>();
    // An icon or engine section of the wrong type counts as absent and does not fail the manifest.
    if (auto icone = doc.find("icone"); icone != doc.end() && icone->is_string()) m.icone = icone->get<std::string>();
    if (auto motor = doc.find("motor"); motor != doc.end() && motor->is_object()) m.motor = *motor;
    return m;
}

std::expected<MotorDoManifesto, std::string> ler_motor_do_manifesto(const nlohmann::json& motor, PlainHttp plain_http) {
    if (!motor.is_object()) return failure(kMotorIndisponivel);
    // A missing key and a value that is not a string look the same here. An empty string gets
    // through and is refused by the checks that follow.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = motor.find(key);
        if (it == motor.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto versao = text("versao"), executavel = text("executavel"), base = text("base");
    if (!versao || !executavel || !base) return failure(kMotorIndisponivel);
    auto address = url::parse_absolute(*base);
    if (!address || !word_rule(*versao, 32) || !nome_seguro(*executavel)) return failure(kMotorIndisponivel);
    bool loopback_http = plain_http == PlainHttp::loopback && address->scheme == "http" && loopback_host(*address);
    if ((address->scheme != "https" && !loopback_http) || !address->has_host() || address->host->empty() ||
        !address->username.empty() || !address->password.empty() || address->query || address->fragment)
        return failure(kMotorIndisponivel);
    std::string written = address->href;
    while (written.ends_with('/')) written.pop_back();
    return MotorDoManifesto{*versao, written, *executavel};
}

// Connecting gets the same limit as the whole request, so a slow connection can use up all the
// time but not extend it.
http::Client cliente_http_dos_plugins(http::Host& host, std::chrono::milliseconds limit) {
    http::ClientOptions options;
    options.follow_redirects = false;
    options.total_timeout = limit;
    options.connect_timeout = limit;
    options.max_body = kPluginBodyCap;
    options.url_rule = http::UrlRule::https_or_loopback;
    return http::Client(host, options);
}

// `client` is held by reference across the awaits, so the caller must keep it alive until the
// result arrives.
boost::asio::awaitable<std::expected<std::string, std::string>> pedir_ao_plugin(http::Client& client,
                                                                                std::string address, std::size_t cap) {
    auto stream = co_await client.open(http::Request::get(std::move(address)));
    if (!stream) {
        log::info(kTarget, "o plugin não respondeu", {{"error", http::describe_http_error(stream.error())}});
        co_return failure(kPluginForaDoAr);
    }
    if (!stream->head().success()) {
        log::info(kTarget, "o plugin respondeu com erro", {{"status", std::to_string(stream->status())}});
        co_return failure(kPluginForaDoAr);
    }
    std::string body;
    while (true) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) co_return failure(kPluginForaDoAr);
        // A chunk that holds no value marks the end of the body.
        if (!*chunk) break;
        body += **chunk;
        // Stop as soon as the cap is passed: the rest is never read.
        if (body.size() > cap) co_return failure(kManifestoInvalido);
    }
    // Checked on the whole body, since a character of several bytes may be split between two
    // chunks.
    if (!is_utf8(body)) co_return failure(kManifestoInvalido);
    co_return body;
}

}  // namespace zub::plugins
