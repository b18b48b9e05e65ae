#include "nota/acompanhar_nota.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "falantes/voices.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "lib/overloaded.hpp"
#include "live/com_audio.hpp"
#include "live/entrada.hpp"
#include "nota/nota_no_servidor.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "sync/sala.hpp"
#include "transcription/espelhar_mudanca_da_sala.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"
#include "transcription/run_loop.hpp"

namespace zub::nota {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Each line is logged outside the coroutines: their field lists are braced lists.
void log_recording_socket(const std::string& meeting_id, const std::string& room) {
    log::info(kTarget, "a nota usa o socket da gravação — não abre o seu", {{"reuniao", meeting_id}, {"sala", room}});
}
void log_other_meeting_live(const std::string& meeting_id, const std::string& live_meeting) {
    log::warn(kTarget, "a nota não entra: já há outra reunião ao vivo nesta máquina",
              {{"pedida", meeting_id}, {"gravando", live_meeting}});
}
void log_not_connected(std::string_view code) {
    log::info(kTarget, "a nota não entrou na sala — fica só nesta máquina", {{"codigo", std::string(code)}});
}
void log_recording_arrived(const std::string& meeting_id, const std::string& room) {
    log::info(kTarget, "a gravação chegou no meio — a nota larga o socket dela",
              {{"reuniao", meeting_id}, {"sala", room}});
}
void log_following(const std::string& meeting_id) {
    log::info(kTarget, "acompanhando a nota da sala", {{"reuniao", meeting_id}});
}
void log_voice_failed(StorageError e) {
    log::warn(kTarget, "não deu para gravar de quem é a voz", {{"error", std::string(e.log_text())}});
}
void log_room_closed(const std::string& meeting_id) {
    log::info(kTarget, "a sala da nota fechou", {{"reuniao", meeting_id}});
}
void log_reader_failed(const std::string& meeting_id, std::string_view error) {
    log::warn(kTarget, "a leitura da sala da nota falhou", {{"reuniao", meeting_id}, {"error", std::string(error)}});
}

std::shared_ptr<NotaAoVivo> state_of(App& app) {
    return app.state<NotaAoVivo>();
}

// The connection the record keeps: its senders (the socket closes once no audio sender remains).
struct HeldConnection {
    async::Sender<live::AudioBlock> audio;
    async::Sender<std::string> text;
};

RoomSender sender_of(const async::Sender<std::string>& text) {
    return [sender = text](std::string message) mutable { return sender.try_send(std::move(message)).has_value(); };
}

bool deleted(NotaAoVivo& nota, std::string_view meeting_id) {
    auto guard = nota.apagadas.lock();
    return !guard.poisoned() && guard->contains(meeting_id);
}

bool deleted(App& app, std::string_view meeting_id) {
    auto nota = state_of(app);
    return nota && deleted(*nota, meeting_id);
}

// Stores the new follow unless a stop came since `paradas` was read or its meeting was deleted
// (checked under the record's lock: a deletion remembers its meeting before it takes that lock);
// answers the record that was there before (dropped by the caller, outside the lock), or none
// with `stored` false.
struct Stored {
    bool stored = false;
    std::optional<NotaAcompanhada> earlier;
};
Stored store_follow(NotaAoVivo& nota, std::uint64_t paradas, NotaAcompanhada follow) {
    auto guard = nota.current.lock();
    if (guard.poisoned() || nota.paradas.load() != paradas || deleted(nota, follow.reuniao)) return {};
    Stored out{true, std::move(*guard)};
    *guard = std::move(follow);
    return out;
}

// Removes the followed record when it is the follow numbered `numero`; answers it (dropped by the
// caller, outside the lock).
std::optional<NotaAcompanhada> take_own(App& app, std::uint64_t numero) {
    auto nota = state_of(app);
    if (!nota) return std::nullopt;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value() || (*guard)->numero != numero) return std::nullopt;
    return std::exchange(*guard, std::nullopt);
}

std::function<StorageResult<std::int64_t>()> last_segment_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)] { return last_segment_at_ms(*store, id); };
}

std::int64_t now_ms(App& app) {
    return std::max<std::int64_t>(app.clock().system_now_ms(), 0);
}

// The reader's state across messages: the clock origin of the segments (set by the first).
struct Reader {
    App& app;
    std::string meeting_id;
    std::optional<std::int64_t> origin;
};

// Every write of the reader is skipped once its meeting is deleted: messages already queued
// when the deletion closed the room must not bring the meeting back.
asio::awaitable<void> on_segment(Reader& r, live::evento::Segment s) {
    if (deleted(r.app, r.meeting_id)) co_return;
    if (s.speaker && s.speakerEmail)
        falantes::gravar_vozes(r.app, r.meeting_id, *s.speaker, *s.speakerEmail, s.speakerName);
    if (!r.origin) {
        std::optional<std::int64_t> stored_end;
        if (auto store = r.app.state<Store>()) {
            auto last = co_await async::on_pool(r.app.blocking(), last_segment_job(store, r.meeting_id));
            if (last) stored_end = *last;
        }
        r.origin = stored_end ? now_ms(r.app) - *stored_end : now_ms(r.app);
    }
    const std::int64_t at_ms = std::max<std::int64_t>(now_ms(r.app) - *r.origin, 0);
    auto job = [&r, &s, at_ms] {
        if (deleted(r.app, r.meeting_id)) return;
        transcription::gravar_trecho_da_sala(r.app, r.meeting_id, s.seq, s.text, s.speaker, s.speakerName, s.replay,
                                             at_ms);
    };
    co_await async::on_pool(r.app.blocking(), job);
}

void on_speaker(Reader& r, const live::evento::Speaker& s) {
    if (deleted(r.app, r.meeting_id)) return;
    if (auto store = r.app.state<Store>()) {
        auto done = assign_speaker(*store, r.meeting_id, s.personId, s.name, s.label);
        if (!done) log_voice_failed(done.error());
    }
    emit_event(r.app, transcription::kMeetingVoices, json(r.meeting_id));
}

void on_meeting(Reader& r, const live::evento::Meeting& m) {
    if (deleted(r.app, r.meeting_id)) return;
    using transcription::FieldChange;
    transcription::espelhar_mudanca_da_sala(r.app, r.meeting_id, m.title, FieldChange::keep(), FieldChange::keep(),
                                            FieldChange::keep());
    if (m.reclassified) sync::agendar_releitura_da_sala(r.app, r.meeting_id);
}

json room_update(const std::string& meeting_id, std::string update) {
    return transcription::to_json(transcription::RoomUpdateEvent{meeting_id, std::move(update)});
}

}  // namespace

std::string note_socket_address(std::string_view address) {
    std::string out(address);
    out += address.find('?') == std::string_view::npos ? "?" : "&";
    out += "audio=0";
    return out;
}

std::optional<std::string> reuniao_da_nota_acompanhada(App& app) {
    auto nota = state_of(app);
    if (!nota) return std::nullopt;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    return (*guard)->reuniao;
}

std::optional<std::string> sala_da_nota_acompanhada(App& app) {
    auto nota = state_of(app);
    if (!nota) return std::nullopt;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    return (*guard)->sala;
}

asio::awaitable<std::optional<std::string>> watch_shared_note(App& app, std::string meeting_id) {
    auto nota = state_of(app);
    if (!nota) co_return std::nullopt;
    auto follow_lock = co_await nota->trava.lock();

    if (reuniao_da_nota_acompanhada(app) == meeting_id) co_return sala_da_nota_acompanhada(app);
    if (auto room = live::sala_com_audio_da_reuniao(app, meeting_id)) {
        log_recording_socket(meeting_id, *room);
        co_return room;
    }
    if (auto live = live_snapshot(app); live && live->meeting_id != meeting_id) {
        log_other_meeting_live(meeting_id, live->meeting_id);
        co_return std::nullopt;
    }
    parar_de_acompanhar_nota(app);
    // A stop (an unwatch, a recording's start, the meeting's deletion) from here on wins over
    // this follow: it would find nothing to stop yet.
    const std::uint64_t paradas = nota->paradas.load();

    auto sala = co_await live::entrar_na_sala_ao_vivo(app, meeting_id, false);
    if (!sala) co_return std::nullopt;
    if (auto room = live::sala_com_audio_da_reuniao(app, meeting_id)) {
        log_recording_socket(meeting_id, *room);
        co_return room;
    }

    auto address = note_socket_address(sala->audio.url);
    auto connection = co_await live::connect_room_socket(app, std::move(address), sala->audio.token, false);
    if (!connection) {
        log_not_connected(connection.error().code());
        co_return std::nullopt;
    }
    if (auto room = live::sala_com_audio_da_reuniao(app, meeting_id)) {
        log_recording_arrived(meeting_id, *room);
        co_return room;  // the connection goes with this frame
    }

    auto interesse = std::make_shared<live::InteresseNaSala>(
        live::entrar_no_socket_da_sala(app, *sala, live::Papel::Nota, meeting_id));
    NotaAcompanhada follow;
    follow.interesse = std::move(interesse);
    follow.reuniao = meeting_id;
    follow.sala = sala->liveMeetingId;
    follow.saida = sender_of(connection->text);
    follow.conexao =
        std::make_shared<HeldConnection>(HeldConnection{std::move(connection->audio), std::move(connection->text)});
    follow.numero = nota->contador.fetch_add(1) + 1;
    const std::uint64_t numero = follow.numero;
    auto events = std::move(connection->events);

    // The record goes in before the reader starts, so a room that closes at once is seen by its
    // reader and removed.
    auto stored = store_follow(*nota, paradas, std::move(follow));
    if (!stored.stored) co_return live::sala_com_audio_da_reuniao(app, meeting_id);
    stored.earlier.reset();
    abrir_sala_da_nota(app, meeting_id, std::move(events), numero);
    log_following(meeting_id);
    co_return sala->liveMeetingId;
}

void abrir_sala_da_nota(App& app, std::string meeting_id, async::Receiver<live::EventoDaSala> events,
                        std::uint64_t numero) {
    async::spawn_detached(app.runtime(), ler_sala_da_nota(app, std::move(meeting_id), std::move(events), numero));
}

namespace {

// Relays and stores the room's messages until the stream ends.
asio::awaitable<void> relay_room(App& app, const std::string& meeting_id, async::Receiver<live::EventoDaSala>& events) {
    Reader r{app, meeting_id, std::nullopt};
    for (;;) {
        auto next = co_await events.recv();
        if (!next) break;
        if (auto* segment = std::get_if<live::evento::Segment>(&*next)) {
            co_await on_segment(r, std::move(*segment));
            continue;
        }
        // The two that write to the database run on the blocking pool.
        if (auto* meeting = std::get_if<live::evento::Meeting>(&*next)) {
            co_await async::on_pool(app.blocking(), [&r, meeting] { on_meeting(r, *meeting); });
            continue;
        }
        if (auto* speaker = std::get_if<live::evento::Speaker>(&*next)) {
            co_await async::on_pool(app.blocking(), [&r, speaker] { on_speaker(r, *speaker); });
            continue;
        }
        std::visit(
            Overloaded{
                [&](live::evento::Note& n) {
                    emit_event(app, transcription::kLiveNote, room_update(meeting_id, std::move(n.update)));
                },
                [&](live::evento::Presence& p) {
                    emit_event(app, transcription::kLivePresence, room_update(meeting_id, std::move(p.state)));
                },
                [&](live::evento::NoteCompact&) { emit_event(app, transcription::kLiveNoteCompact, json(meeting_id)); },
                [&](live::evento::Resumed&) {
                    emit_event(app, transcription::kTranscriptionResumed, json(meeting_id));
                },
                [](auto&) {},
            },
            *next);
    }
}

}  // namespace

asio::awaitable<void> ler_sala_da_nota(App& app, std::string meeting_id, async::Receiver<live::EventoDaSala> events,
                                       std::uint64_t numero) {
    // A reader that fails ends as if its room had closed: its own record goes, so the next
    // follow opens a new connection instead of answering from a dead one.
    try {
        co_await relay_room(app, meeting_id, events);
    } catch (const std::exception& e) {
        log_reader_failed(meeting_id, e.what());
    } catch (...) {
        log_reader_failed(meeting_id, "unknown");
    }
    auto own = take_own(app, numero);
    const bool removed = own.has_value();
    own.reset();
    log_room_closed(meeting_id);
    if (removed) emit_event(app, kNoteRoomClosed, json(meeting_id));
}

}  // namespace zub::nota
