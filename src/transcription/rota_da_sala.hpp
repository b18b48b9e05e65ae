#pragma once
// The route of a recording to its room: the mixer and the other senders of room messages hold
// stable front channels for the whole recording, while the room connection underneath changes
// with every reconnection. Two forwarders carry each chunk or message to whatever connection is
// attached at that moment; what arrives while none is attached is dropped, never kept.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/async/chan.hpp"
#include "lib/guarded.hpp"
#include "transcription/mix/mixer.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

/// Capacity of each front channel of the route.
inline constexpr std::size_t kRouteFrontQueue = 64;

/// Shared by the forwarders, the start of a recording and its run loop.
struct RotaDaSala {
    Guarded<std::optional<async::Sender<Block>>> audio;       ///< the attached room's audio queue
    Guarded<std::optional<async::Sender<std::string>>> text;  ///< the attached room's text queue
    std::atomic<bool> closed{false};  ///< set once the mixer ended; a closed route takes no room
    /// Chunks and messages lost on the way so far: none attached, a closed room queue, or one
    /// that stayed full past the wait.
    std::atomic<std::uint64_t> lost_audio{0};
    std::atomic<std::uint64_t> lost_text{0};
};

/// Creates the two front channels (64 each), starts the audio forwarder (500 ms per chunk) and
/// the text forwarder (2 s per message) on the App's runtime, and answers their senders: the
/// mixer's output and the recording's room sender. Any thread.
std::pair<async::Sender<Block>, async::Sender<std::string>> abrir_rota_da_sala(App& app,
                                                                               std::shared_ptr<RotaDaSala> route);

/// The text front channel alone (64) and its forwarder (2 s per message) on the App's runtime: a
/// recording's audio goes to the room from the mixer's audio thread (`mix_into_route`). Any thread.
async::Sender<std::string> abrir_texto_da_rota(App& app, std::shared_ptr<RotaDaSala> route);

/// Each chunk handed to the room attached to `route` at that moment: none attached, or a closed
/// room queue, loses the chunk; a full room queue keeps it (and those after it) for at most
/// 500 ms (scaled by the App's clock), then loses it and tries the next. When the mixer ends the
/// route is closed (`fechar_rota`).
std::unique_ptr<ChunkOutput> chunks_to_room(App& app, std::shared_ptr<RotaDaSala> route);

/// Starts the recording's audio thread at `rate` (the mixer, handing each chunk to the room of
/// `route`) and answers the senders of its inputs: microphone, system output. Any thread.
std::pair<async::Sender<Block>, async::Sender<Block>> mix_into_route(App& app, std::uint32_t rate,
                                                                     std::shared_ptr<RotaDaSala> route);

/// Attaches a room connection's queues; false (the senders dropped) when the route is closed. A
/// slot whose lock is poisoned stays as it was. Never waits on anything but the slot locks.
bool ligar_rota(RotaDaSala& route, async::Sender<Block> audio, std::optional<async::Sender<std::string>> text);

/// Closes the route for good (the mixer ended): marks it closed under the audio slot's lock, the
/// one `ligar_rota` checks under, then empties both slots.
void fechar_rota(RotaDaSala& route);

/// Detaches the room connection (both slots emptied, each under its own lock).
void desligar_rota(RotaDaSala& route);

}  // namespace zub::transcription
