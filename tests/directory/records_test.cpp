// Strict reading of the people directory's answers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/records.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub {
namespace {

// The record as the interface would receive it, or "unreadable".
template <class T>
std::string written(const std::expected<T, std::string>& read) {
    // A failed read becomes one fixed word and its error text is dropped, so the cases below pin
    // down what is refused and not how the refusal is worded.
    if (!read) return "unreadable";
    // The branch is chosen at compile time by which call is valid for the type, and the first
    // match wins: a list is written through records::list, then an optional record through
    // value_or_null, and a plain record falls through to to_json.
    if constexpr (requires { records::list(*read); }) {
        return json::compact(records::list(*read));
    } else if constexpr (requires { records::value_or_null(*read); }) {
        return json::compact(records::value_or_null(*read));
    } else {
        return json::compact(to_json(*read));
    }
}

// The list and optional readers take a parsed value, while the two whole-answer readers take raw
// text. A literal given here must be valid JSON, since parse throws on malformed text before the
// reader under test is reached.
nlohmann::json value(const char* text) {
    return nlohmann::json::parse(text);
}

TEST(DirectoryRecords, search_answers_are_read_strictly) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // A missing "people" reads as an empty list, but a null or an object in its place is refused.
    // Keys match by exact case: the extra "Id":5 is ignored beside a good "id", while "ID" alone
    // leaves the record without its id. One bad element, a repeated "people" key or text after the
    // closing brace makes the whole answer unreadable, so nothing is returned in part.
    const std::vector<Case> cases = {
        {" {} \n", "[]"},
        {R"({"people":[],"next":null})", "[]"},
        {R"({"people":[{"id":"1","name":"A","email":"a@x","jobTitle":"Dev","Id":5}]})",
         R"([{"id":"1","name":"A","email":"a@x","jobTitle":"Dev"}])"},
        {R"({"people":null})", "unreadable"},
        {R"({"people":{}})", "unreadable"},
        {R"({"people":[{"ID":"1","name":"A","email":"a@x"}]})", "unreadable"},
        {R"({"people":[{"id":1,"name":"A","email":"a@x"}]})", "unreadable"},
        {R"({"people":[null]})", "unreadable"},
        {R"({"people":[],"people":[]})", "unreadable"},
        {R"([])", "unreadable"},
        {R"({"people":[]}{})", "unreadable"},
        {"", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(read_directory_search_answer(c.body)), c.expected) << c.body;
}

TEST(DirectoryRecords, a_card_takes_its_defaults_and_refuses_nulls_where_values_are_needed) {
    // The three required fields are kept without braces so that a case can append more fields, or
    // wrap them in square brackets to get a body of the wrong shape.
    const std::string who = R"("id":"u","name":"N","email":"e@x")";
    struct Case {
        std::string body;
        std::string expected;
    };
    // With only the required fields, "active" falls back to false, "projects" to an empty list and
    // the other fields to null. An explicit null is accepted for "sector", "manager" and a
    // project's "client", but refused for "active" and "projects", whose defaults cover absence
    // only. A bad nested value, such as a manager without an email, refuses the whole card and
    // does not turn into null.
    const std::vector<Case> cases = {
        {"{" + who + "}",
         R"({"id":"u","name":"N","email":"e@x","image":null,"active":false,"jobTitle":null,"sector":null,)"
         R"("manager":null,"projects":[]})"},
        {"{" + who +
             R"(,"active":true,"sector":null,"manager":null,"projects":[{"id":"p","title":"T","client":null}]})",
         R"({"id":"u","name":"N","email":"e@x","image":null,"active":true,"jobTitle":null,"sector":null,)"
         R"("manager":null,"projects":[{"id":"p","title":"T","role":null,"client":null}]})"},
        {"{" + who + R"(,"active":null})", "unreadable"},
        {"{" + who + R"(,"active":1})", "unreadable"},
        {"{" + who + R"(,"projects":null})", "unreadable"},
        {"{" + who + R"(,"projects":[{"id":"p","title":"T","client":[]}]})", "unreadable"},
        {"{" + who + R"(,"manager":{"name":"M"}})", "unreadable"},
        {"{" + who + R"(,"manager":"M"})", "unreadable"},
        {"{" + who + R"(,"image":["x"]})", "unreadable"},
        {R"({"id":"u","name":"N"})", "unreadable"},
        {"[" + who + "]", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(read_person_profile(c.body)), c.expected) << c.body;
}

TEST(DirectoryRecords, the_list_and_optional_readers_refuse_what_is_not_their_shape) {
    // An empty array is a valid list, but null is not: absence is handled by the reader of the
    // surrounding object, so the list reader itself insists on an array.
    EXPECT_EQ(written(read_directory_person_list(value("[]"))), "[]");
    EXPECT_EQ(written(read_directory_person_list(value("null"))), "unreadable");
    EXPECT_EQ(written(read_directory_person_list(value("{}"))), "unreadable");
    EXPECT_EQ(written(read_profile_project_list(value(R"([{"id":"p","title":"T","role":"R"}])"))),
              R"([{"id":"p","title":"T","role":"R","client":null}])");
    EXPECT_EQ(written(read_profile_project_list(value("null"))), "unreadable");
    EXPECT_EQ(written(read_optional_profile_client(value("null"))), "null");
    // The unknown "x" is accepted whatever its type and is gone from what is written back.
    EXPECT_EQ(written(read_optional_profile_client(value(R"({"id":"c","name":"C","x":[1]})"))),
              R"({"id":"c","name":"C"})");
    // Optional covers the value as a whole: null is fine, but an object that is present must carry
    // its required fields, and a null "name" counts as missing.
    EXPECT_EQ(written(read_optional_profile_client(value(R"({"id":"c"})"))), "unreadable");
    EXPECT_EQ(written(read_optional_profile_client(value(R"({"id":"c","name":null})"))), "unreadable");
    EXPECT_EQ(written(read_optional_profile_client(value("[]"))), "unreadable");
    EXPECT_EQ(written(read_optional_profile_manager(value("null"))), "null");
    EXPECT_EQ(written(read_optional_profile_manager(value(R"({"name":"M","email":"m@x"})"))),
              R"({"name":"M","email":"m@x"})");
    EXPECT_EQ(written(read_optional_profile_manager(value(R"({"email":"m@x"})"))), "unreadable");
    EXPECT_EQ(written(read_optional_profile_manager(value("true"))), "unreadable");
}

}  // namespace
}  // namespace zub
