#pragma once
// The shared state objects that start-up registers, in the minimal form each holds when
// registered. Each is its own mutex; owners grow them as their areas are built.
// `kField` is the name a command's state argument carries in the "state not managed" text.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "context/capture_handle.hpp"
#include "context/room_sender.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/notify.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/turns.hpp"
#include "lib/guarded.hpp"
#include "platform/file_watcher.hpp"

namespace zub {

/// The level monitor's meters: present (the monitor is on) with the running meters, "mic" first.
/// `stops` counts the times the monitor was turned off, so a restart that was opening meters
/// meanwhile knows it lost (a recording took the microphone) and does not store them.
struct LevelMeters {
    std::optional<std::vector<CaptureHandle>> meters;
    std::uint64_t stops = 0;
    std::uint32_t opening = 0;  ///< restarts opening meters right now
};

/// Level monitor of the audio devices (no meter running when registered).
struct AudioMonitor {
    static constexpr std::string_view kTypeName = "AudioMonitor";
    static constexpr std::string_view kField = "monitor";
    Guarded<LevelMeters> state;
};

/// What the core reads of the live transcription (`live_snapshot` copies it).
struct LiveSnapshot {
    std::string meeting_id;
    std::optional<std::string> room_id;
    std::int64_t clock_origin_ms = 0;
    bool recording = false;
    bool system_audio = false;
};

/// What keeps a running live transcription alive besides its room sender: the captures
/// (microphone first), the transcription session's stop handle and the room membership (held
/// type-erased: the live area's handle, released when the last reference goes). Move-only; a
/// moved-from one holds nothing. `release()` lets go of them in a fixed order.
class LiveHolds {
public:
    LiveHolds() = default;
    LiveHolds(std::vector<CaptureHandle> captures, std::vector<async::OneShot<bool>::Sender> session_stops,
              std::shared_ptr<void> room)
        : captures_(std::move(captures)), session_stops_(std::move(session_stops)), room_(std::move(room)) {}
    LiveHolds(LiveHolds&& other) noexcept
        : captures_(std::exchange(other.captures_, {})),
          session_stops_(std::exchange(other.session_stops_, {})),
          room_(std::exchange(other.room_, nullptr)) {}
    LiveHolds& operator=(LiveHolds&& other) noexcept {
        if (this != &other) {
            release();
            captures_ = std::exchange(other.captures_, {});
            session_stops_ = std::exchange(other.session_stops_, {});
            room_ = std::exchange(other.room_, nullptr);
        }
        return *this;
    }
    LiveHolds(const LiveHolds&) = delete;
    LiveHolds& operator=(const LiveHolds&) = delete;
    ~LiveHolds() { release(); }

    /// Each capture's stop flag, then the session's stop handle, then the room membership.
    void release() {
        for (const auto& capture : captures_) capture.stop();
        captures_.clear();
        session_stops_.clear();
        room_.reset();
    }
    [[nodiscard]] std::size_t captures() const { return captures_.size(); }
    [[nodiscard]] bool holds_room() const { return room_ != nullptr; }
    /// Puts another room membership in place of the current one (the room moved); answers the
    /// earlier one, for the caller to release outside any lock.
    [[nodiscard]] std::shared_ptr<void> replace_room(std::shared_ptr<void> room) {
        return std::exchange(room_, std::move(room));
    }

private:
    std::vector<CaptureHandle> captures_;
    std::vector<async::OneShot<bool>::Sender> session_stops_;
    std::shared_ptr<void> room_;
};

/// The running live transcription: what others read of it, the sender of its room connection
/// (none while no room connection is open) and what keeps the recording alive.
struct LiveSession {
    LiveSnapshot snapshot;
    RoomSender room_sender;
    std::uint64_t number = 0;  ///< the session number (`Live::next_number` when it started)
    LiveHolds holds{};

    /// Ends the transcription's resources in their order: captures, session, room membership
    /// (all in `holds`), then the room sender. The run loop is not cancelled: it ends once its
    /// room connection and its audio stop. Never waits; calling it again does nothing.
    void end() {
        holds.release();
        room_sender = nullptr;
    }
};

/// The one live transcription of this machine.
struct Live {
    static constexpr std::string_view kTypeName = "Live";
    static constexpr std::string_view kField = "live";
    Guarded<std::optional<LiveSession>> current;
    /// The number the next started transcription takes; the first of a run is 1.
    std::atomic<std::uint64_t> next_number{1};
};

/// The running chat dictation. Dropping it drops `parar` (the audio task's stop signal) and
/// the capture handle (the microphone stops).
struct SessaoDoDitado {
    std::optional<async::Sender<std::monostate>> parar;
    std::uint64_t numero = 0;
    std::optional<CaptureHandle> captura;
};

/// Chat dictation: none while no dictation runs. `next_numero` numbers the dictations from 1,
/// so a reader that ends late never clears a newer one.
struct Ditado {
    static constexpr std::string_view kTypeName = "Ditado";
    static constexpr std::string_view kField = "ditado";
    Guarded<std::optional<SessaoDoDitado>> sessao;
    std::atomic<std::uint64_t> next_numero{1};
};

/// The floating windows' four flags, each an atomic shared by the tasks that need it; all false
/// when registered. Never guarded by a lock.
struct Watcher {
    static constexpr std::string_view kTypeName = "Watcher";
    static constexpr std::string_view kField = "watcher";
    std::atomic<bool> rodando{false};           ///< the overlay watcher task runs
    std::atomic<bool> ligado{false};            ///< the recording widget is enabled ("buddy.enabled")
    std::atomic<bool> mostrando{false};         ///< the widget rule's last decision was to show it
    std::atomic<bool> gravando_avisado{false};  ///< the recording state last announced to the widget
    /// The turns of the floating windows' refreshes (overlay/floating_windows.cpp).
    struct Refreshes {
        std::mutex mutex;
        std::condition_variable passed;
        std::uint64_t asked = 0;  ///< refreshes asked for so far
        std::uint64_t done = 0;   ///< the requests the last finished pass read the state after
        bool busy = false;        ///< a thread is applying the rule now
        std::thread::id runner;   ///< which one
    } refreshes;
};

/// Answers to the core's own desktop notifications, oldest first.
struct RespostaDeNotificacao {
    std::string id;
    std::string acao;
};
struct Fila {
    static constexpr std::string_view kTypeName = "Fila";
    static constexpr std::string_view kField = "fila";
    Guarded<std::vector<RespostaDeNotificacao>> respostas;
};

/// A final turn heard by the copilot. The voice label and the person's name travel apart, so a
/// named speaker keeps the name and a name in capitals is never taken for a voice label.
struct Fala {
    std::optional<std::string> label;  ///< the voice label ("A", "AB"), when the room gave one
    std::optional<std::string> name;   ///< the speaker's name, when known
    std::string text;                  ///< as received
    std::int64_t at = 0;               ///< ms since the start of the recording
    bool operator==(const Fala&) const = default;
};

/// What the copilot keeps while bound to one meeting; discarded whole when unbound.
struct CopilotBinding {
    std::string meetingId;
    std::uint64_t generation = 0;     ///< tells this binding from earlier ones of the same meeting
    std::vector<Fala> queue;          ///< heard, not yet sent to a round
    std::vector<Fala> recent;         ///< already sent, the last 14
    std::vector<std::string> given;   ///< tip texts of this binding, in order
    std::vector<std::string> memory;  ///< the user's answers to tips, the last 30
};

struct CopilotFields {
    std::optional<CopilotBinding> binding;
    bool on = false;
    bool running = false;
    bool capped = false;
    std::uint64_t generations = 0;  ///< bindings made so far
};

/// The live copilot (bound to no meeting when registered).
struct Copilot {
    static constexpr std::string_view kTypeName = "Copilot";
    static constexpr std::string_view kField = "copilot";
    Guarded<CopilotFields> fields;
};

/// The end-of-meeting question as the interface sees it ("recording:question").
struct PerguntaDaGravacao {
    std::uint64_t id = 0;
    std::string meetingId;
    std::string motivo;                  ///< "hora", "silencio" or "call"
    std::optional<std::string> app;      ///< for "call": the meeting application's name
    std::int64_t prazoMs = 0;            ///< wall-clock deadline
    std::optional<std::uint64_t> horas;  ///< for "hora" only
    bool operator==(const PerguntaDaGravacao&) const = default;
};

/// The pending question and the key of the microphone application whose release opened it
/// (empty for the other motives).
struct PerguntaPendente {
    PerguntaDaGravacao pergunta;
    std::string chave;
};

struct CallEndFields {
    std::optional<PerguntaPendente> pendente;
    std::optional<std::string> reuniao;  ///< the meeting armed by the current recording
    std::uint64_t geracao = 0;           ///< bumped on every arming and clearing
    std::uint64_t contador = 0;          ///< the last question id handed out
};

/// The pending end-of-meeting question (none pending and nothing armed when registered).
struct FimDaCall {
    static constexpr std::string_view kTypeName = "FimDaCall";
    static constexpr std::string_view kField = "fim";
    Guarded<CallEndFields> fields;
};

/// The call the call watcher announced: a meeting application on the microphone while nothing
/// records.
struct CallSolta {
    std::string app;
    std::optional<std::string> titulo;
    std::string appId;
    std::int64_t desdeMs = 0;
    std::int64_t avisadaMs = 0;
    bool operator==(const CallSolta&) const = default;
};

/// The announced call, or none (none when registered).
struct CallsSoltas {
    static constexpr std::string_view kTypeName = "CallsSoltas";
    static constexpr std::string_view kField = "calls";
    Guarded<std::optional<CallSolta>> atual;
};

/// The stop handle of a room's check-in task: dropping (or resetting) it cancels the token the
/// task waits on. It is never "sent"; releasing it is the signal.
class CheckinStop {
public:
    explicit CheckinStop(async::Cancel token) : token_(std::move(token)) {}
    CheckinStop(CheckinStop&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
    CheckinStop& operator=(CheckinStop&& other) noexcept {
        if (this != &other) {
            release();
            token_ = std::exchange(other.token_, std::nullopt);
        }
        return *this;
    }
    CheckinStop(const CheckinStop&) = delete;
    CheckinStop& operator=(const CheckinStop&) = delete;
    ~CheckinStop() { release(); }

private:
    void release() {
        if (token_) token_->cancel();
        token_.reset();
    }
    std::optional<async::Cancel> token_;
};

/// One live room this machine takes part in: its local users by role (recording, shared note),
/// the check-in task's stop handle and wake-up, and the generation that every registration and
/// release bumps (a pending idle close only acts on the generation it was started for).
struct Sala {
    std::optional<CheckinStop> parar;
    std::shared_ptr<async::Notify> aviso = std::make_shared<async::Notify>();
    std::array<std::uint64_t, 2> usuarios{0, 0};  ///< indexed by the role: recording 0, note 1
    std::uint64_t geracao = 0;
    bool ativa = false;  ///< a check-in task runs for the room
};

/// The rooms this machine takes part in: live meeting id → room.
struct Salas {
    static constexpr std::string_view kTypeName = "Salas";
    static constexpr std::string_view kField = "salas";
    Guarded<std::map<std::string, Sala>> rooms;
};

/// Serialises every room join of the process (held across the join's network waits).
struct Entrando {
    static constexpr std::string_view kTypeName = "Entrando";
    static constexpr std::string_view kField = "entrando";
    async::AsyncMutex mutex;
};

/// Rooms that carry this machine's audio: meeting id → the live room its audio goes to.
struct ComAudio {
    static constexpr std::string_view kTypeName = "ComAudio";
    static constexpr std::string_view kField = "com_audio";
    Guarded<std::map<std::string, std::string>> rooms;
};

/// The shared note this machine follows. Its room connection and its membership of the room
/// (`Salas`) are held type-erased (the live area's types); dropping the record closes the
/// connection once no other sender of it remains and releases the membership, which takes the
/// `Salas` lock: take a record out under the `NotaAoVivo` lock and drop it after.
struct NotaAcompanhada {
    std::shared_ptr<void> interesse;  ///< the membership of the room, as a note user
    std::string reuniao;              ///< the local meeting
    std::string sala;                 ///< its live room id
    std::shared_ptr<void> conexao;    ///< keeps the note's socket open
    RoomSender saida;                 ///< where the interface's updates for this meeting go
    std::uint64_t numero = 0;         ///< the follow's number; its reader carries the same
};

/// The followed shared note (none, or one), the follow lock that runs follow requests one at a
/// time, the follow counter, the count of stops (a follow stores its record only when no stop
/// came since it began), and the meetings deleted while the App runs (a follow of one of them
/// stores no record, and a reader of one stores nothing more). A deletion adds its meeting to
/// `apagadas` before it looks at `current`; a follow checks `apagadas` under `current`'s lock.
struct NotaAoVivo {
    static constexpr std::string_view kTypeName = "NotaAoVivo";
    static constexpr std::string_view kField = "nota";
    Guarded<std::optional<NotaAcompanhada>> current;
    async::AsyncMutex trava;
    std::atomic<std::uint64_t> contador{0};
    std::atomic<std::uint64_t> paradas{0};
    Guarded<std::set<std::string, std::less<>>> apagadas;
};

/// The meeting whose shared note is on screen.
struct TelaAberta {
    static constexpr std::string_view kTypeName = "TelaAberta";
    static constexpr std::string_view kField = "tela";
    Guarded<std::optional<std::string>> meeting_id;
};

/// The stop handle of a template's lease renewal: dropping (or resetting) it cancels the token
/// the renewal waits on, which ends the task at its wait.
class RenewalStop {
public:
    explicit RenewalStop(async::Cancel token) : token_(std::move(token)) {}
    RenewalStop(RenewalStop&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
    RenewalStop& operator=(RenewalStop&& other) noexcept {
        if (this != &other) {
            release();
            token_ = std::exchange(other.token_, std::nullopt);
        }
        return *this;
    }
    RenewalStop(const RenewalStop&) = delete;
    RenewalStop& operator=(const RenewalStop&) = delete;
    ~RenewalStop() { release(); }

private:
    void release() {
        if (token_) token_->cancel();
        token_.reset();
    }
    std::optional<async::Cancel> token_;
};

/// The document open for editing: the lease renewal's stop handle (templates only), the watch
/// of the local copy, the document's id, the hash of the version the copy is based on, and
/// whether it is generated minutes, and the local copy's path (what the close sends up before it
/// ends the edit). Dropping it stops the watch and the renewal.
struct Edicao {
    std::optional<RenewalStop> renovacao;
    std::unique_ptr<platform::FileWatch> vigia;
    std::string id;
    std::string hash_base;
    bool de_ata = false;
    std::filesystem::path caminho;
};

/// The document being edited (at most one), with the lock that lets one re-upload at a time
/// go out for it and the line in which opens and closes run one whole sequence at a time, in
/// the order they were dispatched (each command takes its ticket when it is dispatched).
struct AtaAoVivo {
    static constexpr std::string_view kTypeName = "AtaAoVivo";
    static constexpr std::string_view kField = "ata";
    Guarded<std::optional<Edicao>> edicao;
    async::AsyncMutex reenvio;
    async::Turns open_close;
};

/// One open board room: its connection (type-erased; dropping it closes the socket), the sender
/// of its text messages and its number (its reader carries the same one).
struct SalaDoBoard {
    std::shared_ptr<void> conexao;
    async::Sender<std::string> saida;
    std::uint64_t numero = 0;
};

/// Live board rooms: board id → its open room; the join lock (joins of every board run one at
/// a time); the room counter (the first room is 1).
struct QuadrosAoVivo {
    static constexpr std::string_view kTypeName = "QuadrosAoVivo";
    static constexpr std::string_view kField = "quadros";
    Guarded<std::map<std::string, SalaDoBoard>> salas;
    async::AsyncMutex trava_de_entrada;
    std::atomic<std::uint64_t> contador{0};
};

/// The modal area a viewer pane covers: logical pixels of the main window, from the top-left
/// corner of its client area.
struct Area {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Area&) const = default;
};

/// The open viewer pane: its identifier and the area it covers.
struct OpenViewer {
    std::uint64_t id = 0;
    Area area;
};

/// Viewer panes: the open one (none when registered) and the identifier counter (the first
/// viewer of a run is 1; identifiers are never reused).
struct Visualizador {
    static constexpr std::string_view kTypeName = "Visualizador";
    static constexpr std::string_view kField = "visualizador";
    Guarded<std::optional<OpenViewer>> aberto;
    std::atomic<std::uint64_t> contador{0};
};

}  // namespace zub
