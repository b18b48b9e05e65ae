#include "plugins/execucao/linhas.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/app.hpp"
#include "lib/async/notify.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "platform/subprocess.hpp"
#include "plugins/execucao/motores.hpp"

namespace zub::plugins::execucao {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Descriptor = asio::posix::stream_descriptor;

// A buffered reader of lines (8 KiB at a time) over one output socket of the engine. Once
// `parar` (when given) is set, it starts no further read.
class Leitor {
public:
    enum class Fim { linha, longa, fim };

    explicit Leitor(Descriptor d, const bool* parar = nullptr) : d_(std::move(d)), parar_(parar) {}

    // The next line without its line feed (and one carriage return before it), at most `teto`
    // bytes; `longa` for a longer one (skipped, with its WARN); `fim` at the end or an error.
    // The line end does not count against `teto`: up to `teto` + 2 bytes are read, so that a
    // line of exactly `teto` bytes ended by CR LF is delivered as the same line ended by LF is.
    asio::awaitable<Fim> proxima(std::string& linha, std::size_t teto) {
        linha.clear();
        bool lf = false;
        const std::size_t limite = teto + 2;
        while (linha.size() < limite) {
            if (pos_ == end_ && !co_await encher()) break;
            std::size_t n = std::min(limite - linha.size(), end_ - pos_);
            const char* start = buffer_.data() + pos_;
            if (const void* at = std::memchr(start, '\n', n)) {
                n = static_cast<std::size_t>(static_cast<const char*>(at) - start) + 1;
                lf = true;
            }
            linha.append(start, n);
            pos_ += n;
            if (lf) break;
        }
        if (!lf && linha.empty()) co_return Fim::fim;
        cortada_ = !lf;
        if (lf) {
            linha.pop_back();
            if (!linha.empty() && linha.back() == '\r') linha.pop_back();
        }
        if (linha.size() <= teto) co_return Fim::linha;
        log::warn(kExecucaoTarget, "uma linha do motor passou do teto e foi descartada",
                  {{"teto", std::to_string(teto)}});
        linha.clear();
        if (!lf && !co_await descartar_ate_lf()) co_return Fim::fim;
        co_return Fim::longa;
    }

    // Whether the last line `proxima` gave ended without its line feed (the output ended, or
    // stopped being read, in its middle).
    bool cortada() const { return cortada_; }

    // The lines still to come after the reader stopped: those in the buffer and in what the
    // socket holds now (read here without waiting), a last one without line feed included.
    // `comecada`: the line before them was cut, so their first bytes finish it.
    std::size_t linhas_por_ler(bool comecada) {
        std::size_t linhas = 0;
        bool aberta = comecada;
        auto contar = [&](const char* p, std::size_t n) {
            for (const char* end = p + n; p < end;) {
                const void* at = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                if (at == nullptr) {
                    aberta = true;
                    break;
                }
                ++linhas;
                aberta = false;
                p = static_cast<const char*>(at) + 1;
            }
        };
        contar(buffer_.data() + pos_, end_ - pos_);
        pos_ = end_;
        int guardados = 0;
        if (::ioctl(d_.native_handle(), FIONREAD, &guardados) == 0) {
            while (guardados > 0) {
                ssize_t n = ::read(d_.native_handle(), buffer_.data(),
                                   std::min(buffer_.size(), static_cast<std::size_t>(guardados)));
                if (n <= 0) break;
                contar(buffer_.data(), static_cast<std::size_t>(n));
                guardados -= static_cast<int>(n);
            }
        }
        return linhas + (aberta ? 1 : 0);
    }

private:
    asio::awaitable<bool> encher() {
        if (parar_ != nullptr && *parar_) co_return false;
        auto [ec, n] = co_await d_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return false;
        pos_ = 0;
        end_ = n;
        co_return true;
    }

    // Throws the rest of an over-long line away in pieces of at most 64 KiB (here: what each
    // read brings, never kept); false when the output ends first.
    asio::awaitable<bool> descartar_ate_lf() {
        for (;;) {
            if (pos_ == end_ && !co_await encher()) co_return false;
            std::size_t n = std::min(kPedacoDescartado, end_ - pos_);
            const char* start = buffer_.data() + pos_;
            if (const void* at = std::memchr(start, '\n', n)) {
                pos_ += static_cast<std::size_t>(static_cast<const char*>(at) - start) + 1;
                co_return true;
            }
            pos_ += n;
        }
    }

    Descriptor d_;
    const bool* parar_;
    std::array<char, kBufferDeLeitura> buffer_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool cortada_ = false;
};

// What the watcher and its helper tasks share; touched on the engine's strand only.
struct Compartilhado {
    bool morto = false;        // the kill signal fired
    bool abortado = false;     // the output reader was given up: it emits nothing more
    std::size_t perdidas = 0;  // the lines it then left unread (set as it ends)
};

// The lines emitted and not yet taken in by the page, and when the page last took one in (the
// App's steady clock, in nanoseconds; 0 before the first); the page's receipts run on any thread.
struct NaoEntregues {
    std::atomic<std::size_t> linhas{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::int64_t> ultima_tomada{0};
    async::Notify entregue;

    bool cheio() const { return linhas.load() >= kLinhasNaoEntregues || bytes.load() >= kBytesNaoEntregues; }
};

std::int64_t instante(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now().time_since_epoch()).count();
}

asio::awaitable<void> ler_saida_do_motor(App& app, Descriptor saida, std::string canal, std::string dono,
                                         std::shared_ptr<Compartilhado> c, std::shared_ptr<NaoEntregues> pendentes) {
    // Given up, the reader ends through its own checks (no wait of it throws), so that it can
    // count the lines it leaves behind.
    co_await asio::this_coro::throw_if_cancelled(false);
    Leitor leitor(std::move(saida), &c->abortado);
    auto clock = app.shared_clock();
    std::string linha;
    for (;;) {
        // Back-pressure: while the page is behind, the output is not read, the pipe fills and the
        // engine waits on its write. A wait that does not end ready is the reader being aborted.
        while (!c->abortado && pendentes->cheio())
            if (co_await pendentes->entregue.wait() != async::Wake::ready) break;
        if (c->abortado) {
            c->perdidas = leitor.linhas_por_ler(false);
            co_return;
        }
        auto fim = co_await leitor.proxima(linha, kTetoDaSaida);
        if (c->abortado) {
            bool cortada = fim == Leitor::Fim::linha && leitor.cortada();
            bool inteira = fim == Leitor::Fim::linha && !cortada;
            c->perdidas = leitor.linhas_por_ler(cortada) + (inteira ? 1 : 0);
            co_return;
        }
        if (fim == Leitor::Fim::fim) co_return;
        if (fim == Leitor::Fim::longa) continue;
        std::size_t bytes = linha.size();
        pendentes->linhas += 1;
        pendentes->bytes += bytes;
        emitir_evento_do_motor(app, dono, "motor.linha", json{{"canal", canal}, {"linha", utf8_lossy(linha)}},
                               [pendentes, bytes, clock] {
                                   pendentes->ultima_tomada.store(instante(*clock));
                                   pendentes->linhas -= 1;
                                   pendentes->bytes -= bytes;
                                   pendentes->entregue.notify_one();
                               });
    }
}

asio::awaitable<void> ler_erros_do_motor(Descriptor erros, std::string plugin, std::string canal) {
    Leitor leitor(std::move(erros));
    std::string linha;
    for (;;) {
        auto fim = co_await leitor.proxima(linha, kTetoDosErros);
        if (fim == Leitor::Fim::fim) co_return;
        if (fim == Leitor::Fim::longa) continue;
        log::info(kExecucaoTarget, "motor: " + take_chars(utf8_lossy(linha), kErroNoLog),
                  {{"plugin", plugin}, {"canal", canal}});
    }
}

asio::awaitable<void> esperar_matar(async::OneShot<bool>::Receiver matar,
                                    std::shared_ptr<platform::Subprocess> processo, std::shared_ptr<Compartilhado> c) {
    auto fired = co_await matar.recv();
    if (!fired) co_return;  // the engine was removed first
    c->morto = true;
    processo->kill();
}

}  // namespace

asio::awaitable<void> vigiar_motor(App& app, Vigia v) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Compartilhado>();

    auto [lido_tx, lido_rx] = async::OneShot<bool>::make();
    auto lido = std::make_shared<async::OneShot<bool>::Sender>(std::move(lido_tx));
    auto abortar = std::make_shared<asio::cancellation_signal>();
    auto pendentes = std::make_shared<NaoEntregues>();
    asio::co_spawn(
        ex, ler_saida_do_motor(app, Descriptor(ex, v.saida), v.canal, v.dono, c, pendentes),
        // The signal lives until the reader has ended: the reader's last wait still
        // holds its slot when the watcher, done, lets go of its own share.
        asio::bind_cancellation_slot(abortar->slot(), [lido, abortar](std::exception_ptr) { lido->send(true); }));
    asio::co_spawn(ex, ler_erros_do_motor(Descriptor(ex, v.erros), v.plugin, v.canal), asio::detached);
    asio::co_spawn(ex, esperar_matar(std::move(v.matar), v.processo, c), asio::detached);

    // The end of the process (its pidfd becomes readable), whoever caused it.
    std::optional<int> codigo;
    int fim_fd = ::dup(v.processo->exit_signal());
    bool ended = false;
    if (fim_fd >= 0) {
        Descriptor fim(ex, fim_fd);
        auto [ec] = co_await fim.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        ended = !ec;
    }
    auto status = ended ? v.processo->try_wait() : std::nullopt;
    if (status && !c->morto && status->code) codigo = *status->code;
    if (!status) {
        // Waiting failed: make sure it is gone, and report no code.
        v.processo->kill();
        v.processo->wait();
    }

    // The lines written before the end reach the page before "motor.fechou": the reader goes on
    // for as long as the page keeps taking lines in (the engine's pace was the page's, so what it
    // wrote last can take the page a while), and is given up once the page has taken none in for
    // `drain_output`. After the kill signal the page wants no more: then `drain_output` from
    // the end bounds it in all.
    const Clock& clock = app.clock();
    const std::int64_t folga = std::chrono::nanoseconds(app.ensure<MotorWaits>().drain_output).count();
    const std::int64_t desde_o_fim = instante(clock);
    for (;;) {
        std::int64_t prazo = (c->morto ? desde_o_fim : std::max(desde_o_fim, pendentes->ultima_tomada.load())) + folga;
        std::int64_t falta = prazo - instante(clock);
        if (falta <= 0) {
            c->abortado = true;
            abortar->emit(asio::cancellation_type::terminal);
            // Given up, the reader only counts what it leaves and ends.
            (void)co_await lido_rx.recv();
            if (c->perdidas > 0)
                log::warn(kExecucaoTarget, "linhas da saída do motor foram descartadas",
                          {{"plugin", v.plugin}, {"canal", v.canal}, {"linhas", std::to_string(c->perdidas)}});
            break;
        }
        auto lido_agora = co_await lido_rx.recv(async::WaitLimits::after(clock, std::chrono::nanoseconds(falta)));
        if (lido_agora || lido_agora.error() != async::RecvError::timed_out) break;
    }

    remover_motor(app, v.canal, v.dono);
    log::info(kExecucaoTarget, "o motor saiu",
              {{"plugin", v.plugin}, {"canal", v.canal}, {"codigo", codigo ? std::to_string(*codigo) : "null"}});
    v.emissor("motor.fechou", json{{"canal", v.canal}, {"codigo", codigo ? json(*codigo) : json(nullptr)}});
}

}  // namespace zub::plugins::execucao
