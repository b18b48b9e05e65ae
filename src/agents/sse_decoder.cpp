#include "agents/sse_decoder.hpp"

namespace zub::agents {
namespace {

// The first line feed at or after `from`. A short stretch is searched inline: when a stream
// arrives a few bytes at a time, setting up memchr costs more than the search.
std::size_t find_line_feed(std::string_view view, std::size_t from) {
    if (view.size() - from >= 16) return view.find('\n', from);
    for (; from < view.size(); ++from)
        if (view[from] == '\n') return from;
    return std::string_view::npos;
}

// Where the first block of `view` ends: just past the separator ("\n\n" or "\r\n\r\n") that
// begins earliest. Every separator holds a line feed, so only line feeds from `from` on are
// looked at: at each one, "\n\n" would begin there and "\r\n\r\n" one byte before. None when no
// block is complete; `resume` then tells where the next search must start (a line feed whose
// separator the following bytes will settle, else the end).
std::optional<std::size_t> block_end(std::string_view view, std::size_t from, std::size_t& resume) {
    std::size_t i = from;
    while ((i = find_line_feed(view, i)) != std::string_view::npos) {
        if (i + 1 == view.size()) break;
        if (view[i + 1] == '\n') return i + 2;
        if (view[i + 1] == '\r' && i > 0 && view[i - 1] == '\r') {
            if (i + 2 == view.size()) break;
            if (view[i + 2] == '\n') return i + 3;
        }
        ++i;
    }
    resume = i == std::string_view::npos ? view.size() : i;
    return std::nullopt;
}

}  // namespace

void SseDecoder::count(const AiEvent& event) {
    ++reconhecidos;
    if (std::holds_alternative<AiDelta>(event)) ++deltas;
    if (std::holds_alternative<AiDone>(event)) ++done;
}

bool SseDecoder::feed(std::string_view bytes) {
    buffer_.append(bytes);
    for (;;) {
        // Bytes already searched are not searched again, so a stream fed byte by byte stays
        // linear.
        std::string_view view = std::string_view(buffer_).substr(start_);
        auto end = block_end(view, scanned_, scanned_);
        if (!end) break;
        // The block's bytes end on a separator, so no character is split; they are decoded
        // only now that the block is whole.
        std::string_view block = view.substr(0, *end);
        start_ += *end;
        scanned_ = 0;
        ++blocos;
        if (auto event = parse_ai_event_bytes(block)) {
            count(*event);
            pending_.push_back(std::move(*event));
        }
    }
    // Drop the blocks cut from the front, once per chunk.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return buffer_.size() <= kMaxPendingBlockBytes;
}

std::optional<AiEvent> SseDecoder::finish() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    auto event = parse_ai_event_bytes(rest);
    if (!event) return std::nullopt;
    ++blocos;
    count(*event);
    return event;
}

}  // namespace zub::agents
