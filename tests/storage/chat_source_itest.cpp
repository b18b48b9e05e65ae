/*
 * Checks the JSON text that chat sources are stored as: it reads back to equal values, and the
 * reader is strict about shape.
 */
#include <gtest/gtest.h>

#include "storage/chat_source.hpp"

namespace zub {
namespace {

TEST(ChatSources, round_trip_through_their_stored_text) {
    const std::vector<ChatSource> sources = {{1, "transcript", "m", "T", -5, 10},
                                             {2, "notes", "m", "", 0, std::nullopt}};
    auto text = chat_sources_to_json(sources);
    // A missing offset leaves its key out, while an empty title is still written.
    EXPECT_EQ(text, R"([{"n":1,"kind":"transcript","refId":"m","title":"T","atMs":-5,"offsetMs":10},)"
                    R"({"n":2,"kind":"notes","refId":"m","title":"","atMs":0}])");
    EXPECT_EQ(chat_sources_from_json(text).value(), sources);
    EXPECT_EQ(chat_sources_from_json(" \t\r\n" + text + "\n ").value(), sources);
}

TEST(ChatSources, anything_but_an_array_of_sources_fails) {
    // A form feed is no JSON whitespace, so it fails where tab, CR and LF pass. A negative,
    // missing or repeated n fails too.
    const char* bad[] = {
        "",
        "{}",
        "null",
        "[] x",
        "[]\f",
        "[1]",
        R"([{"n":-1,"kind":"k","refId":"r","title":"t","atMs":0}])",
        R"([{"kind":"k","refId":"r","title":"t","atMs":0}])",
        R"([{"n":1,"n":1,"kind":"k","refId":"r","title":"t","atMs":0}])",
        R"([{"n":1,"kind":"k","refId":"r","title":"t","atMs":0,"offsetMs":"x"}])",
    };
    for (const char* text : bad) EXPECT_FALSE(chat_sources_from_json(text)) << text;
    // Unknown keys are skipped and a null offset counts as absent.
    EXPECT_TRUE(
        chat_sources_from_json(R"([{"n":1,"kind":"k","refId":"r","title":"t","atMs":0,"extra":1,"offsetMs":null}])"));
}

}  // namespace
}  // namespace zub
