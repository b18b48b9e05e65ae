#pragma once
// The framing of an AI route's event stream: bytes are buffered and cut into blocks at the
// first blank line ("\n\n" or "\r\n\r\n", whichever begins earlier); each whole block is decoded
// as UTF-8 (so a character split between two chunks arrives intact) and then as one event.
// Pure and single-threaded: the stream reader drives it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "agents/ai_event.hpp"

namespace zub::agents {

/// Bytes kept while waiting for a block's end; a body that goes past it without a blank line
/// is refused (the stream is broken, not slow).
inline constexpr std::size_t kMaxPendingBlockBytes = 4u << 20;

class SseDecoder {
public:
    /// Adds a chunk and cuts every complete block; decoded events queue in `pending()`.
    /// False when the buffer passed `kMaxPendingBlockBytes` without a separator.
    bool feed(std::string_view bytes);
    /// The end of the body: the remainder is the last block. Answers its event, if any
    /// (counted in blocos/reconhecidos only then); the buffer is left empty.
    std::optional<AiEvent> finish();

    std::deque<AiEvent>& pending() { return pending_; }
    [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

    std::uint64_t blocos = 0;        ///< blocks cut (+1 for a remainder that yields an event)
    std::uint64_t reconhecidos = 0;  ///< events decoded
    std::uint64_t deltas = 0;        ///< Delta events decoded
    std::uint64_t done = 0;          ///< Done events decoded

private:
    void count(const AiEvent& event);

    std::string buffer_;
    std::size_t start_ = 0;    // bytes of buffer_ already cut off (dropped at the end of each feed)
    std::size_t scanned_ = 0;  // bytes after start_ already searched for a separator
    std::deque<AiEvent> pending_;
};

}  // namespace zub::agents
