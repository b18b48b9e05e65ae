// The WebSocket address rule beside the https one, the query-parameter join, and the audio
// frame encoding.
#include <gtest/gtest.h>

#include "lib/http/url.hpp"
#include "lib/ws/client.hpp"

namespace zub {
namespace {

TEST(WsAddress, wss_anywhere_and_plain_ws_only_to_loopback_when_allowed) {
    struct Case {
        const char* url;
        http::UrlRule rule;
        bool allowed;
    };
    const Case cases[] = {
        {"wss://rooms.example.com/live/1", http::UrlRule::https_only, true},
        {"WSS://rooms.example.com/live/1", http::UrlRule::https_only, true},
        {"ws://127.0.0.1:8080/live", http::UrlRule::https_or_loopback, true},
        {"ws://localhost/live", http::UrlRule::https_or_loopback, true},
        {"ws://127.0.0.1:8080/live", http::UrlRule::https_only, false},
        {"ws://rooms.example.com/live", http::UrlRule::https_or_loopback, false},
        {"ws://127.0.0.1.example.com/live", http::UrlRule::https_or_loopback, false},
        {"https://rooms.example.com/live", http::UrlRule::https_only, false},
        {"wss://user:secret@rooms.example.com/", http::UrlRule::https_only, false},
        {"wss://", http::UrlRule::https_only, false},
        {"rooms.example.com/live", http::UrlRule::https_only, false},
    };
    for (const auto& c : cases) {
        auto refused = http::refuse_ws_url(c.url, c.rule);
        EXPECT_EQ(!refused.has_value(), c.allowed) << c.url;
        if (refused) {
            EXPECT_EQ(refused->find("secret"), std::string::npos);
        }
    }
}

TEST(WsAddress, a_query_parameter_joins_with_question_mark_or_ampersand_and_is_escaped) {
    struct Case {
        const char* url;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"wss://h/live", "abc", "wss://h/live?token=abc"},
        {"wss://h/live?audio=0", "abc", "wss://h/live?audio=0&token=abc"},
        {"wss://h/live?", "abc", "wss://h/live?&token=abc"},
        {"wss://h/live", "a b&c=d/e+f?#", "wss://h/live?token=a+b%26c%3Dd%2Fe%2Bf%3F%23"},
        {"wss://h/live#frag", "x", "wss://h/live?token=x#frag"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::with_query_param(c.url, "token", c.value), c.expected) << c.url;
}

TEST(WsAddress, pcm16_frames_are_little_endian) {
    std::int16_t samples[] = {1, -1, 0x1234, -32768};
    EXPECT_EQ(ws::pcm16_le_bytes(samples), std::string("\x01\x00\xff\xff\x34\x12\x00\x80", 8));
    EXPECT_EQ(ws::pcm16_le_bytes({}), "");
}

}  // namespace
}  // namespace zub
