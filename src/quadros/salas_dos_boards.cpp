/*
 * Keeps at most one live room per board in the shared `QuadrosAoVivo` state and carries texts both
 * ways between that room and the interface. A join asks the server for an address and token,
 * connects, registers the room under a fresh number and then starts a detached reader that turns
 * incoming messages into events. Sending and leaving look the room up by board id. The map has its
 * own lock, held just for the lookup or change, while rooms are dropped and queues awaited after
 * it is released. A room ends by an explicit leave or by its stream ending, and whichever takes
 * the map entry out first reports it.
 */
#include "quadros/salas_dos_boards.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/states.hpp"
#include "lib/async/spawn.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "quadros/pedido_aos_boards.hpp"

namespace zub::quadros {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The braced field lists of the log lines stay in plain functions, outside the coroutines that
// report through them, as in pedido_aos_boards.
void log_bad_entry(const std::string& error) {
    log::warn(kTarget, "a entrada da sala do board veio num formato inesperado", {{"error", error}});
}
void log_not_joined(std::string_view code, const std::string& board) {
    log::info(kTarget, "não entrou na sala do board", {{"codigo", std::string(code)}, {"board", board}});
}
void log_joined(const std::string& board) {
    log::info(kTarget, "na sala ao vivo do board", {{"board", board}});
}
void log_left(std::string_view board) {
    log::info(kTarget, "saiu da sala do board", {{"board", std::string(board)}});
}
void log_fell(const std::string& board) {
    log::info(kTarget, "a sala do board caiu", {{"board", board}});
}
void log_reader_failed(const std::string& board, std::string_view error) {
    log::warn(kTarget, "a leitura da sala do board falhou", {{"board", board}, {"error", std::string(error)}});
}

// What a registered room keeps of its connection: the senders (the socket closes once no audio
// sender remains).
struct HeldConnection {
    // Nothing here sends audio; it is held for its lifetime alone, since dropping it would let the
    // socket close under a board still being edited.
    async::Sender<live::AudioBlock> audio;
    async::Sender<std::string> text;
};

// Registers the room (replacing one registered meanwhile, which is answered for the caller to
// drop outside the lock). False when the state's lock is poisoned.
std::optional<std::optional<SalaDoBoard>> register_room(QuadrosAoVivo& quadros, const std::string& board,
                                                        SalaDoBoard room) {
    // Two levels of optional tell the outcomes apart: an empty outer one means nothing was
    // registered, an empty inner one means the board had no room before. The guard ends with the
    // function, so the caller destroys a replaced room with the lock already free.
    auto guard = quadros.salas.lock();
    if (guard.poisoned()) return std::nullopt;
    std::optional<SalaDoBoard> earlier;
    if (auto it = guard->find(board); it != guard->end()) earlier = std::move(it->second);
    (*guard)[board] = std::move(room);
    return earlier;
}

// A poisoned lock reads as "no room" here, so a join goes on and is turned down later by
// `register_room`.
bool has_room(QuadrosAoVivo& quadros, const std::string& board) {
    auto guard = quadros.salas.lock();
    return !guard.poisoned() && guard->contains(board);
}

// Removes the board's room when it is the room numbered `numero`; answers it (dropped by the
// caller, outside the lock).
std::optional<SalaDoBoard> take_own(App& app, const std::string& board, std::uint64_t numero) {
    auto quadros = app.state<QuadrosAoVivo>();
    if (!quadros) return std::nullopt;
    auto guard = quadros->salas.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = guard->find(board);
    // The number decides ownership. If room 3 was left and room 4 joined for the same board, the
    // late reader of room 3 finds 4 here and leaves the entry alone.
    if (it == guard->end() || it->second.numero != numero) return std::nullopt;
    SalaDoBoard own = std::move(it->second);
    guard->erase(it);
    return own;
}

// Answers a copy of the sender, so the caller can wait on a full queue without holding the map's
// lock, and a leave in the meantime can still take the entry out.
std::optional<async::Sender<std::string>> sender_for(App& app, std::string_view board) {
    auto quadros = app.state<QuadrosAoVivo>();
    if (!quadros) return std::nullopt;
    auto guard = quadros->salas.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = guard->find(std::string(board));
    if (it == guard->end()) return std::nullopt;
    return it->second.saida;
}

// Both events use this one shape, so a presence state also travels under the "update" key.
json board_event(const std::string& board, std::string update) {
    return json(to_json(EventoDoBoard{board, std::move(update)}));
}

// The reader outlives the join that started it: it owns its board id and receiver, but holds `app`
// by reference, so the App must outlive it.
void start_reader(App& app, std::string board, async::Receiver<live::EventoDaSala> events, std::uint64_t numero) {
    async::spawn_detached(app.runtime(), ler_sala_do_board(app, std::move(board), std::move(events), numero));
}

}  // namespace

// The numbers 0 and 1 are the fields' places when the answer comes as an array, and 2 is how many
// fields there are.
std::expected<Entrada, std::string> board_join_from_json(const json& value) {
    auto r = zub::json::RecordReader::open(value, "Entrada", 2);
    Entrada out;
    out.url = r.required<std::string>("url", 0);
    out.token = r.required<std::string>("token", 1);
    return r.finish(std::move(out));
}

nlohmann::ordered_json to_json(const EventoDoBoard& event) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["boardId"] = event.boardId;
    out["update"] = event.update;
    return out;
}

// None for an id that cannot be a path segment, which lets the join refuse it before any request.
std::optional<std::string> board_live_route(std::string_view board_id) {
    return backend::route_with_id("/boards/", board_id, "/live");
}

json board_edit_message(std::string update, bool snapshot) {
    json out = json::object();
    out["snapshot"] = snapshot;
    out["type"] = "note";
    out["update"] = std::move(update);
    return out;
}

json board_presence_message(std::string state) {
    json out = json::object();
    out["state"] = std::move(state);
    out["type"] = "presence";
    return out;
}

// Holds the join lock through the request, the connection and the registration. A second join of
// the same board therefore waits, then finds the first one's room and succeeds without asking for
// another token; a join of a different board waits as well.
asio::awaitable<std::expected<void, BoardError>> board_live_join(App& app, std::string board_id) {
    auto quadros = app.state<QuadrosAoVivo>();
    if (!quadros) co_return std::unexpected(BoardError::offline());
    auto join_lock = co_await quadros->trava_de_entrada.lock();
    if (has_room(*quadros, board_id)) co_return std::expected<void, BoardError>{};

    auto route = board_live_route(board_id);
    if (!route) co_return std::unexpected(BoardError::invalid_path());
    auto answer = co_await pedido_aos_boards(app, "POST", std::move(*route), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto entrada = board_join_from_json(*answer);
    if (!entrada) {
        log_bad_entry(entrada.error());
        co_return std::unexpected(BoardError::invalid_answer());
    }

    // The address and token come from the server's answer just read; up to this point nothing has
    // been registered, so a failure needs no undoing.
    auto connection = co_await live::connect_room_socket(app, entrada->url, entrada->token, false);
    if (!connection) {
        log_not_joined(connection.error().code(), board_id);
        co_return std::unexpected(BoardError::offline());
    }

    SalaDoBoard room;
    // Copied before the next statement moves the same sender into the held connection; the other
    // way round, `saida` would be left with a moved-from sender.
    room.saida = connection->text;
    room.conexao =
        std::make_shared<HeldConnection>(HeldConnection{std::move(connection->audio), std::move(connection->text)});
    // `fetch_add` answers the value before the addition, so a counter at 4 gives room number 5.
    // The number is kept apart because `room` is moved away before the reader needs it.
    room.numero = quadros->contador.fetch_add(1) + 1;
    const std::uint64_t numero = room.numero;
    auto events = std::move(connection->events);

    // Registered before its reader starts: a room that closes at once is then seen by its reader,
    // which removes it and says so, instead of staying behind dead.
    auto earlier = register_room(*quadros, board_id, std::move(room));
    // Returning here destroys the receiver, and the room handed to `register_room` is gone too, so
    // no reader is started for it.
    if (!earlier) co_return std::unexpected(BoardError::offline());
    earlier->reset();
    start_reader(app, board_id, std::move(events), numero);
    log_joined(board_id);
    co_return std::expected<void, BoardError>{};
}

asio::awaitable<bool> enviar_a_sala_do_board(App& app, std::string board_id, json message) {
    // Looked up for each message: after a leave, or a fall the reader has handled, this answers
    // false instead of using an old sender.
    auto saida = sender_for(app, board_id);
    if (!saida) co_return false;
    auto text = zub::json::compact(message);
    auto sent = co_await saida->send(std::move(text));
    co_return sent.has_value();
}

// Erasing the entry is also what keeps the reader quiet: when its stream ends it finds no room of
// its own, so an explicit leave gives no "board:closed".
void sair_da_sala_do_board(App& app, std::string_view board_id) {
    auto quadros = app.state<QuadrosAoVivo>();
    if (!quadros) return;
    std::optional<SalaDoBoard> room;
    {
        auto guard = quadros->salas.lock();
        if (guard.poisoned()) return;
        auto it = guard->find(std::string(board_id));
        if (it == guard->end()) return;
        room = std::move(it->second);
        guard->erase(it);
    }
    // Dropped after the inner block has released the lock, so closing the connection cannot hold
    // up other users of the map.
    room.reset();
    log_left(board_id);
}

namespace {

// Relays the room's messages as events until the stream ends.
asio::awaitable<void> relay_room(App& app, const std::string& board_id, async::Receiver<live::EventoDaSala>& events) {
    // An empty receive is the normal end of the stream. Messages of other kinds are passed over
    // without ending the loop.
    for (;;) {
        auto next = co_await events.recv();
        if (!next) break;
        if (auto* note = std::get_if<live::evento::Note>(&*next)) {
            emit_event(app, kBoardUpdate, board_event(board_id, std::move(note->update)));
        } else if (auto* presence = std::get_if<live::evento::Presence>(&*next)) {
            emit_event(app, kBoardPresence, board_event(board_id, std::move(presence->state)));
        } else if (std::holds_alternative<live::evento::NoteCompact>(*next)) {
            emit_event(app, kBoardCompact, json(board_id));
        }
    }
}

}  // namespace

asio::awaitable<void> ler_sala_do_board(App& app, std::string board_id, async::Receiver<live::EventoDaSala> events,
                                        std::uint64_t numero) {
    // A reader that fails ends as if its room had fallen: its own entry goes (and the interface
    // hears "board:closed"), so the next join opens a new room instead of answering from a dead
    // one.
    try {
        co_await relay_room(app, board_id, events);
    } catch (const std::exception& e) {
        log_reader_failed(board_id, e.what());
    } catch (...) {
        log_reader_failed(board_id, "unknown");
    }
    // The entry goes before "board:closed" is emitted, so an interface that joins again on hearing
    // it is not answered from the dead room.
    auto own = take_own(app, board_id, numero);
    if (!own) co_return;
    own.reset();
    log_fell(board_id);
    emit_event(app, kBoardClosed, json(board_id));
}

}  // namespace zub::quadros
