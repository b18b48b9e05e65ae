#pragma once
// Installing a plugin's engine: the signature is downloaded and checked against the plugins' key
// (the trusted comment names plugin, version and platform and is covered by the global
// signature) before the package is downloaded; the package is hashed while it streams into a
// private temporary file, then unpacked from that very descriptor into a staging folder, marked
// verified and renamed into place. One install runs at a time in the App. Log target
// zub_desktop_lib::plugins::motor.
//
//   local data / "plugins" / id / "motor" / versao / <platform> / <executable>, ".conferido"
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/async/mutex.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"
#include "lib/minisign/minisign.hpp"
#include "plugins/manifest.hpp"

namespace zub {
class App;
}

namespace zub::plugins::motor {

inline constexpr std::string_view kMotorTarget = "zub_desktop_lib::plugins::motor";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kMotorAssinatura = "motor_assinatura";
inline constexpr std::string_view kMotorBaixando = "motor.baixando";

/// The platform word of the package address, the trusted comment and the install folder.
#if defined(__aarch64__)
inline constexpr std::string_view kPlataforma = "linux-aarch64";
#else
inline constexpr std::string_view kPlataforma = "linux-x86_64";
#endif

inline constexpr std::size_t kMaxSignatureBytes = 4'096;
inline constexpr std::uint64_t kMaxPackageBytes = 536'870'912;

/// The download client's limits (an App service; tests shorten them).
struct MotorLimits {
    std::chrono::milliseconds connect{15'000};
    /// A body that brings fewer than `bytes` in `window` is given up ("offline").
    http::LowSpeed low_speed{std::chrono::milliseconds{60'000}, 1};
    std::chrono::milliseconds progress_spacing{250};
    /// The largest package, announced or received.
    std::uint64_t max_package = kMaxPackageBytes;
    /// The most bytes a package may unpack to (a gzip bomb stops there).
    std::uint64_t max_unpacked = std::uint64_t{2} << 30;
    /// Tests only: the root certificate of a test package server (PEM).
    std::optional<std::string> test_root_pem;
};

/// The App's one install lock: installs run one at a time, across plugins and versions.
struct TravaDeInstalacao {
    async::AsyncMutex mutex;
};

/// Where the download's progress goes: an event name and its data (the dono's emitter).
using Emissor = std::function<void(std::string_view evento, const nlohmann::json& dados)>;

/// The last progress report of one install (behind its own lock).
struct UltimoRelato {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> quando;
};

/// The file name of the executable: for a "windows-" platform word `executavel` gains ".exe"
/// unless it already ends with exactly ".exe"; on other platforms it is unchanged. Pure.
std::string nome_do_executavel(std::string_view executavel, std::string_view plataforma = kPlataforma);

/// `base` + "/" + versao + "/" + platform + ".tar.gz". Pure.
std::string url_do_pacote(std::string_view base, std::string_view versao, std::string_view plataforma = kPlataforma);

/// Makes sure that version of the plugin's engine is installed and answers the executable's
/// path, or "interno", "offline", "motor_indisponivel", "motor_assinatura". Runtime coroutine;
/// holds the App's install lock throughout; reports "motor.baixando" through `emissor`.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> instalar_motor(App& app, std::string plugin,
                                                                                         MotorDoManifesto motor,
                                                                                         Emissor emissor);

/// The plugins' key from its base64 text (152 characters); "motor_assinatura". Pure.
std::expected<minisign::PublicKey, std::string> ler_chave_de_plugins(std::string_view text);
/// A signature file, as text (CR LF allowed) or as the base64 of the whole file; "motor_assinatura".
std::expected<minisign::Signature, std::string> ler_assinatura_do_motor(std::string_view text);

struct Esperado {
    std::string plugin;
    std::string versao;
    std::string plataforma;
};
/// Checks the trusted comment's first `zub-plugin`, `versao` and `plataforma` tokens, then starts
/// the verifier (key id, prehashed kind, global signature); "motor_assinatura" (logged).
std::expected<minisign::Verifier, std::string> conferir_assinatura_do_motor(const minisign::PublicKey& key,
                                                                            const minisign::Signature& signature,
                                                                            const Esperado& esperado);

/// The download client: 15 s to connect, at most 5 https redirects, a body that stalls for 60 s
/// is given up, no overall time-out, no token.
http::Client cliente_http_do_motor(App& app);

/// One GET: the response when its status is 2xx; "motor_indisponivel" for 403/404, "offline"
/// otherwise (logged at INFO).
boost::asio::awaitable<std::expected<http::Stream, std::string>> baixar_pacote_do_motor(http::Client& client,
                                                                                        std::string url);

/// Deletes every folder of `raiz` but `versao` (files stay). Never fails.
void limpar_versoes_antigas(const std::filesystem::path& raiz, std::string_view versao);

/// Reports "motor.baixando" {recebido, total} unless the last report is younger than `spacing`
/// (the finished download is always reported). Any thread.
void report_engine_download(const Emissor& emissor, UltimoRelato& ultimo, std::chrono::steady_clock::time_point now,
                            std::chrono::milliseconds spacing, std::uint64_t recebido,
                            std::optional<std::uint64_t> total);

/// Logs WARN "não deu para pôr o motor no disco" {error} and answers "motor_indisponivel".
std::string log_engine_write_error(std::string_view error);

}  // namespace zub::plugins::motor
