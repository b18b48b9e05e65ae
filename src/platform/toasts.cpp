/*
 * Decodes UTF-8 one code point at a time and stops at the first malformed sequence or character
 * outside the XML 1.0 ranges; empty text passes.
 */
#include "platform/toasts.hpp"

#include <stdexcept>

namespace zub::platform {

bool xml_chars_allowed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            len = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            len = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Must precede the loop below, which reads up to text[i + len - 1]; a sequence cut off by
        // the end is refused.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms and surrogates are not characters.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by sequence length: C1 81 decodes to 0x41, below the two-byte minimum 0x80, so
        // it is refused.
        if (cp < kSmallest[len]) return false;
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return false;
        i += len;
    }
    return true;
}

}  // namespace zub::platform
