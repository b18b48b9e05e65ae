#include "auth/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zub::auth {
namespace {

// Length in bytes of the white-space character at text[i], or 0 when it is not white space.
// Invalid bytes are never white space.
std::size_t space_at(std::string_view text, std::size_t i) {
    std::int32_t pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos, static_cast<std::int32_t>(text.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) return 0;
    return static_cast<std::size_t>(pos) - i;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t space = space_at(text, i);
        if (space > 0) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += space;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        ++i;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t space = space_at(text, begin);
        if (space == 0) break;
        begin += space;
    }
    // From the end: step back over whole characters (continuation bytes are 10xxxxxx).
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        std::size_t space = space_at(text, lead);
        if (space == 0 || lead + space != end) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

}  // namespace zub::auth
