// The path rule of the boards proxy: only the boards routes, and nothing a server could read as
// another route.
#include <string>

#include <gtest/gtest.h>

#include "quadros/caminho_de_board_valido.hpp"

namespace zub::quadros {
namespace {

struct PathCase {
    std::string path;
    bool valid;
};

TEST(CaminhoDeBoardValido, accepts_only_the_boards_routes_without_a_way_out) {
    const PathCase cases[] = {
        {"/boards", true},
        {"/boards/", true},
        {"/boards?", true},
        {"/boards?folder=1", true},
        {"/boards/abc/files", true},
        {"/boards/a.b/c", true},
        {"/boards/a%20b", true},
        {"/boards/ação", true},
        {"", false},
        {"/board", false},
        {"/boardsX", false},
        {"/Boards/1", false},
        {"boards/1", false},
        {"/api/boards", false},
        {"/boards/a/../b", false},
        {"/boards/a..b", false},
        {"/boards/..", false},
        {"/boards?next=https://evil.example", false},
        {"/boards/x?u=http://h", false},
        // Encoded dots, which a server may decode into a dot segment.
        {"/boards/%2e%2e/admin", false},
        {"/boards/%2E%2e/admin", false},
        {"/boards/.%2E/admin", false},
        {"/boards/%2e", false},
        // Raw in the request line: a backslash, white space, control characters.
        {"/boards\\..\\admin", false},
        {"/boards/a\\b", false},
        {"/boards/a b", false},
        {"/boards/a\tb", false},
        {"/boards/a\rb", false},
        {"/boards/a\nGET /x", false},
        {std::string("/boards/a\0b", 11), false},
        {"/boards/a\x7f", false},
        {"/boards/a\u00a0b", false},
        {"/boards/a\u0085b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caminho_de_board_valido(c.path), c.valid) << "path: " << c.path;
    }
}

}  // namespace
}  // namespace zub::quadros
