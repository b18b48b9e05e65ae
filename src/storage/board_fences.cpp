/*
 * Scans a text line by line for fenced blocks that embed a board and collects the id of each. The
 * text is split once, then one index walks fence line and id line as a pair: the fence picks the
 * kind, the kind picks how the id is cut from the next line, and a length and alphabet check
 * decides whether it counts. The steps in between work on views into the caller's text; the result
 * owns its strings.
 */
#include "storage/board_fences.hpp"

#include <algorithm>
#include <optional>

#include "lib/unicode.hpp"

namespace zub {
namespace {

constexpr std::string_view kWhiteboardFence = "```lousa";
constexpr std::string_view kKanbanFence = "```kanban";
constexpr std::string_view kKanbanIdPrefix = "id:";
constexpr std::size_t kMinIdLength = 8;
constexpr std::size_t kMaxIdLength = 64;

// The whole trimmed line must equal the fence, so "```kanban x" opens nothing.
std::optional<EmbeddedBoardKind> fence_kind(std::string_view line) {
    line = trim_white_space(line);
    if (line == kWhiteboardFence) return EmbeddedBoardKind::lousa;
    if (line == kKanbanFence) return EmbeddedBoardKind::kanban;
    return std::nullopt;
}

// A kanban line "id: abcd1234" gives "abcd1234"; one without the prefix gives an empty view, which
// is_board_id rejects by its length.
std::string_view candidate_id(EmbeddedBoardKind kind, std::string_view line) {
    line = trim_white_space(line);
    if (kind == EmbeddedBoardKind::lousa) return first_word(line);
    if (!line.starts_with(kKanbanIdPrefix)) return {};
    return trim_white_space(line.substr(kKanbanIdPrefix.size()));
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_board_id(std::string_view id) {
    return id.size() >= kMinIdLength && id.size() <= kMaxIdLength && std::ranges::all_of(id, is_ascii_alnum);
}

// A text with n line feeds gives n + 1 lines: "a\n" gives "a" and "", and an empty text gives one
// empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            return lines;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::string_view embedded_board_kind_name(EmbeddedBoardKind kind) {
    return kind == EmbeddedBoardKind::lousa ? "lousa" : "kanban";
}

std::vector<EmbeddedBoard> embedded_boards(std::string_view text) {
    std::vector<EmbeddedBoard> found;
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto kind = fence_kind(lines[i]);
        if (!kind) continue;
        // The line after a fence is its id line, consumed whether or not it names a board: a
        // fence right after a fence is an id line and opens nothing.
        if (++i >= lines.size()) break;
        auto id = candidate_id(*kind, lines[i]);
        if (!is_board_id(id)) continue;
        bool seen = std::ranges::any_of(found, [&](const EmbeddedBoard& b) { return b.id == id; });
        if (!seen) found.push_back({*kind, std::string(id)});
    }
    return found;
}

}  // namespace zub
