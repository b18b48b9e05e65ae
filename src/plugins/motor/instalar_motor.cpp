/*
 * Brings one version of a plugin's engine onto the disk and answers the path of its executable.
 * The install coroutine holds a lock for its whole run, returns early when a finished install is
 * found, and otherwise fetches the signature before the package. Each package piece passes through
 * the verifier and into a temporary file, and unpacking starts only after the verifier has
 * finished without a fault. The steps hand back short string codes that the caller passes on,
 * while much of the detail goes to the log.
 */
#include "plugins/motor/instalar_motor.hpp"

#include <exception>
#include <system_error>

#include "config/settings.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "platform/folder_beneath.hpp"
#include "platform/private_files.hpp"
#include "plugins/motor/desempacotar.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins::motor {
namespace {

namespace fs = std::filesystem;
using Falha = std::unexpected<std::string>;

Falha falha(std::string_view code) {
    return std::unexpected(std::string(code));
}

// A missing, empty or non-numeric header ("+5", "12, 12") gives no total; the download then goes
// ahead, bounded only by the count of bytes received.
std::optional<std::uint64_t> content_length(const http::Head& head) {
    auto text = head.header("content-length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    auto digits = trim_white_space(*text);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        // The bound keeps value * 10 + 9 within 64 bits. It lets 1844674407370955160 take one more
        // digit, while 1844674407370955161 is refused before the multiplication whatever digit
        // follows.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Leftovers of a run that ended mid-install (the lock is held, so none of them is in use):
// temporary packages in the engine root and staging folders in its version folders.
void apagar_restos(const fs::path& raiz) {
    std::error_code ec;
    for (fs::directory_iterator it(raiz, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // The link's own status is read, so a link to a folder does not count as a directory and
        // the inner loop never walks through it.
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (name.starts_with(".baixando-")) {
            // Deleting has its own error code: `ec` ends the outer loop, and one leftover that
            // cannot be deleted must not stop the sweep.
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
            continue;
        }
        if (!fs::is_directory(status)) continue;
        std::error_code inner;
        for (fs::directory_iterator v(it->path(), inner), vend; !inner && v != vend; v.increment(inner)) {
            if (v->path().filename().string().starts_with(".extraindo-")) {
                std::error_code ignored;
                fs::remove_all(v->path(), ignored);
            }
        }
    }
}

// The body of a signature file, at most 4,096 bytes, read piece by piece.
boost::asio::awaitable<std::expected<std::string, std::string>> ler_corpo_da_assinatura(http::Stream& stream) {
    std::string body;
    for (;;) {
        auto piece = co_await stream.next_chunk();
        if (!piece) {
            log::info(kMotorTarget, "o servidor do motor não respondeu",
                      {{"error", http::describe_http_error(piece.error())}});
            co_return falha(kOffline);
        }
        // A piece has three outcomes: an error, an empty optional at the end of the body, or
        // bytes.
        if (!*piece) break;
        body += **piece;
        // The size is checked after each append, so a body of 4,096 bytes passes and 4,097 is
        // refused without reading the rest. The answer is the signature code, not "offline",
        // because the server did respond.
        if (body.size() > kMaxSignatureBytes) co_return falha(kMotorAssinatura);
    }
    co_return utf8_lossy(body);
}

// What one install carries between its steps. It lives in the frame of instalar_motor, which
// awaits the download, so the references passed down stay valid. `raiz` is the plugin's engine
// root, and `pasta_da_instalacao` is the version and platform folder beneath it.
struct Instalacao {
    App& app;
    std::string plugin;
    MotorDoManifesto motor;
    Emissor emissor;
    fs::path raiz;
    fs::path pasta_da_instalacao;
    std::string executavel;
};

// Steps 11 to 14: download into `temporario`, verify, unpack. The caller deletes the file.
boost::asio::awaitable<std::expected<void, std::string>> baixar_e_desempacotar(Instalacao& in, http::Client& client,
                                                                               minisign::Verifier& verifier,
                                                                               const std::string& comment,
                                                                               platform::OpenFile& temporario) {
    const auto& limits = in.app.ensure<MotorLimits>();
    auto stream = co_await baixar_pacote_do_motor(client, url_do_pacote(in.motor.base, in.motor.versao));
    if (!stream) co_return falha(stream.error());
    auto total = content_length(stream->head());
    // An announced size over the limit is refused before any of the body is read. The header may
    // be absent or wrong, so the loop below counts the real bytes as well.
    if (total && *total > limits.max_package) co_return falha(kMotorIndisponivel);

    UltimoRelato ultimo;
    std::uint64_t recebido = 0;
    for (;;) {
        auto piece = co_await stream->next_chunk();
        if (!piece) {
            log::info(kMotorTarget, "o servidor do motor não respondeu",
                      {{"error", http::describe_http_error(piece.error())}});
            co_return falha(kOffline);
        }
        if (!*piece) break;
        const std::string& bytes = **piece;
        recebido += bytes.size();
        // The limit is applied before the piece is hashed or written, so the temporary file never
        // grows past max_package.
        if (recebido > limits.max_package) co_return falha(kMotorIndisponivel);
        // The verifier gets the same bytes in the same order as the file; its verdict holds for
        // the file only while both see every piece.
        verifier.update(std::string_view(bytes));
        if (auto written = temporario.write_all(bytes); !written) {
            log::warn(kMotorTarget, "não deu para gravar o pacote do motor", {{"error", written.error().code}});
            co_return falha(kInterno);
        }
        report_engine_download(
            in.emissor, ultimo, in.app.clock().steady_now(),
            std::chrono::duration_cast<std::chrono::milliseconds>(in.app.clock().scaled(limits.progress_spacing)),
            recebido, total);
    }
    // Every piece went straight to the file with write(): nothing is buffered here, so there is
    // nothing to flush, and the unpacking reads the same descriptor through the page cache. (An
    // fsync would only make the download wait for the disk: a crash leaves a temporary file
    // that the next install deletes anyway.)
    if (auto checked = verifier.finish(); !checked) {
        log::warn(kMotorTarget, "o pacote do motor não bate com a assinatura",
                  {{"error", std::string(minisign::fault_text(checked.error()))}, {"plugin", in.plugin}});
        co_return falha(kMotorAssinatura);
    }

    // Unpacked from the descriptor that was hashed and written: the file is never reopened by name.
    std::expected<void, std::string> unpacked = falha(kInterno);
    // An exception leaving this coroutine would skip the caller's removal of the temporary file,
    // so it becomes an error code here. The lambda may capture by reference because this frame
    // stays suspended until the pool's work is done.
    try {
        unpacked = co_await async::on_pool(in.app.blocking(), [&temporario, &in, &comment, &limits] {
            return desempacotar_motor(temporario, in.pasta_da_instalacao, in.executavel, comment, limits.max_unpacked);
        });
    } catch (const std::exception& e) {
        log::warn(kMotorTarget, "o desempacotamento do motor falhou", {{"error", e.what()}});
        unpacked = falha(kInterno);
    }
    co_return unpacked;
}

}  // namespace

// The suffix test is case-sensitive: on a "windows-" platform "motor" becomes "motor.exe",
// "motor.exe" stays, and "motor.EXE" becomes "motor.EXE.exe".
std::string nome_do_executavel(std::string_view executavel, std::string_view plataforma) {
    if (!plataforma.starts_with("windows-") || executavel.ends_with(".exe")) return std::string(executavel);
    return std::string(executavel) + ".exe";
}

// The parts are joined as they are: "B" and "1.2" give "B/1.2/linux-x86_64.tar.gz", and a base
// that ends in "/" yields a double slash.
std::string url_do_pacote(std::string_view base, std::string_view versao, std::string_view plataforma) {
    return std::string(base) + "/" + std::string(versao) + "/" + std::string(plataforma) + ".tar.gz";
}

// The base64 wraps the text of a whole key file, so the decoded bytes must be UTF-8 before they
// are parsed. A failure at any step gives the same code.
std::expected<minisign::PublicKey, std::string> ler_chave_de_plugins(std::string_view text) {
    auto bytes = base64::decode(trim_white_space(text));
    if (!bytes) return falha(kMotorAssinatura);
    std::string file(bytes->begin(), bytes->end());
    if (!is_utf8(file)) return falha(kMotorAssinatura);
    auto key = minisign::read_public_key(file);
    if (!key) return falha(kMotorAssinatura);
    return *key;
}

std::expected<minisign::Signature, std::string> ler_assinatura_do_motor(std::string_view text) {
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped, and a lone CR stays: "a\r\r\n" becomes
        // "a\r\n". The global signature covers the trusted comment, so CR LF line ends must not
        // add a byte to it.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    std::string_view trimmed = trim_white_space(lf);
    std::string file;
    // The two forms cannot be confused: the opening words contain a space and a colon, which are
    // not in the base64 alphabet.
    if (trimmed.starts_with("untrusted comment:")) {
        file = std::string(trimmed);
    } else {
        auto bytes = base64::decode(trimmed);
        if (!bytes) return falha(kMotorAssinatura);
        std::string decoded(bytes->begin(), bytes->end());
        if (!is_utf8(decoded)) return falha(kMotorAssinatura);
        file = std::string(trim_white_space(decoded));
    }
    auto signature = minisign::read_signature(file);
    if (!signature) return falha(kMotorAssinatura);
    return *signature;
}

std::expected<minisign::Verifier, std::string> conferir_assinatura_do_motor(const minisign::PublicKey& key,
                                                                            const minisign::Signature& signature,
                                                                            const Esperado& esperado) {
    const auto& comment = signature.trusted_comment;
    // A missing token gives an empty optional, which never equals the expected value. Without this
    // check a genuine signature for version 1.0 would also pass for 1.1. The comment is still
    // unproven text here; the claims count only once Verifier::start has accepted the signature
    // over it.
    bool claims =
        minisign::comment_value(comment, "zub-plugin") == std::optional<std::string_view>(esperado.plugin) &&
        minisign::comment_value(comment, "versao") == std::optional<std::string_view>(esperado.versao) &&
        minisign::comment_value(comment, "plataforma") == std::optional<std::string_view>(esperado.plataforma);
    if (!claims) {
        log::warn(kMotorTarget, "a assinatura do motor é de outro plugin, versão ou plataforma",
                  {{"plugin", esperado.plugin}, {"versao", esperado.versao}, {"plataforma", esperado.plataforma}});
        return falha(kMotorAssinatura);
    }
    // Key id, prehashed kind and the global signature over the comment, before any download.
    auto verifier = minisign::Verifier::start(key, signature);
    if (!verifier) {
        log::warn(kMotorTarget, "a assinatura do motor não é da chave de plugins",
                  {{"error", std::string(minisign::fault_text(verifier.error()))}, {"plugin", esperado.plugin}});
        return falha(kMotorAssinatura);
    }
    // The verifier handed back has not seen the package yet: the caller must feed it every byte
    // and then call finish().
    return std::move(*verifier);
}

http::Client cliente_http_do_motor(App& app) {
    const auto& limits = app.ensure<MotorLimits>();
    http::ClientOptions options;
    options.connect_timeout = limits.connect;
    // With the default of 1 byte in 60,000 ms, a slow download goes on and only a complete stall
    // ends it.
    options.low_speed = limits.low_speed;
    options.follow_redirects = true;
    options.url_rule = http::UrlRule::https_or_loopback;
    options.test_root_pem = limits.test_root_pem;
    return http::Client(app, options);
}

// Serves the signature and the package alike. On success the stream is moved out with its body
// unread, and the caller drains it with next_chunk().
boost::asio::awaitable<std::expected<http::Stream, std::string>> baixar_pacote_do_motor(http::Client& client,
                                                                                        std::string url) {
    auto stream = co_await client.open(http::Request::get(url));
    if (!stream) {
        log::info(kMotorTarget, "o servidor do motor não respondeu",
                  {{"error", http::describe_http_error(stream.error())}});
        co_return falha(kOffline);
    }
    long status = stream->status();
    if (status >= 200 && status <= 299) co_return std::move(*stream);
    // These two say that nothing is offered for this version and platform, which differs from
    // server trouble: a 404 gives "motor_indisponivel", a 500 gives "offline".
    if (status == 403 || status == 404) {
        log::info(kMotorTarget, "não há pacote de motor neste endereço", {{"url", url}});
        co_return falha(kMotorIndisponivel);
    }
    log::info(kMotorTarget, "o servidor do motor respondeu com erro", {{"status", std::to_string(status)}});
    co_return falha(kOffline);
}

// Called only after a successful install, so a failed update leaves the earlier version in place.
void limpar_versoes_antigas(const fs::path& raiz, std::string_view versao) {
    std::error_code ec;
    for (fs::directory_iterator it(raiz, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string() == versao) continue;
        std::error_code status_error;
        // The status is that of the entry itself, so a link to a folder stays, as files do. An
        // entry whose status cannot be read is skipped and the loop goes on.
        if (!fs::is_directory(it->symlink_status(status_error)) || status_error) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

void report_engine_download(const Emissor& emissor, UltimoRelato& ultimo, std::chrono::steady_clock::time_point now,
                            std::chrono::milliseconds spacing, std::uint64_t recebido,
                            std::optional<std::uint64_t> total) {
    {
        // The lock covers only the decision and the new time. The emitter runs after it is
        // released, so a slow emitter, or one that reports again, cannot block on this mutex.
        std::lock_guard lock(ultimo.mutex);
        // Completion is known only with a total; without one, the last pieces may go unreported.
        // With a spacing of 250 ms and a report at 0 ms, a piece at 100 ms is silent, one at 260
        // ms is reported, and the next is due from 510 ms.
        bool finished = total && recebido == *total;
        if (!finished && ultimo.quando && now - *ultimo.quando < spacing) return;
        ultimo.quando = now;
    }
    if (!emissor) return;
    emissor(kMotorBaixando, nlohmann::json{{"recebido", recebido},
                                           {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
}

std::string log_engine_write_error(std::string_view error) {
    log::warn(kMotorTarget, "não deu para pôr o motor no disco", {{"error", std::string(error)}});
    return std::string(kMotorIndisponivel);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> instalar_motor(App& app, std::string plugin,
                                                                            MotorDoManifesto motor, Emissor emissor) {
    // The guard lives until the coroutine ends. A second call for the same engine waits here, then
    // finds the finished install below and returns without a download.
    auto guard = co_await app.ensure<TravaDeInstalacao>().mutex.lock();

    auto local = local_data_folder(app.settings());
    if (!local) co_return falha(kInterno);
    Instalacao in{app, plugin, motor, std::move(emissor), {}, {}, nome_do_executavel(motor.executavel)};
    in.raiz = *local / "plugins" / plugin / "motor";
    auto version_folder = in.raiz / motor.versao;
    in.pasta_da_instalacao = version_folder / std::string(kPlataforma);

    // Installed: the marker and the executable, neither a link. Never re-verified.
    if (platform::is_regular_file_nofollow(in.pasta_da_instalacao, kMarcador) &&
        platform::is_owner_executable_file(in.pasta_da_instalacao, in.executavel))
        co_return in.pasta_da_instalacao / in.executavel;

    // The key is read before any request, so an unusable key fails without touching the network.
    auto key = ler_chave_de_plugins(app.settings().plugins_pubkey);
    if (!key) co_return falha(key.error());
    auto client = cliente_http_do_motor(app);
    auto package_url = url_do_pacote(motor.base, motor.versao);

    // The signature sits beside the package, under the same address with ".minisig" added.
    auto signature_stream = co_await baixar_pacote_do_motor(client, package_url + ".minisig");
    if (!signature_stream) co_return falha(signature_stream.error());
    auto signature_text = co_await ler_corpo_da_assinatura(*signature_stream);
    if (!signature_text) co_return falha(signature_text.error());
    auto signature = ler_assinatura_do_motor(*signature_text);
    if (!signature) co_return falha(signature.error());
    // The expected values come from the request, never from the downloaded signature.
    auto verifier =
        conferir_assinatura_do_motor(*key, *signature, Esperado{plugin, motor.versao, std::string(kPlataforma)});
    if (!verifier) co_return falha(verifier.error());

    // The engine root is the user's alone; the temporary file is created there exclusively.
    if (auto made = platform::ensure_private_folder(in.raiz); !made) {
        log::warn(kMotorTarget, "não deu para criar a pasta do motor", {{"error", made.error().code}});
        co_return falha(kInterno);
    }
    // This must run before the new temporary file is created: that file's name has the same
    // ".baixando-" prefix and would be swept away too.
    apagar_restos(in.raiz);
    auto temporario_nome = ".baixando-" + new_uuid_v4() + ".tar.gz";
    auto raiz = platform::FolderBeneath::open(in.raiz);
    // A failure to open the root is carried into `temporario`, so one branch below handles both
    // faults.
    auto temporario = raiz ? raiz->create_file(temporario_nome, 0600) : std::unexpected(raiz.error());
    if (!temporario) {
        log::warn(kMotorTarget, "não deu para criar o pacote temporário do motor",
                  {{"error", temporario.error().code}});
        co_return falha(kInterno);
    }

    // The result is kept, not returned at once, so that the file is closed and removed after
    // success and failure alike.
    auto done = co_await baixar_e_desempacotar(in, client, *verifier, signature->trusted_comment, *temporario);
    *temporario = platform::OpenFile();
    // A failed removal does not undo a good install; the file keeps a name that apagar_restos
    // recognises.
    std::error_code ignored;
    fs::remove(in.raiz / temporario_nome, ignored);
    if (!done) co_return falha(done.error());

    log::info(kMotorTarget, "motor do plugin conferido e instalado",
              {{"plugin", plugin}, {"versao", motor.versao}, {"plataforma", std::string(kPlataforma)}});
    // Runs while the install lock is still held, so no other install can be filling a folder that
    // is deleted here.
    limpar_versoes_antigas(in.raiz, motor.versao);
    co_return in.pasta_da_instalacao / in.executavel;
}

}  // namespace zub::plugins::motor
