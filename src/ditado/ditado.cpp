#include "ditado/ditado.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/capture.hpp"
#include "audio/capture_block.hpp"
#include "audio/settings.hpp"
#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/states.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/notify.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/spawn.hpp"
#include "lib/http/url.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "storage/store.hpp"

namespace zub::ditado {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

using Signal = std::monostate;

struct Credencial {
    std::string url;
    std::string token;
};

std::expected<Credencial, std::string> read_credencial(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Credencial", 2);
    Credencial c;
    c.url = r.required<std::string>("url", 0);
    c.token = r.required<std::string>("token", 1);
    return r.finish(std::move(c));
}

const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <class Duration>
std::chrono::milliseconds scaled_ms(const Clock& clock, Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.scaled(d));
    return ms.count() < 1 ? std::chrono::milliseconds(1) : ms;
}

Result<void> fail_code(std::string_view code) {
    return fail(std::string(code));
}

// The audio task: frames of at least one chunk, then the stop message, then the reader's end.
// A service that never closes after the stop is given `kStopWait`; the socket is then closed
// here and the reader reports the dictation as stopped.
asio::awaitable<void> enviar_audio_do_ditado(App& app, ws::Writer writer, async::Receiver<audio::CaptureBlock> blocks,
                                             async::Receiver<Signal> parar,
                                             async::OneShot<Signal>::Receiver reader_ended, std::uint32_t rate,
                                             std::shared_ptr<std::atomic<bool>> gave_up) {
    const std::size_t chunk = rate / 10 < 2 ? 1 : rate / 10;
    std::vector<std::int16_t> buffer;
    buffer.reserve(chunk * 2);

    // One Notify for both channels: woken by a block, by the stop signal and by either ending.
    auto wake = std::make_shared<async::Notify>();
    blocks.watch(wake);
    parar.watch(wake);
    for (bool running = true; running;) {
        auto stop = parar.try_recv();
        if (stop || stop.error() == async::RecvError::closed) break;
        for (;;) {
            auto block = blocks.try_recv();
            if (!block) {
                if (block.error() == async::RecvError::closed) running = false;
                break;
            }
            buffer.insert(buffer.end(), block->begin(), block->end());
            if (buffer.size() < chunk) continue;
            auto bytes = ws::pcm16_le_bytes(buffer);
            buffer.clear();
            auto sent = co_await writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())));
            if (!sent) co_return;
        }
        if (running) (void)co_await wake->wait();
    }
    if (!buffer.empty()) {
        auto bytes = ws::pcm16_le_bytes(buffer);
        (void)co_await writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
    (void)co_await writer.send_text(kStopMessage);
    auto ended = co_await reader_ended.recv(async::WaitLimits::after(app.clock(), kStopWait));
    if (ended || ended.error() != async::RecvError::timed_out) co_return;
    log::warn(kLogTarget, kServicoNaoFechou);
    gave_up->store(true);
    writer.abort();
}

// The reader task: turns become events; the socket's end becomes one "end" or "error" event;
// then the audio task is woken and the record cleared (when it is still this dictation's).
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
        if (sessao->has_value() && (*sessao)->numero == numero) {
            if ((*sessao)->captura) (*sessao)->captura->stop();
            ended = std::move(*sessao);
            sessao->reset();
        }
    }
}

}  // namespace

std::optional<Turno> ler_turno_do_ditado(std::string_view text) {
    auto m = zub::json::parse_lenient(text);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    const json* type = member(m, "type");
    const json* said = member(m, "text");
    if (type == nullptr || !type->is_string() || *type != "turn") return std::nullopt;
    if (said == nullptr || !said->is_string()) return std::nullopt;
    Turno t;
    t.text = said->get<std::string>();
    if (const json* n = member(m, "turn")) {
        if (n->is_number_integer() && n->is_number_unsigned()) {
            auto u = n->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                t.turn = static_cast<std::int64_t>(u);
        } else if (n->is_number_integer()) {
            t.turn = n->get<std::int64_t>();
        }
    }
    if (const json* f = member(m, "final"); f != nullptr && f->is_boolean()) t.final = f->get<bool>();
    return t;
}

std::string_view codigo_do_fechamento(std::string_view reason) {
    static constexpr std::string_view kUnavailableReasons[] = {
        "invalido",         "expirado",          "sem_token",
        "stt_sessao",       "incompleto",        "stt_timeout",
        "stt_indisponivel", "stt_recusou_token", "ditado_nao_configurado"};
    static constexpr std::string_view kForbiddenReasons[] = {"forbidden", "sem_permissao", "nao_autorizado"};
    if (reason == kNetwork) return kNetwork;
    for (auto r : kUnavailableReasons)
        if (reason == r) return kUnavailable;
    for (auto r : kForbiddenReasons)
        if (reason == r) return kForbidden;
    return kFailed;
}

bool is_end_reason(std::string_view reason) {
    return reason == "silencio" || reason == "tempo" || reason == "stop" || reason == "saiu";
}

std::string_view language_word(std::string_view lang) {
    return lang.starts_with("en") ? "en" : "pt";
}

std::string dictation_address(std::string_view url, std::string_view token, std::string_view lang_word) {
    return http::with_query_param(http::with_query_param(url, "token", token), "lang", lang_word);
}

nlohmann::ordered_json turn_event(const Turno& turno) {
    nlohmann::ordered_json out;
    out["kind"] = "turn";
    out["turn"] = turno.turn ? nlohmann::ordered_json(*turno.turn) : nlohmann::ordered_json(nullptr);
    out["text"] = turno.text;
    out["final"] = turno.final;
    return out;
}

nlohmann::ordered_json end_event(std::string_view reason) {
    nlohmann::ordered_json out;
    out["kind"] = "end";
    out["reason"] = reason;
    return out;
}

nlohmann::ordered_json error_event(std::string_view code) {
    nlohmann::ordered_json out;
    out["kind"] = "error";
    out["code"] = code;
    return out;
}

asio::awaitable<Result<std::uint32_t>> wait_dictation_ready(ws::Reader& reader) {
    for (;;) {
        auto frame = co_await reader.read();
        if (!frame) co_return fail(std::string(kNetwork));
        if (frame->kind == ws::Frame::Kind::close) co_return fail(std::string(codigo_do_fechamento(frame->data)));
        if (frame->kind != ws::Frame::Kind::text) continue;
        auto m = zub::json::parse_lenient(frame->data);
        if (m.is_discarded() || !m.is_object()) continue;
        const json* type = member(m, "type");
        if (type == nullptr || *type != "ready") continue;
        const json* rate = member(m, "sampleRate");
        bool usable = rate != nullptr && rate->is_number_integer() &&
                      (rate->is_number_unsigned() ? rate->get<std::uint64_t>() <= kMaxRate
                                                  : rate->get<std::int64_t>() <= kMaxRate) &&
                      rate->get<std::int64_t>() >= kMinRate;
        if (!usable) {
            log::warn(kLogTarget, kTaxaRecusada,
                      {{"sampleRate", rate == nullptr ? std::string("null") : excerpt(zub::json::compact(*rate))}});
            co_return fail(std::string(kFailed));
        }
        co_return static_cast<std::uint32_t>(rate->get<std::int64_t>());
    }
}

asio::awaitable<Result<void>> start_dictation(App& app, std::string lang) {
    auto ditado = app.state<Ditado>();
    if (!ditado) co_return fail(std::string(kFailed));
    {
        auto sessao = ditado->sessao.lock();
        if (sessao->has_value()) co_return fail_code(kBusy);
    }

    // The credential: the whole exchange, body included, within its time-out.
    auto options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = scaled_ms(app.clock(), kCredentialTimeout);
    // Named, not built inside the co_await operand (GCC 12 destroys such temporaries twice).
    auto url = backend::route_url(app, kCredentialRoute);
    backend::Body no_body;
    auto opened = co_await backend::open(app, http::Method::post, std::move(url), std::move(no_body), options);
    if (!opened) {
        if (opened.error().failure == backend::Failure::no_token) co_return fail_code(kAuth);
        co_return fail_code(kNetwork);
    }
    auto answer = std::move(*opened);
    long status = answer.status();
    if (status < 200 || status > 299) {
        log::warn(kLogTarget, kCredencialRecusada, {{"status", std::to_string(status)}});
        if (status == 503) co_return fail_code(kUnavailable);
        if (status == 401) co_return fail_code(kAuth);
        co_return fail_code(kFailed);
    }
    auto body = co_await answer.read_all();
    if (!body) co_return fail_code(kFailed);
    auto parsed = zub::json::parse_strict(*body);
    if (!parsed) co_return fail_code(kFailed);
    auto credencial = read_credencial(*parsed);
    if (!credencial) co_return fail_code(kFailed);

    // The provider is outside the backend: wss only (plain ws to loopback under test settings).
    ws::Options ws_options;
    ws_options.allow_loopback_plain = app.allow_loopback_http();
    ws_options.connect_timeout = scaled_ms(app.clock(), kConnectTimeout);
    auto address = dictation_address(credencial->url, credencial->token, language_word(lang));
    auto connected = co_await ws::connect(app.runtime().get_executor(), std::move(address), ws_options);
    if (!connected) {
        switch (connected.error().error) {
            case ws::ConnectError::bad_url:
                co_return fail_code(kFailed);
            case ws::ConnectError::timed_out:
                co_return fail_code(kNetwork);
            case ws::ConnectError::connect:
                break;
        }
        log::warn(kLogTarget, kAgentsNaoConectou, {{"error", connected.error().detail}});
        co_return fail_code(kNetwork);
    }
    auto conn = std::move(*connected);

    // The wait for "ready" is bounded by ending the connection when its time runs out.
    auto ready_timed_out = std::make_shared<std::atomic<bool>>(false);
    auto deadline = std::make_shared<asio::steady_timer>(app.runtime(), app.clock().scaled(kReadyTimeout));
    deadline->async_wait([writer = conn.writer, ready_timed_out](const boost::system::error_code& ec) mutable {
        if (ec) return;
        ready_timed_out->store(true);
        writer.abort();
    });
    auto rate = co_await wait_dictation_ready(conn.reader);
    deadline->cancel();
    if (ready_timed_out->load()) co_return fail_code(kFailed);
    if (!rate) {
        conn.writer.abort();
        co_return std::unexpected(rate.error());
    }

    // A missing or unreadable stored choice means the default devices.
    audio::AudioSettings devices;
    if (auto store = app.state<Store>()) {
        if (auto stored = audio::read_audio_settings(*store)) devices = std::move(*stored);
    }
    auto blocks = async::channel<audio::CaptureBlock>(audio::kCaptureQueueBlocks);
    std::optional<audio::CaptureSink> sink(audio::CaptureSink{std::move(blocks.first), *rate, kGain});
    auto capture = co_await audio::open_audio_capture_async(app, devices, false, std::move(sink));
    if (!capture) {
        conn.writer.abort();
        co_return fail(std::string(capture.error().code()));
    }

    std::uint64_t numero = ditado->next_numero.fetch_add(1);
    auto stop = async::channel<Signal>(1);
    auto ended = async::OneShot<Signal>::make();
    std::optional<SessaoDoDitado> replaced;  // dropped after the lock is released
    {
        auto sessao = ditado->sessao.lock();
        replaced = std::move(*sessao);
        *sessao = SessaoDoDitado{std::move(stop.first), numero, std::move(*capture)};
    }
    if (replaced && replaced->captura) replaced->captura->stop();
    replaced.reset();

    auto gave_up = std::make_shared<std::atomic<bool>>(false);
    auto ex = app.runtime().get_executor();
    async::spawn_detached_on(
        ex, enviar_audio_do_ditado(app, std::move(conn.writer), std::move(blocks.second), std::move(stop.second),
                                   std::move(ended.second), *rate, gave_up));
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
        captura = std::move((*sessao)->captura);
        (*sessao)->captura.reset();
        parar = std::move((*sessao)->parar);
        (*sessao)->parar.reset();
    }
    if (captura) captura->stop();
    if (parar) (void)parar->try_send(Signal{});
}

}  // namespace zub::ditado
