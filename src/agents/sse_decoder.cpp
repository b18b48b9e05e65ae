#include "agents/sse_decoder.hpp"

#include "lib/text.hpp"

namespace zub::agents {
namespace {

// Strict UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF), with a quick pass
// over ASCII runs. Valid blocks are decoded in place; others go through the lossy decoder.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        int n;
        unsigned char c = *p;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
        } else {
            return false;
        }
        if (end - p <= n) return false;
        unsigned char c1 = p[1];
        if ((c1 & 0xC0) != 0x80) return false;
        if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
        if (c == 0xED && c1 > 0x9F) return false;  // surrogate
        if (c == 0xF0 && c1 < 0x90) return false;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return false;  // past U+10FFFF
        for (int k = 2; k <= n; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

std::optional<AiEvent> decode_block(std::string_view block) {
    if (valid_utf8(block)) return parse_ai_event(block);
    return parse_ai_event(utf8_lossy(block));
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
        // Only the new bytes (and the three before them, which may start a separator) are
        // searched again, so a stream fed byte by byte stays linear.
        std::string_view view = std::string_view(buffer_).substr(start_);
        std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
        auto lf = view.find("\n\n", from);
        auto crlf = view.find("\r\n\r\n", from);
        if (lf == std::string_view::npos && crlf == std::string_view::npos) {
            scanned_ = view.size();
            break;
        }
        std::size_t end = lf < crlf ? lf + 2 : crlf + 4;
        // The block's bytes end on a separator, so no character is split; they are decoded
        // only now that the block is whole.
        std::string_view block = view.substr(0, end);
        start_ += end;
        scanned_ = 0;
        ++blocos;
        if (auto event = decode_block(block)) {
            count(*event);
            pending_.push_back(std::move(*event));
        }
    }
    // Drop what was cut, once per chunk (collect_split_chars takes it off the front).
    if (start_ > 0) {
        (void)collect_split_chars(buffer_, start_);
        start_ = 0;
    }
    return buffer_.size() <= kMaxPendingBlockBytes;
}

std::optional<AiEvent> SseDecoder::finish() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    auto event = decode_block(rest);
    if (!event) return std::nullopt;
    ++blocos;
    count(*event);
    return event;
}

}  // namespace zub::agents
