/*
 * Starts and stops a dictation. Starting runs credential, socket and microphone in that order,
 * records the session in the shared Ditado state, then hands the socket's writer and reader to two
 * detached tasks. Stopping takes the capture and the stop sender out of that record, leaving the
 * record itself in place, so a new start is still refused as busy until it is cleared.
 */
#include "ditado/ditado.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "audio/capture.hpp"
#include "audio/capture_block.hpp"
#include "audio/settings.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "ditado/etapas.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/spawn.hpp"
#include "storage/store.hpp"

namespace zub::ditado {
namespace asio = boost::asio;

namespace {

Result<void> fail_code(std::string_view code) {
    return fail(code);
}

}  // namespace

asio::awaitable<Result<void>> start_dictation(App& app, std::string lang) {
    auto ditado = app.state<Ditado>();
    if (!ditado) co_return fail(kFailed);
    {
        // The lock covers only this check and is released before the first co_await, so a slow
        // network never blocks parar_ditado.
        auto sessao = ditado->sessao.lock();
        if (sessao->has_value()) co_return fail_code(kBusy);
    }

    auto credencial = co_await pedir_credencial(app);
    if (!credencial) co_return std::unexpected(credencial.error());
    auto pronto = co_await conectar_ao_servico(app, *credencial, language_word(lang));
    if (!pronto) co_return std::unexpected(pronto.error());
    auto& conn = pronto->conn;
    const std::uint32_t rate = pronto->rate;

    // A missing or unreadable stored choice means the default devices.
    audio::AudioSettings devices;
    if (auto store = app.state<Store>()) {
        if (auto stored = audio::read_audio_settings(*store)) devices = std::move(*stored);
    }
    // The queue's sending end goes to the microphone and its receiving end to the audio task, so
    // blocks captured before that task starts go into the queue.
    auto blocks = audio::capture_queue(rate);
    std::optional<audio::CaptureSink> sink(audio::CaptureSink{std::move(blocks.first), rate, kGain});
    auto capture = co_await audio::open_audio_capture_async(app, devices, false, std::move(sink));
    if (!capture) {
        // No task owns the socket yet, so it has to be ended here.
        conn.writer.abort();
        co_return fail(capture.error());
    }

    // Identifies this dictation, so that its reader task clears the record only while it is still
    // its own.
    std::uint64_t numero = ditado->next_numero.fetch_add(1);
    auto stop = async::channel<Signal>(1);
    auto ended = async::OneShot<Signal>::make();
    std::optional<SessaoDoDitado> replaced;  // dropped after the lock is released
    {
        auto sessao = ditado->sessao.lock();
        // The slot was empty at the first check, but another start may have filled it during the
        // waits; that session is taken out and its capture stopped once the lock is released.
        replaced = std::move(*sessao);
        *sessao = SessaoDoDitado{std::move(stop.first), numero, std::move(*capture)};
    }
    if (replaced && replaced->captura) replaced->captura->stop();
    replaced.reset();

    // Lets the audio task tell the reader that it closed the socket itself after the service
    // failed to do so.
    auto gave_up = std::make_shared<std::atomic<bool>>(false);
    auto ex = app.runtime().get_executor();
    async::spawn_detached_on(
        ex, enviar_audio_do_ditado(app, std::move(conn.writer), std::move(blocks.second), std::move(stop.second),
                                   std::move(ended.second), rate, gave_up));
    async::spawn_detached_on(
        ex, ler_eventos_do_ditado(app, ditado, std::move(conn.reader), std::move(ended.first), numero, gave_up));
    co_return Result<void>{};
}

void parar_ditado(Ditado& ditado) {
    std::optional<CaptureHandle> captura;
    std::optional<async::Sender<Signal>> parar;
    {
        auto sessao = ditado.sessao.lock();
        if (!sessao->has_value()) return;
        // A moved-from optional still has a value, so each move is followed by a reset. A second
        // stop then finds both empty and does nothing.
        captura = std::move((*sessao)->captura);
        (*sessao)->captura.reset();
        parar = std::move((*sessao)->parar);
        (*sessao)->parar.reset();
    }
    if (captura) captura->stop();
    // try_send does not wait, and its result is dropped because a signal that cannot be delivered
    // needs no further action here.
    if (parar) (void)parar->try_send(Signal{});
}

}  // namespace zub::ditado
