#pragma once
// Boards embedded in a note's text. A board is written as a fenced block whose opening line is
// "```lousa" (a whiteboard) or "```kanban" (a kanban); the line after it names the board: the
// first word for a whiteboard, "id: <id>" for a kanban. Pure text work, no database.
#include <string>
#include <string_view>
#include <vector>

namespace zub {

enum class EmbeddedBoardKind { lousa, kanban };

/// "lousa" or "kanban".
std::string_view embedded_board_kind_name(EmbeddedBoardKind kind);

struct EmbeddedBoard {
    EmbeddedBoardKind kind;
    std::string id;
    bool operator==(const EmbeddedBoard&) const = default;
};

/// The boards named by the fenced blocks of `text`, in the order found. Ids are 8 to 64 ASCII
/// letters or digits; an id already found in the same text (of either kind) is skipped, and so
/// is any block whose id line does not give a valid id.
std::vector<EmbeddedBoard> embedded_boards(std::string_view text);

}  // namespace zub
