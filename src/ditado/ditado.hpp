#pragma once
// Chat dictation: a short-lived credential from the backend opens the dictation service's
// WebSocket; once the service names its sample rate the microphone streams to it as 16-bit
// audio, and every recognised turn reaches the interface as "chat:dictation". One dictation runs
// per App, in `Ditado`. Two tasks live per dictation: the audio task (frames of at least a tenth
// of a second, then {"type":"stop"}) and the reader task (turns, then one "end" or "error").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "lib/ws/client.hpp"

namespace zub {
class App;
struct Ditado;
}  // namespace zub

namespace zub::ditado {

inline constexpr std::string_view kLogTarget = "zub_desktop_lib::ditado";
inline constexpr std::string_view kEvent = "chat:dictation";
inline constexpr std::string_view kCredentialRoute = "/chat/dictation";
inline constexpr std::string_view kStopMessage = R"({"type":"stop"})";

inline constexpr std::string_view kBusy = "dictation_busy";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kUnavailable = "dictation_unavailable";
inline constexpr std::string_view kForbidden = "dictation_forbidden";
inline constexpr std::string_view kFailed = "dictation_failed";

inline constexpr std::string_view kCredencialRecusada = "ditado: o BFF recusou a credencial";
inline constexpr std::string_view kAgentsNaoConectou = "ditado: o Agents não conectou";
inline constexpr std::string_view kTaxaRecusada = "ditado: taxa de amostragem recusada";
inline constexpr std::string_view kServicoNaoFechou = "ditado: o serviço não fechou depois do stop";

/// The credential request, body included.
inline constexpr std::chrono::seconds kCredentialTimeout{10};
/// Opening the socket (resolution, TCP, TLS, upgrade).
inline constexpr std::chrono::seconds kConnectTimeout{12};
/// From the open socket to the "ready" message.
inline constexpr std::chrono::seconds kReadyTimeout{12};
/// After the stop message: how long the audio task waits for the service to close the socket
/// before it closes the socket itself.
inline constexpr std::chrono::seconds kStopWait{10};
/// The sample rates a service may announce (speech rates; a larger one would make huge buffers).
inline constexpr std::int64_t kMinRate = 8'000;
inline constexpr std::int64_t kMaxRate = 48'000;
/// The microphone's gain for dictation.
inline constexpr float kGain = 2.2f;

/// One recognised turn as the service sent it.
struct Turno {
    std::optional<std::int64_t> turn;  ///< none when missing or not a signed 64-bit integer
    std::string text;
    bool final = false;
};

/// Reads one text frame as a turn: an object with "type" "turn" and a string "text"; none
/// otherwise. Pure.
std::optional<Turno> ler_turno_do_ditado(std::string_view text);
/// The error code of a close reason ("network", "dictation_unavailable", "dictation_forbidden",
/// else "dictation_failed"). Pure.
std::string_view codigo_do_fechamento(std::string_view reason);
/// True for the reasons that end a dictation normally: "silencio", "tempo", "stop", "saiu".
bool is_end_reason(std::string_view reason);
/// "en" when `lang` begins with "en", else "pt". Pure.
std::string_view language_word(std::string_view lang);
/// The socket address: `url` with "token" and "lang" added as escaped query parameters, joined
/// with "?" or "&" as the address needs. Pure; the answer holds the token: never log it.
std::string dictation_address(std::string_view url, std::string_view token, std::string_view lang_word);

/// The event payloads: {"kind":"turn","turn","text","final"}, {"kind":"end","reason"},
/// {"kind":"error","code"}.
nlohmann::ordered_json turn_event(const Turno& turno);
nlohmann::ordered_json end_event(std::string_view reason);
nlohmann::ordered_json error_event(std::string_view code);

/// Reads frames until "ready" and answers its rate (8000 to 48000 Hz), or the code: a close
/// gives `codigo_do_fechamento` of its reason, the stream's end or failure "network", a ready
/// without a usable rate "dictation_failed". Skips every other frame. Any executor.
boost::asio::awaitable<Result<std::uint32_t>> wait_dictation_ready(ws::Reader& reader);

/// `chat_dictation_start`: credential, socket, ready, microphone, then the two tasks. Answers
/// once the dictation is recorded in `Ditado`, or the code of the failed step (nothing is then
/// recorded and no event follows). A task of the App's runtime.
boost::asio::awaitable<Result<void>> start_dictation(App& app, std::string lang);

/// `chat_dictation_stop`: stops the capture and signals the audio task; the record stays until
/// the reader task ends. Never blocks, never fails; nothing happens when no dictation runs. Any
/// thread (the main thread in the product).
void parar_ditado(Ditado& ditado);

}  // namespace zub::ditado
