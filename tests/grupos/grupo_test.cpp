// A group as the backend's lists carry it and as the interface receives it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grupos/grupo.hpp"
#include "lib/json/strict.hpp"

namespace zub::grupos {
namespace {

using nlohmann::json;

// The array form is positional: id, name, icon, color, context, with all five places required and
// null for an absent value. The object form is looser: a null color and a missing context both
// read as none, and the unknown key extra is skipped.
TEST(Grupo, a_server_group_is_an_object_or_an_array_of_five) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Grupo> grupo;  ///< none: unreadable
    };
    const std::vector<Case> cases{
        {"object", R"({"id":"g1","name":"Time","icon":"star","color":null,"extra":[1]})",
         Grupo{"g1", "Time", "star", std::nullopt, std::nullopt}},
        {"array of five", R"(["g2","Outro",null,"#fff","ctx"])", Grupo{"g2", "Outro", std::nullopt, "#fff", "ctx"}},
        {"array of four", R"(["g2","Outro",null,"#fff"])", std::nullopt},
        {"array of six", R"(["g2","Outro",null,"#fff","ctx",1])", std::nullopt},
        {"numeric id", R"({"id":7,"name":"Time"})", std::nullopt},
        {"missing name", R"({"id":"g1"})", std::nullopt},
        {"icon of another type", R"({"id":"g1","name":"n","icon":3})", std::nullopt},
        {"key twice", R"({"id":"g1","name":"a","name":"b"})", std::nullopt},
        {"a text", R"("g1")", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = zub::json::parse_strict(c.text);
        if (!parsed) {
            EXPECT_FALSE(c.grupo) << c.name;  // a key given twice never gets as far as the reader
            continue;
        }
        auto read = read_grupo(*parsed);
        // Must be fatal: the branches below read the value or the error, whichever the case
        // expects.
        ASSERT_EQ(read.has_value(), c.grupo.has_value()) << c.name;
        if (c.grupo) {
            EXPECT_EQ(*read, *c.grupo) << c.name;
        } else {
            EXPECT_FALSE(read.error().empty()) << c.name;
        }
    }
}

TEST(Grupo, the_interface_form_writes_every_key_in_order) {
    const Grupo g{"g1", "Time", std::nullopt, "#000", std::nullopt};
    EXPECT_EQ(grupo_to_json(g).dump(), R"({"id":"g1","name":"Time","icon":null,"color":"#000","context":null})");
    EXPECT_EQ(grupo_with_project_to_json(g, std::nullopt).dump(),
              R"({"id":"g1","name":"Time","icon":null,"color":"#000","context":null,"projectId":null})");
    // back() is the last key written, so projectId stays at the end; nlohmann's plain json would
    // sort the keys instead.
    EXPECT_EQ(grupo_with_project_to_json(g, std::string("p")).back(), "p");
}

// No project and an empty project id differ: the first gives the plain /groups, the second no
// route at all. With its slash encoded, ../meetings stays one segment, but . and .. alone have
// nothing to encode and would be resolved as path steps, so they get no route either.
TEST(Grupo, a_projects_route_takes_its_id_as_one_segment) {
    EXPECT_EQ(groups_route(std::nullopt), "/groups");
    EXPECT_EQ(groups_route(std::string("p 1")), "/projects/p%201/groups");
    EXPECT_EQ(groups_route(std::string("../meetings")), "/projects/..%2Fmeetings/groups");
    for (const char* bad : {"", ".", ".."}) EXPECT_EQ(groups_route(std::string(bad)), std::nullopt) << bad;
}

}  // namespace
}  // namespace zub::grupos
