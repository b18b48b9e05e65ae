#pragma once
// Plugin engines as child processes: the App's engine table (`TabelaDeMotores`: canal → engine,
// the donos in use and the donos closed for good), the start of an engine (`plugin_motor_abrir`:
// manifest, install, data folder, process in its own process job with a cleared environment),
// the line protocol (one text line per message: lines sent to standard input, standard output
// lines as "plugin-motor" events "motor.linha", standard error to the log), the watcher that
// reports "motor.fechou", and the stops. Log target zub_desktop_lib::plugins::execucao.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/async/oneshot.hpp"
#include "lib/json/instances.hpp"
#include "plugins/motor/instalar_motor.hpp"

namespace zub {
class App;
}

namespace zub::plugins::execucao {

inline constexpr std::string_view kExecucaoTarget = "zub_desktop_lib::plugins::execucao";
inline constexpr std::string_view kTrabalhoTarget = "zub_desktop_lib::plugins::execucao::trabalho";
inline constexpr std::string_view kPluginMotorEvent = "plugin-motor";
inline constexpr std::string_view kCanalFechado = "canal_fechado";
inline constexpr std::string_view kSemPermissao = "sem_permissao";

inline constexpr std::size_t kMaxLinhaEnviada = 16'777'216;
inline constexpr std::size_t kTetoDaSaida = 16'777'216;
inline constexpr std::size_t kTetoDosErros = 65'536;
inline constexpr std::size_t kBufferDeLeitura = 8'192;
inline constexpr std::size_t kPedacoDescartado = 65'536;
inline constexpr std::size_t kErroNoLog = 2'000;
inline constexpr std::size_t kMotoresPorDono = 8;
/// Output lines of one engine emitted and not yet taken in by its page: at either bound the
/// engine's output is not read (the engine then blocks on its full pipe) until the page catches
/// up, so a flooding engine holds a bounded amount of memory and leaves the page time to answer.
inline constexpr std::size_t kLinhasNaoEntregues = 256;
inline constexpr std::size_t kBytesNaoEntregues = 4 * 1024 * 1024;

/// The engines' waits (an App service; tests may shorten them, the clock scales them too).
struct MotorWaits {
    std::chrono::milliseconds kill_grace{2'000};  ///< from closing the input to the kill
    /// After the end, the output reader goes on while the page takes lines in; it is given up
    /// once the page has taken none in for this long (after the kill signal: this long from the
    /// end, in all).
    std::chrono::milliseconds drain_output{2'000};
};

/// An engine's standard input behind its own asynchronous lock (defined in entrada.hpp).
struct Entrada;

struct MotorVivo {
    std::optional<async::OneShot<bool>::Sender> matar;
    std::string dono;
    std::string sessao;
    std::shared_ptr<Entrada> entrada;
};

/// The App's engine table. The lock is held for short in-memory steps only (and the start of a
/// process), never across a wait.
struct TabelaDeMotores {
    std::mutex mutex;
    std::map<std::string, MotorVivo, std::less<>> motores;
    std::set<std::string, std::less<>> donos_em_uso;
    std::set<std::string, std::less<>> donos_encerrados;
};

struct PedidoDoMotor {
    std::string sessao = "padrao";
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

/// The engine's request: sessao (1-64 of ASCII letters, digits, "-", "." and "_"; "padrao" when
/// absent or empty), at most 64 args of at most 32,768 bytes without NUL, at most 64 env entries
/// (names 1-128 bytes, C identifiers not beginning with "ZUB_" in any case; values as args).
/// "parametro_invalido". Pure.
std::expected<PedidoDoMotor, std::string> validar_pedido_do_motor(
    std::optional<std::string> sessao, std::optional<std::vector<std::string>> args,
    std::optional<std::map<std::string, std::string>> env);

/// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
bool dono_valido(std::string_view dono);

/// Registers `dono` as in use; the canal of its running engine of that sessao, if any;
/// "canal_fechado" for a closed dono.
std::expected<std::optional<std::string>, std::string> registrar_dono(App& app, std::string_view dono,
                                                                      std::string_view sessao);

/// Emits "plugin-motor" {dono, evento, dados}.
void emitir_evento_do_motor(App& app, std::string_view dono, std::string_view evento, const nlohmann::json& dados);
/// As above; `entregue` runs once (any thread) when the pages have taken the event in, or at
/// once when the emit fails.
void emitir_evento_do_motor(App& app, std::string_view dono, std::string_view evento, const nlohmann::json& dados,
                            std::function<void()> entregue);
/// The dono's emitter (shared by the install progress and the engine's watcher).
motor::Emissor emissor_do_dono(App& app, std::string dono);

/// The user key: the first 8 bytes of SHA-256 of the lower-cased e-mail, in 16 hex digits.
std::string chave_do_usuario(std::string_view email);

/// local data / "plugins" / id / "dados" / user key, created (0700); "sem_permissao" without a
/// signed-in user, "interno" otherwise. Blocks briefly on the file system.
std::expected<std::filesystem::path, std::string> pasta_de_dados_do_plugin(App& app, std::string_view plugin);

/// The engine's environment: the 27 inherited names that are set (read now), then `env`, then
/// ZUB_PLUGIN_ID, ZUB_PLUGIN_DADOS and ZUB_PONTE=1; a later name replaces an earlier one.
std::vector<std::string> ambiente_do_motor(std::string_view plugin, const PedidoDoMotor& pedido,
                                           const std::filesystem::path& dados);

/// Starts the engine under the table lock and its watcher; the new or reused canal, or
/// "canal_fechado", "motor_indisponivel", "interno".
std::expected<std::string, std::string> iniciar_motor(App& app, std::string_view plugin, std::string_view dono,
                                                      const PedidoDoMotor& pedido,
                                                      const std::filesystem::path& executavel,
                                                      const std::filesystem::path& dados, motor::Emissor emissor);

/// `plugin_motor_abrir` after its arguments were read: the 13 steps. The canal or a code.
boost::asio::awaitable<std::expected<std::string, std::string>> abrir_motor(App& app, std::string id, std::string url,
                                                                            std::string dono, PedidoDoMotor pedido);

/// `plugin_motor_enviar`: "parametro_invalido" for a line over 16 MiB or holding CR or LF;
/// "canal_fechado" when there is no such engine of `dono`, its input is closed or the write
/// fails. Answers once the whole line was written.
boost::asio::awaitable<std::expected<void, std::string>> enviar_linha(App& app, std::string dono, std::string canal,
                                                                      std::string linha);
/// `plugin_motor_fechar`: begins the stop sequence (input closed, kill 2 s later); "canal_fechado".
std::expected<void, std::string> fechar_motor(App& app, std::string_view dono, std::string_view canal);
/// `plugin_motor_fechar_todos`: closes `dono` for good and stops each of its engines.
void fechar_motores_do_dono(App& app, std::string_view dono);
/// Fires every engine's kill signal and closes every dono in use (page load, exit). Never blocks.
void matar_todos_os_motores(App& app);

/// How many engines the table holds (tests).
std::size_t motores_vivos(App& app);

}  // namespace zub::plugins::execucao
