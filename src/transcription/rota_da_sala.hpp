#pragma once
// The route of a recording to its room: the mixer and the other senders of room messages hold
// stable front channels for the whole recording, while the room connection underneath changes
// with every reconnection. Two forwarders carry each chunk or message to whatever connection is
// attached at that moment; what arrives while none is attached is dropped, never kept.
#include <atomic>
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
};

/// Creates the two front channels (64 each), starts the audio forwarder (500 ms per chunk) and
/// the text forwarder (2 s per message) on the App's runtime, and answers their senders: the
/// mixer's output and the recording's room sender. Any thread.
std::pair<async::Sender<Block>, async::Sender<std::string>> abrir_rota_da_sala(App& app,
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
