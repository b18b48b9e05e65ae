/*
 * Pins down how attendee lists are read from and written to JSON text. The reader is lenient about
 * the shape of an entry but gives an error for the whole list when one entry is bad, and the
 * writer's output must read back to an equal list. Everything works on literal text, with no store
 * involved.
 */
#include <gtest/gtest.h>

#include "storage/attendee.hpp"

namespace zub {
namespace {

using Attendees = std::vector<Attendee>;

// A plain string with an @ becomes both name and e-mail, one without it only a name. In an object
// a name made of white space gives way to the e-mail, while " Ana " keeps its spaces, and the
// e-mail is taken without looking for an @.
TEST(AttendeeText, reads_each_entry_form_by_the_lenient_rule) {
    struct Case {
        const char* text;
        Attendees expected;
    };
    const Case cases[] = {
        {R"(["ana@x.com"])", {{"ana@x.com", "ana@x.com"}}},
        {R"(["Ana", ""])", {{"Ana", std::nullopt}, {"", std::nullopt}}},
        {R"([{"name":"  ","email":"b@x"}])", {{"b@x", "b@x"}}},
        {R"([{"name":"\u00a0\t","email":"b@x"}])", {{"b@x", "b@x"}}},  // Unicode white space
        {R"([{"name":"","email":null}])", {{"", std::nullopt}}},
        {R"([{"name":""}])", {{"", std::nullopt}}},
        {R"([{}])", {{"", std::nullopt}}},
        {R"([{"other":1}])", {{"", std::nullopt}}},
        {R"([{"name":" Ana ","email":"a@x"}])", {{" Ana ", "a@x"}}},
        {R"([{"name":"Bia","email":"no-at-sign"}])", {{"Bia", "no-at-sign"}}},
        {" \n [ \"a\" ] \t\n", {{"a", std::nullopt}}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        auto read = read_attendees_text(c.text);
        // Guards the dereference below. The streamed message is evaluated only when the assertion
        // fails, so error() is not called on a result that holds a value.
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(AttendeeText, refuses_the_whole_list_for_one_bad_entry_or_a_non_array) {
    const char* bad[] = {
        R"([{"name":null}])",            // null name
        R"(["a", 3])",                   // a number anywhere
        R"([{"name":"a","email":5}])",   // e-mail of the wrong type
        R"([{"name":"a","name":"b"}])",  // a key given twice
        R"([["a"]])",                    // an array entry
        R"([true])",
        R"([null])",
        R"({"name":"a"})",  // an object instead of an array
        R"(["a"] x)",       // something after the array
        "",
        "[",
    };
    for (const char* text : bad) EXPECT_FALSE(read_attendees_text(text).has_value()) << text;
    // The loop above asks only for a failure; here an entry of the wrong type must also give this
    // particular error.
    EXPECT_EQ(read_attendees_text(R"([1])").error(), kUnreadableAttendee);
}

TEST(AttendeeText, writes_name_then_email_with_null_for_none_and_reads_back) {
    Attendees list{{"Ana", "ana@x.com"}, {"Bia", std::nullopt}};
    auto text = attendees_json_text(list);
    // Compared as exact text, so the key order, the missing spaces and the written-out null are
    // part of the format.
    EXPECT_EQ(text, R"([{"name":"Ana","email":"ana@x.com"},{"name":"Bia","email":null}])");
    EXPECT_EQ(read_attendees_text(text).value(), list);
    EXPECT_EQ(attendees_json_text({}), "[]");
}

}  // namespace
}  // namespace zub
