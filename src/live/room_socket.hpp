#pragma once
// The live room's WebSocket: connecting with the join's address and token, the wait for "ready",
// the writer (audio blocks as 16-bit little-endian binary frames, JSON texts as text frames,
// chosen fairly) and the reader (every room message decoded into an EventoDaSala on a bounded
// queue). The recording, the follower of a shared note and the board rooms all use it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/async/chan.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"

namespace zub {
class App;
class Clock;
}  // namespace zub

namespace zub::async {
class Cancel;
}  // namespace zub::async

namespace zub::live {

/// Log target of the room socket.
inline constexpr std::string_view kSttTarget = "zub_desktop_lib::stt";

/// Queue sizes of an open connection.
inline constexpr std::size_t kRoomAudioQueue = 64;
inline constexpr std::size_t kRoomTextQueue = 64;
inline constexpr std::size_t kRoomEventQueue = 128;

/// Room rates the audio path accepts (Hz); a room announcing another rate has failed.
inline constexpr std::uint32_t kMinRoomRate = 8'000;
inline constexpr std::uint32_t kMaxRoomRate = 48'000;

/// A block of signed 16-bit mono samples (the capture block: audio/capture_block.hpp).
using AudioBlock = std::vector<std::int16_t>;

/// Why a room connection could not be opened. `SttError::Connect` names a value, converts
/// implicitly and compares; `e.kind()` gives the kind.
class SttError {
public:
    enum Kind : std::uint8_t { BadUrl, Connect, Handshake };

    constexpr SttError(Kind k) : kind_(k) {}
    constexpr Kind kind() const { return kind_; }

    /// "stt_bad_url", "stt_connect", "stt_handshake".
    std::string_view code() const;
    /// The Portuguese text of the failure.
    std::string_view log_text() const;

    friend constexpr bool operator==(SttError, SttError) = default;
    /// Test output shows the code.
    friend void PrintTo(SttError e, std::ostream* out);

private:
    Kind kind_;
};

/// The decoded room messages, one type each.
namespace evento {
struct Segment {
    std::string text;  ///< never empty
    std::int64_t seq = 0;
    std::optional<std::string> speaker;
    std::optional<std::string> speakerName;
    std::optional<std::string> speakerEmail;
    bool replay = false;
    bool operator==(const Segment&) const = default;
};
struct Confirm {
    std::uint64_t hours = 1;
    std::uint64_t deadlineS = 60;
    bool operator==(const Confirm&) const = default;
};
struct Confirmed {
    bool operator==(const Confirmed&) const = default;
};
struct Resumed {
    bool operator==(const Resumed&) const = default;
};
struct Idle {
    bool asleep = false;
    bool operator==(const Idle&) const = default;
};
struct Paused {
    std::string reason;
    bool operator==(const Paused&) const = default;
};
struct Note {
    std::string update;
    bool operator==(const Note&) const = default;
};
struct NoteCompact {
    bool operator==(const NoteCompact&) const = default;
};
struct Recap {
    std::string data;
    bool operator==(const Recap&) const = default;
};
struct RecapCheck {
    std::string text;
    bool done = false;
    bool operator==(const RecapCheck&) const = default;
};
struct Presence {
    std::string state;
    bool operator==(const Presence&) const = default;
};
struct Meeting {
    std::optional<std::string> title;
    bool reclassified = false;
    bool operator==(const Meeting&) const = default;
};
struct Speaker {
    std::string personId;  ///< never empty
    std::optional<std::string> label;
    std::string name;
    bool operator==(const Speaker&) const = default;
};
}  // namespace evento

/// One decoded room message.
using EventoDaSala = std::variant<evento::Segment, evento::Confirm, evento::Confirmed, evento::Resumed, evento::Idle,
                                  evento::Paused, evento::Note, evento::NoteCompact, evento::Recap, evento::RecapCheck,
                                  evento::Presence, evento::Meeting, evento::Speaker>;

/// The reason of the "paused" event the reader makes itself when the socket ends unasked.
inline constexpr std::string_view kSalaCaiu = "sala_caiu";

/// An open room connection. Dropping `audio` (every copy) ends it: the writer closes the socket
/// and the reader ends without a "sala_caiu".
struct ConexaoDaSala {
    async::Sender<AudioBlock> audio;       ///< 64 blocks; each becomes one binary frame
    async::Sender<std::string> text;       ///< 64 messages; each becomes one text frame
    std::uint32_t sampleRate = 0;          ///< the room's rate; 0 when none was given nor required
    async::Receiver<EventoDaSala> events;  ///< 128 events, in arrival order
};

/// The request address: `address`, then "&" when it already holds "?", else "?", then
/// "token=" and the token percent-encoded (the token never reaches a log).
std::string room_request_address(std::string_view address, std::string_view token);

/// How many "paused" and "source" lines of one connection reach the log: a room repeats them at
/// will, so each kind gets kRoomLogBurst lines per kRoomLogWindow and the rest are counted.
inline constexpr std::size_t kRoomLogBurst = 10;
inline constexpr std::chrono::seconds kRoomLogWindow{60};

/// The log budget of one connection's reader (one owner, not thread-safe).
struct RoomLogLimits {
    explicit RoomLogLimits(const Clock& clock) : clock(&clock) {}
    const Clock* clock;
    log::RepeatLimit paused{kRoomLogBurst, kRoomLogWindow};
    log::RepeatLimit source{kRoomLogBurst, kRoomLogWindow};
};

/// Decodes one text frame of the room; none when it is not JSON, nests deeper than the JSON
/// depth limit, is not an object, is of an unknown or ignored type, or lacks a required string.
/// Logs as the room protocol says, quoting at most an excerpt of the room's texts, and within
/// `limits` when given.
std::optional<EventoDaSala> decode_room_message(std::string_view text, RoomLogLimits* limits = nullptr);

/// A "speaker" value as a label: a non-empty string other than "PENDING" and "UNKNOWN".
std::optional<std::string> speaker_label_of(const nlohmann::json& value);

/// Connects to the room, waits (at most the App's room_ready_timeout) for "ready", and starts
/// the writer and the reader; the whole attempt, from the name to "ready", takes at most the
/// App's room_connect_timeout. The socket, its writer and its reader run on `on` when given (the
/// recording's audio thread, so its chunks reach the socket without leaving that thread; an
/// io_context run by one thread, which then serialises the socket's operations with no strand),
/// else on the App's runtime. A required rate outside 8,000–48,000
/// Hz fails as a handshake; an unrequired one outside that range reads as 0. Runs on any executor; never logs the
/// address. `cancel`, when given and cancelled before the attempt answers, gives the attempt up
/// (a handshake failure): a socket already open is closed with a close frame (normal closure),
/// not dropped, and the exit waits for that close.
boost::asio::awaitable<std::expected<ConexaoDaSala, SttError>> connect_room_socket(
    App& app, std::string address, std::string token, bool rate_required,
    std::optional<boost::asio::any_io_executor> on = std::nullopt, const async::Cancel* cancel = nullptr);

}  // namespace zub::live
