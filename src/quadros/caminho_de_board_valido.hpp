#pragma once
// The path rule of the interface's door to the boards routes. Pure text work.
#include <string_view>

namespace zub::quadros {

/// True only for "/boards" or a path that begins "/boards/" or "/boards?" (case-sensitive) and
/// holds no "..", no encoded dot ("%2e" in any case: the server may decode it into a dot
/// segment), no "://", no backslash, no white space and no control character.
bool caminho_de_board_valido(std::string_view path);

}  // namespace zub::quadros
