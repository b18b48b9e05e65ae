/*
 * Checks command lookup through a test App: a known name gets its answer, while an unknown one
 * gives an error from invoke, or false from dispatch_command with the callback left uncalled.
 */
#include <gtest/gtest.h>

#include "lib/dispatcher.hpp"
#include "lib/states.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

TEST(Dispatcher, app_version_answers_the_version_whatever_the_arguments) {
    test::TestApp t;
    EXPECT_EQ(*t.invoke("app_version"), nlohmann::json("1.0.27"));
    EXPECT_EQ(*t.invoke("app_version", {{"x", 1}}), nlohmann::json("1.0.27"));
}

TEST(Dispatcher, names_are_matched_exactly) {
    test::TestApp t;
    for (const std::string& name : std::vector<std::string>{"App_version", "app_version ", "app_versio", "app", std::string(30, 'a'), ""}) {
        auto r = t.invoke(name);
        ASSERT_FALSE(r);
        // The name is quoted unchanged, so the empty one leaves two spaces in a row: "Command  not
        // found".
        EXPECT_EQ(r.error().code, "Command " + name + " not found");
    }
}

TEST(Dispatcher, unknown_name_is_dropped_without_answer) {
    test::TestApp t;
    bool answered = false;
    Call call{"nope_nope", nlohmann::json::object(), "main", [&](Result<nlohmann::json>) { answered = true; }};
    EXPECT_FALSE(dispatch_command(t.app(), std::move(call)));
    EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace zub
