#pragma once
// The steps of `start_dictation` and the two tasks of a running dictation, each compiled in its
// own file. Inside the dictation only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "audio/capture_block.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/error.hpp"
#include "lib/ws/client.hpp"

namespace zub {
class App;
class Clock;
struct Ditado;
}  // namespace zub

namespace zub::ditado {

/// The stop signal and the reader's end, as the audio task receives them.
using Signal = std::monostate;

/// `d` on the App's clock, in whole milliseconds and never below one.
std::chrono::milliseconds scaled_ms(const Clock& clock, std::chrono::seconds d);

/// The backend's short-lived credential for the service. `url` and `token` are never logged.
struct Credencial {
    std::string url;
    std::string token;
};

/// Asks the backend for a credential, the whole exchange within `kCredentialTimeout`. Fails with
/// "auth" (no session, or 401), "network" (backend not reached), "dictation_unavailable" (503) or
/// "dictation_failed" (another status, or an unreadable answer).
boost::asio::awaitable<Result<Credencial>> pedir_credencial(App& app);

/// An open socket to the service, which has announced `rate`.
struct ServicoPronto {
    ws::Connected conn;
    std::uint32_t rate = 0;
};

/// Opens the service's socket within `kConnectTimeout` and waits for its "ready" within
/// `kReadyTimeout`. Fails with the code of the failed step; the socket is then ended.
boost::asio::awaitable<Result<ServicoPronto>> conectar_ao_servico(App& app, const Credencial& credencial,
                                                                  std::string_view lang_word);

/// The audio task: frames of at least a tenth of a second of `rate`, then the stop message, then
/// the reader's end. A service that never closes after the stop is given `kStopWait`; the socket
/// is then closed here (`gave_up` set) and the reader reports the dictation as stopped.
boost::asio::awaitable<void> enviar_audio_do_ditado(App& app, ws::Writer writer,
                                                    async::Receiver<audio::CaptureBlock> blocks,
                                                    async::Receiver<Signal> parar,
                                                    async::OneShot<Signal>::Receiver reader_ended, std::uint32_t rate,
                                                    std::shared_ptr<std::atomic<bool>> gave_up);

/// The reader task: turns become "chat:dictation" events; the socket's end becomes one "end" or
/// "error" event; then the audio task is woken and the record cleared (when it is still dictation
/// `numero`'s).
boost::asio::awaitable<void> ler_eventos_do_ditado(App& app, std::shared_ptr<Ditado> ditado, ws::Reader reader,
                                                   async::OneShot<Signal>::Sender reader_ended, std::uint64_t numero,
                                                   std::shared_ptr<std::atomic<bool>> gave_up);

}  // namespace zub::ditado
