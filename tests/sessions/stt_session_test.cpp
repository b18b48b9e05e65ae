// The machine name of the session points and the hours of the start-up report.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/stt_session.hpp"

namespace zub::sessions {
namespace {

TEST(MachineName, computername_then_hostname_then_the_kernel) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> kernel;
        std::optional<std::string> expected;
    };
    // A variable that is set ends the search even when it is blank, and the result is then no name
    // at all. Only a value that is not valid UTF-8 is passed over for the next source.
    const std::vector<Case> cases{
        {"computername wins", {{"COMPUTERNAME", "PC-01"}, {"HOSTNAME", "host"}}, "kern", "PC-01"},
        {"untrimmed", {{"COMPUTERNAME", " PC "}}, "kern", " PC "},
        {"blank computername gives none", {{"COMPUTERNAME", "  "}, {"HOSTNAME", "host"}}, "kern", std::nullopt},
        {"invalid unicode falls to hostname", {{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "host"}}, "kern", "host"},
        {"hostname alone", {{"HOSTNAME", "host"}}, "kern", "host"},
        {"blank hostname gives none", {{"HOSTNAME", "\t"}}, "kern", std::nullopt},
        {"neither: the kernel's name", {}, "kern", "kern"},
        {"neither and no kernel name", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Keeps unset apart from blank: an unset variable gives nullopt, while a blank one is
        // returned as it is.
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(nome_da_maquina(env, [&] { return c.kernel; }), c.expected) << c.name;
    }
}

TEST(SessionHours, two_decimals_and_never_negative) {
    struct Case {
        std::int64_t from, to;
        const char* text;
    };
    // 5,400,000 / 3,600,000 = 1.50 hours. 18,000 ms is 0.005 h and rounds up to 0.01, and an end
    // before the start gives 0.00 instead of a negative value.
    for (const auto& c : std::vector<Case>{
             {0, 5'400'000, "1.50"}, {0, 10'800'000, "3.00"}, {10, 0, "0.00"}, {0, 0, "0.00"}, {0, 18'000, "0.01"}}) {
        EXPECT_EQ(hours_between(c.from, c.to), c.text) << c.from << " " << c.to;
    }
}

TEST(SessionPoint, keys_in_order_with_nulls) {
    PontoDaSessao p{"s1", "m1", std::nullopt, "PC", true};
    // A missing title is written as null, not left out, and comparing text rather than parsed JSON
    // also fixes the key order.
    EXPECT_EQ(to_json(p).dump(), R"({"id":"s1","meetingId":"m1","meetingTitle":null,"machine":"PC","ended":true})");
}

}  // namespace
}  // namespace zub::sessions
