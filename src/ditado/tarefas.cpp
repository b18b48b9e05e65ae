/*
 * Two coroutines carry one dictation over a WebSocket: one batches captured samples into binary
 * frames and ends with the stop message, the other turns incoming frames into interface events
 * until the connection ends. They meet in two shared pieces: the reader_ended one-shot, fired once
 * the reader has emitted its final event, and the gave_up flag, set by the sender before it aborts
 * a connection that stayed open after the stop. The reader finally removes the session it was
 * started for.
 */
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "context/app.hpp"
#include "context/events.hpp"
#include "context/states.hpp"
#include "ditado/ditado.hpp"
#include "ditado/etapas.hpp"
#include "lib/async/notify.hpp"
#include "lib/log.hpp"

namespace zub::ditado {
namespace asio = boost::asio;

asio::awaitable<void> enviar_audio_do_ditado(App& app, ws::Writer writer, async::Receiver<audio::CaptureBlock> blocks,
                                             async::Receiver<Signal> parar,
                                             async::OneShot<Signal>::Receiver reader_ended, std::uint32_t rate,
                                             std::shared_ptr<std::atomic<bool>> gave_up) {
    // A tenth of the rate, in samples: 16000 gives 1600. Anything under 20 gives 1, so the
    // threshold is never zero.
    const std::size_t chunk = rate / 10 < 2 ? 1 : rate / 10;
    std::vector<std::int16_t> buffer;
    buffer.reserve(chunk * 2);

    // One Notify for both channels: woken by a block, by the stop signal and by either ending.
    auto wake = std::make_shared<async::Notify>();
    blocks.watch(wake);
    parar.watch(wake);
    for (bool running = true; running;) {
        auto stop = parar.try_recv();
        // A closed stop channel counts as a stop, so losing its sender also ends the loop.
        if (stop || stop.error() == async::RecvError::closed) break;
        for (;;) {
            auto block = blocks.try_recv();
            if (!block) {
                if (block.error() == async::RecvError::closed) running = false;
                break;
            }
            buffer.insert(buffer.end(), block->begin(), block->end());
            // Blocks are appended whole, so a frame can exceed the threshold: with 1600 and blocks
            // of 1000, 2000 samples go out.
            if (buffer.size() < chunk) continue;
            auto bytes = ws::pcm16_le_bytes(buffer);
            buffer.clear();
            auto sent = co_await writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())));
            // After a failed send there is no stop message and no wait; reporting the end is left
            // to the reader.
            if (!sent) co_return;
        }
        // Reached once the queue has run dry. When the block channel is closed the wait is
        // skipped, since no further block would wake it.
        if (running) (void)co_await wake->wait();
    }
    if (!buffer.empty()) {
        auto bytes = ws::pcm16_le_bytes(buffer);
        (void)co_await writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
    (void)co_await writer.send_text(kStopMessage);
    auto ended = co_await reader_ended.recv(async::WaitLimits::after(app.clock(), kStopWait));
    // Any result other than a timeout means the reader is done, so there is nothing to abort.
    if (ended || ended.error() != async::RecvError::timed_out) co_return;
    log::warn(kLogTarget, kServicoNaoFechou);
    // Stored before the abort, so the reader finds the flag set when its read fails because of it.
    gave_up->store(true);
    writer.abort();
}

asio::awaitable<void> ler_eventos_do_ditado(App& app, std::shared_ptr<Ditado> ditado, ws::Reader reader,
                                            async::OneShot<Signal>::Sender reader_ended, std::uint64_t numero,
                                            std::shared_ptr<std::atomic<bool>> gave_up) {
    std::string reason;
    for (;;) {
        auto frame = co_await reader.read();
        if (!frame) {
            reason = frame.error() == ws::StreamError::closed ? "saiu" : std::string(kNetwork);
            break;
        }
        if (frame->kind == ws::Frame::Kind::close) {
            reason = std::move(frame->data);
            break;
        }
        if (frame->kind != ws::Frame::Kind::text) continue;
        if (auto turno = ler_turno_do_ditado(frame->data)) emit_event(app, kEvent, turn_event(*turno));
    }
    // The socket was closed here because the service kept it open after the stop: the user's
    // stop is what ended the dictation.
    if (gave_up->load()) reason = "stop";
    if (is_end_reason(reason))
        emit_event(app, kEvent, end_event(reason));
    else
        emit_event(app, kEvent, error_event(codigo_do_fechamento(reason)));
    (void)reader_ended.send(Signal{});

    std::optional<SessaoDoDitado> ended;  // dropped after the lock is released
    {
        auto sessao = ditado->sessao.lock();
        // The number is compared because another session may have taken the slot meanwhile; its
        // capture must keep running.
        if (sessao->has_value() && (*sessao)->numero == numero) {
            if ((*sessao)->captura) (*sessao)->captura->stop();
            ended = std::move(*sessao);
            // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
            sessao->reset();
        }
    }
}

}  // namespace zub::ditado
