#include "quadros/caminho_de_board_valido.hpp"

#include <cstdint>

#include "lib/unicode.hpp"

namespace zub::quadros {
namespace {

bool under_boards(std::string_view path) {
    if (path == "/boards") return true;
    return path.size() >= 8 && (path.starts_with("/boards/") || path.starts_with("/boards?"));
}

bool has_encoded_dot(std::string_view path) {
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) return true;
    }
    return false;
}

// White space (Unicode's, so a no-break space too) and control characters would reach the
// request line raw; a backslash is a separator to some servers.
bool has_unsafe_character(std::string_view path) {
    std::size_t i = 0;
    while (i < path.size()) {
        const char32_t c = next_code_point(path, i);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == U'\\' || is_white_space(c)) return true;
    }
    return false;
}

}  // namespace

bool caminho_de_board_valido(std::string_view path) {
    if (!under_boards(path)) return false;
    if (path.find("..") != std::string_view::npos) return false;
    if (path.find("://") != std::string_view::npos) return false;
    return !has_encoded_dot(path) && !has_unsafe_character(path);
}

}  // namespace zub::quadros
