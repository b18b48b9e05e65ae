#include "live/room_socket.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "context/app.hpp"
#include "context/exit_holds.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/notify.hpp"
#include "lib/async/spawn.hpp"
#include "lib/http/url.hpp"
#include "lib/json/cursor.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/ws/client.hpp"

namespace zub::live {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kConexaoRecusada = "sala: conexão recusada";
constexpr std::string_view kEventoIgnorado = "sala: evento ignorado";
constexpr std::string_view kTranscricaoVoltou = "sala: a transcrição voltou";
constexpr std::string_view kTranscricaoPausada = "sala: transcrição pausada";
constexpr std::string_view kFonteDoAudio = "sala: fonte do áudio";
constexpr std::string_view kEncerradaAoParar = "sala: conexão encerrada ao parar a gravação";
constexpr std::string_view kCaiuSemPedir = "sala: conexão caiu sem ninguém pedir";
constexpr std::string_view kTaxaRecusada = "sala: taxa de amostragem fora do intervalo";

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool is_true(const json& object, const char* key) {
    const json* v = member(object, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> unsigned_of(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<std::string> trimmed_of(const json& object, const char* key) {
    auto s = string_of(object, key);
    if (!s) return std::nullopt;
    auto t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// "seq" as a signed 64-bit number: 0 when absent, fractional or beyond the signed range.
std::int64_t seq_of(const json& object) {
    const json* v = member(object, "seq");
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return 0;
}

std::optional<EventoDaSala> decode_segment(const json& m) {
    evento::Segment s;
    s.text = string_of(m, "text").value_or("");
    if (s.text.empty()) return std::nullopt;
    s.seq = seq_of(m);
    if (const json* sp = member(m, "speaker")) s.speaker = speaker_label_of(*sp);
    s.speakerName = trimmed_of(m, "speakerName");
    if (auto email = trimmed_of(m, "speakerEmail")) {
        auto lower = to_lower_unicode(*email).value_or(*email);
        if (lower.find('@') != std::string::npos) s.speakerEmail = std::move(lower);
    }
    s.replay = is_true(m, "replay");
    return s;
}

// Whether a line of `limit`'s kind may be written now; `held_back` gets the count to report.
bool admit(RoomLogLimits* limits, log::RepeatLimit RoomLogLimits::*kind, std::size_t& held_back) {
    held_back = 0;
    if (limits == nullptr) return true;
    return (limits->*kind).admit(limits->clock->steady_now(), held_back);
}

std::optional<EventoDaSala> decode_paused(const json& m, RoomLogLimits* limits) {
    auto reason = string_of(m, "reason").value_or("desconhecido");
    std::size_t held_back = 0;
    if (log::enabled(kSttTarget, log::Level::warn) && admit(limits, &RoomLogLimits::paused, held_back)) {
        auto detail = string_of(m, "detail").value_or("");
        log::warn(kSttTarget, kTranscricaoPausada,
                  {{"motivo", excerpt(reason)}, {"detalhe", excerpt(detail)}, {"omitidas", std::to_string(held_back)}});
    }
    return evento::Paused{std::move(reason)};
}

// The "source" line: the room's "email" value, quoted as an excerpt of its compact text. Only
// written out when the line is wanted: the value is the room's, of any size.
void log_source(const json& m, RoomLogLimits* limits) {
    std::size_t held_back = 0;
    if (!log::enabled(kSttTarget, log::Level::info) || !admit(limits, &RoomLogLimits::source, held_back)) return;
    const json* email = member(m, "email");
    std::string fonte = "null";
    if (email != nullptr && email->is_string()) {
        fonte = excerpt(email->get_ref<const std::string&>());
    } else if (email != nullptr) {
        fonte = excerpt(zub::json::compact(*email));
    }
    log::info(kSttTarget, kFonteDoAudio, {{"fonte", std::move(fonte)}, {"omitidas", std::to_string(held_back)}});
}

std::optional<EventoDaSala> decode_meeting(const json& m) {
    evento::Meeting e;
    e.reclassified =
        is_true(m, "reclassified") || m.contains("projectId") || m.contains("meetingTypeId") || m.contains("groupId");
    e.title = trimmed_of(m, "title");
    return e;
}

std::optional<EventoDaSala> decode_speaker(const json& m) {
    evento::Speaker e;
    e.personId = string_of(m, "personId").value_or("");
    if (e.personId.empty()) return std::nullopt;
    if (auto label = string_of(m, "label"); label && !label->empty()) e.label = std::move(label);
    e.name = string_of(m, "name").value_or("");
    return e;
}

// Reads "sampleRate" of a "ready" message: 0 when absent, negative, fractional or not a number.
std::uint64_t rate_of(const json& m) {
    return unsigned_of(m, "sampleRate").value_or(0);
}

struct Ready {
    bool ok = false;
    std::uint64_t rate = 0;
};

// Reads frames until a "ready" object; everything before it is skipped.
asio::awaitable<Ready> wait_room_ready(ws::Reader& reader) {
    for (;;) {
        auto frame = co_await reader.read();
        if (!frame || frame->kind == ws::Frame::Kind::close) co_return Ready{};
        if (frame->kind != ws::Frame::Kind::text) continue;
        auto m = zub::json::parse_lenient(frame->data);
        if (m.is_discarded() || !m.is_object()) continue;
        const json* type = member(m, "type");
        if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "ready") continue;
        co_return Ready{true, rate_of(m)};
    }
}

asio::awaitable<void> write_room_socket(ws::Writer writer, async::Receiver<AudioBlock> audio,
                                        async::Receiver<std::string> text, std::shared_ptr<std::atomic<bool>> closing) {
    auto wake = std::make_shared<async::Notify>();
    audio.watch(wake);
    text.watch(wake);
    std::minstd_rand coin(std::random_device{}());
    bool text_open = true;
    bool first_sent = false;
    for (;;) {
        // When both queues hold something, a coin decides which goes first, so a steady stream of
        // audio never starves the room's text messages (nor the reverse). The first frame is a text
        // when one is queued: what was queued before the audio was wired (the hints) opens the room.
        bool audio_first = first_sent && (coin() & 1u) != 0;
        bool served = false;
        bool audio_closed = false;
        for (int turn = 0; turn < 2 && !served; ++turn) {
            if ((turn == 0) == audio_first) {
                auto block = audio.try_recv();
                if (block) {
                    std::expected<void, ws::StreamError> sent;
                    if constexpr (std::endian::native == std::endian::little) {
                        // The samples are already the frame's little-endian bytes: sent as they are.
                        sent = co_await writer.send_binary(std::as_bytes(std::span(*block)));
                    } else {
                        auto bytes = ws::pcm16_le_bytes(*block);
                        sent = co_await writer.send_binary(std::as_bytes(std::span(bytes.data(), bytes.size())));
                    }
                    if (!sent) co_return;  // the reader reports the end of the socket
                    served = true;
                    first_sent = true;
                } else if (block.error() == async::RecvError::closed) {
                    audio_closed = true;
                }
            } else if (text_open) {
                auto message = text.try_recv();
                if (message) {
                    if (!co_await writer.send_text(*message)) co_return;
                    served = true;
                    first_sent = true;
                } else if (message.error() == async::RecvError::closed) {
                    text_open = false;
                }
            }
        }
        if (served) continue;
        if (audio_closed) {
            closing->store(true);
            co_await writer.close();
            co_return;
        }
        co_await wake->wait();
    }
}

asio::awaitable<void> read_room_events(ws::Reader reader, async::Sender<EventoDaSala> events,
                                       std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<const Clock> clock) {
    RoomLogLimits limits(*clock);
    for (;;) {
        auto frame = co_await reader.read();
        if (!frame || frame->kind == ws::Frame::Kind::close) break;
        if (frame->kind != ws::Frame::Kind::text) continue;
        auto event = decode_room_message(frame->data, &limits);
        if (!event) continue;
        if (!co_await events.send(std::move(*event))) break;  // nobody reads any more
    }
    if (closing->load()) {
        log::info(kSttTarget, kEncerradaAoParar);
        co_return;
    }
    log::warn(kSttTarget, kCaiuSemPedir);
    (void)events.try_send(evento::Paused{std::string(kSalaCaiu)});  // dropped when nobody receives
}

// The live edits ("note", "presence") come in streams while people type: such a frame is read
// straight from its text, with no JSON tree built. Any other frame, and any text the cursor does
// not vouch for (not an object, a "type" or payload key given twice, a payload that is not a
// string), answers none here and goes the general way, which decides.
std::optional<EventoDaSala> decode_edit_frame(std::string_view text) {
    zub::json::Cursor c(text);
    bool closed = false;
    if (!c.enter('{', closed) || closed) return std::nullopt;
    std::string key;
    std::optional<std::string> type;
    std::optional<std::string> update;
    std::optional<std::string> state;
    auto read_once = [&c](std::optional<std::string>& into) {
        if (into) return false;
        return c.string(into.emplace());
    };
    while (!closed) {
        if (!c.key(key)) return std::nullopt;
        bool read = false;
        if (key == "type") {
            // Other frames go the general way at once.
            read = read_once(type) && (*type == "note" || *type == "presence");
        } else if (key == "update") {
            read = read_once(update);
        } else if (key == "state") {
            read = read_once(state);
        } else {
            read = c.skip(1);
        }
        if (!read || (!c.next('}', closed) && !closed)) return std::nullopt;
    }
    if (!c.at_end() || !type) return std::nullopt;
    if (*type == "note" && update) return evento::Note{std::move(*update)};
    if (*type == "presence" && state) return evento::Presence{std::move(*state)};
    return std::nullopt;
}

}  // namespace

std::string_view SttError::code() const {
    switch (kind_) {
        case BadUrl:
            return "stt_bad_url";
        case Connect:
            return "stt_connect";
        case Handshake:
            return "stt_handshake";
    }
    return "stt_connect";
}

std::string_view SttError::log_text() const {
    switch (kind_) {
        case BadUrl:
            return "URL de STT inválida";
        case Connect:
            return "não deu para conectar no serviço de transcrição";
        case Handshake:
            return "a sala não disse o formato do áudio";
    }
    return "";
}

void PrintTo(SttError e, std::ostream* out) {
    *out << e.code();
}

std::string room_request_address(std::string_view address, std::string_view token) {
    return http::with_query_param(address, "token", token);
}

std::optional<std::string> speaker_label_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s == "PENDING" || s == "UNKNOWN") return std::nullopt;
    return s;
}

std::optional<EventoDaSala> decode_room_message(std::string_view text, RoomLogLimits* limits) {
    if (auto edit = decode_edit_frame(text)) return edit;
    auto m = zub::json::parse_lenient(text);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    const json* type_value = member(m, "type");
    if (type_value == nullptr || !type_value->is_string()) {
        log::debug(kSttTarget, kEventoIgnorado, {{"event", ""}});
        return std::nullopt;
    }
    const auto& type = type_value->get_ref<const std::string&>();
    if (type == "segment") return decode_segment(m);
    if (type == "confirm")
        return evento::Confirm{unsigned_of(m, "hours").value_or(1), unsigned_of(m, "deadlineS").value_or(60)};
    if (type == "confirmed") return evento::Confirmed{};
    if (type == "resumed") {
        log::info(kSttTarget, kTranscricaoVoltou);
        return evento::Resumed{};
    }
    if (type == "idle") return evento::Idle{is_true(m, "asleep")};
    if (type == "paused") return decode_paused(m, limits);
    if (type == "note") {
        auto update = string_of(m, "update");
        if (!update) return std::nullopt;
        return evento::Note{std::move(*update)};
    }
    if (type == "note_compact") return evento::NoteCompact{};
    if (type == "recap") {
        auto data = string_of(m, "data");
        if (!data) return std::nullopt;
        return evento::Recap{std::move(*data)};
    }
    if (type == "recap_check") {
        auto t = string_of(m, "text");
        if (!t) return std::nullopt;
        return evento::RecapCheck{std::move(*t), is_true(m, "done")};
    }
    if (type == "presence") {
        auto state = string_of(m, "state");
        if (!state) return std::nullopt;
        return evento::Presence{std::move(*state)};
    }
    if (type == "meeting") return decode_meeting(m);
    if (type == "speaker") return decode_speaker(m);
    if (type == "source") {
        log_source(m, limits);
        return std::nullopt;
    }
    if (type == "cost") return std::nullopt;
    if (log::enabled(kSttTarget, log::Level::debug))
        log::debug(kSttTarget, kEventoIgnorado, {{"event", excerpt(type)}});
    return std::nullopt;
}

namespace {

// A connection given up before "ready" (its start was cancelled by the exit): closed with a
// close frame, which the exit waits for.
asio::awaitable<void> close_given_up(ws::Writer writer, [[maybe_unused]] ExitHold exit_hold) {
    co_await writer.close();
}

std::function<void()> close_on_cancel(App& app, ws::Writer writer) {
    return [&app, writer = std::move(writer)] {
        async::spawn_detached_on(writer.executor(), close_given_up(writer, ExitHold(app)));
    };
}

}  // namespace

asio::awaitable<std::expected<ConexaoDaSala, SttError>> connect_room_socket(App& app, std::string address,
                                                                            std::string token, bool rate_required,
                                                                            std::optional<asio::any_io_executor> on,
                                                                            const async::Cancel* cancel) {
    const asio::any_io_executor ex = on ? *on : asio::any_io_executor(app.runtime().get_executor());
    using Fail = std::unexpected<SttError>;
    const auto& settings = app.settings();
    ws::Options options;
    options.allow_loopback_plain = app.allow_loopback_http();
    options.connect_timeout = settings.room_connect_timeout;
    options.idle_timeout = settings.room_idle_timeout;
    options.one_thread = on.has_value();  // the recording's audio thread: one loop, one thread

    // The connect time-out bounds the whole attempt, from resolving the name to "ready"; the
    // wait for "ready" has its own, shorter bound within it.
    const auto attempt_deadline = std::chrono::steady_clock::now() + settings.room_connect_timeout;

    // The address holds the token from here on: it goes to no log line.
    auto request_address = room_request_address(address, token);
    auto connected = co_await ws::connect(ex, std::move(request_address), options);
    if (!connected) {
        if (connected.error().error == ws::ConnectError::bad_url) co_return Fail(SttError::BadUrl);
        log::warn(kSttTarget, kConexaoRecusada, {{"error", connected.error().detail}});
        co_return Fail(SttError::Connect);
    }
    auto conn = std::move(*connected);

    // The wait for "ready" is bounded by ending the connection when its time runs out; the read
    // in progress then fails and the wait answers no "ready".
    auto ready_limit = std::min<std::chrono::steady_clock::duration>(
        settings.room_ready_timeout, attempt_deadline - std::chrono::steady_clock::now());
    auto deadline = std::make_shared<asio::steady_timer>(ex, ready_limit);
    deadline->async_wait([writer = conn.writer](const boost::system::error_code& ec) mutable {
        if (!ec) writer.abort();
    });
    async::Cancel::Registration given_up;
    if (cancel != nullptr) given_up = cancel->on_cancel(close_on_cancel(app, conn.writer));
    auto ready = co_await wait_room_ready(conn.reader);
    given_up.reset();
    deadline->cancel();
    // Given up: the socket is closing in its order (no abort, which would cut the close short).
    if (cancel != nullptr && cancel->cancelled()) co_return Fail(SttError::Handshake);
    if (!ready.ok) {
        conn.writer.abort();
        co_return Fail(SttError::Handshake);
    }
    std::uint32_t rate = 0;
    bool in_range = ready.rate >= kMinRoomRate && ready.rate <= kMaxRoomRate;
    if (in_range) rate = static_cast<std::uint32_t>(ready.rate);
    if (rate_required && !in_range) {
        // 0 would make empty chunks and a huge rate huge buffers: the room has failed.
        if (ready.rate != 0) log::warn(kSttTarget, kTaxaRecusada, {{"sampleRate", std::to_string(ready.rate)}});
        conn.writer.abort();
        co_return Fail(SttError::Handshake);
    }

    // Pairs, not structured bindings: GCC 12 keeps a binding's hidden object out of the frame.
    auto audio = async::channel<AudioBlock>(kRoomAudioQueue);
    auto text = async::channel<std::string>(kRoomTextQueue);
    auto events = async::channel<EventoDaSala>(kRoomEventQueue);
    auto closing = std::make_shared<std::atomic<bool>>(false);
    // The writer and the reader run on the socket's own strand: each frame is written or read
    // where it is asked for, with no hop to the strand and back.
    const auto strand = conn.writer.executor();
    async::spawn_detached_on(
        strand, write_room_socket(std::move(conn.writer), std::move(audio.second), std::move(text.second), closing));
    async::spawn_detached_on(
        strand, read_room_events(std::move(conn.reader), std::move(events.first), closing, app.shared_clock()));
    co_return ConexaoDaSala{std::move(audio.first), std::move(text.first), rate, std::move(events.second)};
}

}  // namespace zub::live
