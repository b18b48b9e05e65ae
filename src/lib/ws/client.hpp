#pragma once
// A WebSocket client: wss over TLS (the system's roots, SNI, host-name check) or plain ws to a
// loopback host when the owner allows it (tests). One connection splits into a Writer and a
// Reader that two tasks may use at the same time (one send and one read in flight); the
// stream's own operations run on a strand of their own, so the halves may be awaited from any
// executor. A peer that stops answering is noticed by the idle time-out (a ping at half of it,
// the connection fails when nothing at all arrives for the whole of it) and TCP keep-alive.
//
//   auto conn = co_await ws::connect(ex, url, options);   // url may hold a token: never log it
//   co_await conn->writer.send_text(R"({"type":"hello"})");
//   auto frame = co_await conn->reader.read();            // text, binary, or the peer's close
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zub::ws {

/// Why a connection could not be opened.
enum class ConnectError {
    bad_url,    ///< not a ws/wss address this client may open (plain ws only to loopback when allowed)
    connect,    ///< name resolution, TCP, TLS (certificate, host name) or the upgrade failed
    timed_out,  ///< the connection was not made within `Options::connect_timeout`
};

/// A failed connection: what failed and a description for logs (never the address).
struct ConnectFailure {
    ConnectError error;
    std::string detail;
};

/// Why reading or writing stopped.
enum class StreamError {
    closed,     ///< the connection was closed (by either side) before or during the operation
    timed_out,  ///< the idle time-out ran out: the peer is gone without a word (half-open)
    failed,     ///< any other transport failure (reset, TLS error, protocol error)
};

struct Options {
    /// Plain ws is accepted for loopback hosts (tests only); wss is always required otherwise.
    bool allow_loopback_plain = false;
    /// Bound on resolving, TCP connect, TLS handshake and the upgrade together.
    std::chrono::milliseconds connect_timeout{30'000};
    /// Nothing received for this long ends the connection (timed_out); a ping goes out at half
    /// of it, so a live peer always answers in time.
    std::chrono::milliseconds idle_timeout{30'000};
    /// Extra trusted root certificates in PEM, added to the system's (tests make their own CA).
    std::string extra_roots_pem;
    /// The executor given to `connect` is an io_context run by one thread only: the stream's
    /// operations run on it directly, with no strand of their own. Ignored for other executors.
    bool one_thread = false;
};

/// One frame from the peer. `close` carries the peer's close reason (empty when it gave none)
/// and is the last frame a Reader answers.
struct Frame {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string data;
};

class Stream;

/// The sending half: one send at a time (a second concurrent send is a programmer error).
class Writer {
public:
    Writer() = default;
    /// Sends one text frame; any executor; answers the stream error on failure.
    boost::asio::awaitable<std::expected<void, StreamError>> send_text(std::string_view text);
    /// Sends one binary frame; any executor.
    boost::asio::awaitable<std::expected<void, StreamError>> send_binary(std::span<const std::byte> bytes);
    /// Sends a close frame (normal closure) and waits for the peer's close, bounded by the
    /// connect time-out (Beast's close handshake limit); failures are ignored.
    boost::asio::awaitable<void> close();
    /// Ends the connection at once without a close frame (TCP close); any thread.
    void abort();
    /// The stream's strand: a task run on it sends (and reads) without a hop per frame.
    boost::asio::any_io_executor executor() const;

private:
    friend struct Connected;
    explicit Writer(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}
    std::shared_ptr<Stream> stream_;
};

/// The receiving half: one read at a time. Pings and pongs are answered and skipped inside.
class Reader {
public:
    Reader() = default;
    /// The next data frame, or the peer's close (as a `close` frame, once), or the error that
    /// ended the stream (a later call answers `closed`). Any executor.
    boost::asio::awaitable<std::expected<Frame, StreamError>> read();

private:
    friend struct Connected;
    explicit Reader(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}
    std::shared_ptr<Stream> stream_;
};

/// An open connection split into its halves; the connection lives while either half does.
struct Connected {
    Writer writer;
    Reader reader;
    static Connected from(std::shared_ptr<Stream> stream);
};

/// Opens a WebSocket to `url` (ws:// or wss://, path and query sent as given). `ex` is the
/// executor the stream's strand is made from. Never logs `url`. Fails with ConnectFailure.
boost::asio::awaitable<std::expected<Connected, ConnectFailure>> connect(boost::asio::any_io_executor ex,
                                                                         std::string url, Options options);

/// Samples as 16-bit little-endian bytes (the audio frames of rooms and dictation).
std::string pcm16_le_bytes(std::span<const std::int16_t> samples);

}  // namespace zub::ws
