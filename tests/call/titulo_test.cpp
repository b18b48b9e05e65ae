/*
 * Checks the lookups behind a call's name and title, mostly with tables of cases. An application
 * key gives a display name and an executable; the windows of that executable are then searched for
 * a title that one of the meeting rules recognises. A separate rule decides from two stored
 * registry values whether an application is using the microphone.
 */
#include "call/titulo.hpp"

#include <gtest/gtest.h>

#include "call/consent.hpp"
#include "call/meeting_windows.hpp"
#include "support/fake_mic_users.hpp"

namespace zub::call {
namespace {

struct NameCase {
    std::string key;
    // No value means the key does not belong to a meeting application.
    std::optional<std::string_view> name;
};

// Fragments are looked for anywhere in the key, without regard to case, and the order of the table
// settles keys that contain several.
TEST(MeetingApps, first_matching_fragment_names_the_application) {
    const NameCase cases[] = {
        {"C:#Program Files#Google#Chrome#Application#chrome.exe", "Chrome"},
        {"MSTeams_8wekyb3d8bbwe", "Teams"},
        {"D:#Apps#chrome-teams.exe", "Teams"},  // "teams" comes before "chrome" in the table
        {"D:#Apps#msedge.exe", "Edge"},
        {"Microsoft.Edge_8wekyb3d8bbwe", "Edge"},
        {"#usr#lib#firefox-esr#firefox-esr", "Firefox"},
        {"#opt#zoom#ZoomLauncher", "Zoom"},
        {"#usr#bin#WEBEX", "Webex"},
        {"#Applications#WebKit", "Safari"},
        {"#usr#bin#parecord", std::nullopt},
        {"", std::nullopt},
        // Linux browsers and Flatpak keys (the application id before the file name).
        {"#usr#lib#chromium#chromium", "Chrome"},
        {"#opt#google#chrome#chrome", "Chrome"},
        {"#opt#microsoft#msedge#msedge", "Edge"},
        {"#usr#bin#microsoft-edge-stable", "Edge"},
        {"#flatpak#org.chromium.Chromium#chromium", "Chrome"},
        {"#flatpak#com.google.Chrome#chrome", "Chrome"},
        {"#flatpak#us.zoom.Zoom#zoom", "Zoom"},
        {"#flatpak#com.github.IsmaelMartinez.teams_for_linux#teams-for-linux", "Teams"},
        {"#flatpak#org.gnome.Recorder#recorder", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nome_do_app_de_reuniao(c.key), c.name) << c.key;
}

TEST(MeetingApps, executable_comes_from_the_key) {
    // The executable is whatever follows the last `#`, so a key ending in `#` gives an empty name
    // rather than none.
    EXPECT_EQ(executable_of_key("C:#Apps#Teams.exe"), "Teams.exe");
    EXPECT_EQ(executable_of_key("C:#Apps#"), "");
    // A packaged key holds no file name. The Teams one is mapped to a fixed executable; the Edge
    // one gives nothing.
    EXPECT_EQ(executable_of_key("MSTEAMS_8wekyb3d8bbwe"), "ms-teams.exe");
    EXPECT_EQ(executable_of_key("Microsoft.Edge_8wekyb3d8bbwe"), std::nullopt);
    EXPECT_TRUE(same_executable("TEAMS.EXE", "teams.exe"));
    EXPECT_FALSE(same_executable("teams.exe", "teams.ex"));
    EXPECT_FALSE(same_executable("ÉX", "éx"));  // only ASCII letters fold
}

struct TitleCase {
    std::string title;
    // Two levels of absence: no value means the window is not a meeting window, while a value
    // without a title means it is one but its text names no meeting.
    std::optional<TituloAchado> expected;
};

TEST(MeetingTitles, teams_and_meet_rules) {
    // The suffix " | Microsoft Teams" is required, and the last non-empty part before it is the
    // title. General names such as "Chat" give no title. A leading count goes if its parentheses
    // hold digits or nothing, so "(3) " is removed and "(x1) " stays.
    auto teams = [](std::optional<std::string> t) { return TituloAchado{std::move(t), kOrigemTeams}; };
    // The prefix is case-sensitive and takes a hyphen or an en dash. A code such as abc-defg-hij
    // is no title, but one capital letter in it is enough to make it one.
    auto meet = [](std::optional<std::string> t) { return TituloAchado{std::move(t), kOrigemMeet}; };
    const TitleCase cases[] = {
        {"(3) Weekly sync | Microsoft Teams", teams("Weekly sync")},
        {"Chat | Microsoft Teams", teams(std::nullopt)},
        {"Calendário | Calendário | Microsoft Teams", teams(std::nullopt)},
        {"Planning | Design review | Microsoft Teams", teams("Design review")},
        {"(x1) Review | Microsoft Teams", teams("(x1) Review")},
        {"() Review | Microsoft Teams", teams("Review")},
        {"Review || | Microsoft Teams", teams("Review")},
        {"(12) | Microsoft Teams", teams("(12)")},  // no ") " after the count
        {"  REUNIÃO | Microsoft Teams  ", teams(std::nullopt)},
        {"Microsoft Teams", std::nullopt},
        {"Meet - abc-defg-hij", meet(std::nullopt)},
        {"Meet - Weekly sync - Browser", meet("Weekly sync")},
        {"Meet \u2013 Weekly sync", meet("Weekly sync")},
        {"Meet -  - Browser", meet(std::nullopt)},
        {"Meet - abc-defg-hiJ", meet("abc-defg-hiJ")},
        {"Meet - ", std::nullopt},
        {"meet - Weekly sync", std::nullopt},
        {"Zoom Meeting", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(window_title(c.title), c.expected) << c.title;
}

// Window order matters. Window 10 belongs to another executable, 13 has none, and the first window
// of 11 matches no rule, so all three are passed over. "Chat" is recognised and ends the search
// without a title, before "Design review" is reached.
TEST(MeetingTitles, first_recognised_window_of_the_executable_decides) {
    platform::FakeWindowLister windows;
    windows.set_executable(10, "other.exe");
    windows.set_executable(11, "TEAMS.EXE");
    windows.set_executable(12, "teams.exe");
    windows.set_windows({{10, "Weekly | Microsoft Teams"},
                         {13, "No process | Microsoft Teams"},
                         {11, "Unrelated window"},
                         {11, "Chat | Microsoft Teams"},
                         {12, "Design review | Microsoft Teams"}});
    EXPECT_EQ(titulo_da_reuniao(windows, "C:#Apps#teams.exe"), (TituloAchado{std::nullopt, kOrigemTeams}));
    // An empty executable name matches no window.
    EXPECT_EQ(titulo_da_reuniao(windows, "C:#Apps#"), std::nullopt);
    EXPECT_EQ(titulo_da_reuniao(windows, "Microsoft.Edge_8wekyb3d8bbwe"), std::nullopt);

    // Only results with a title are kept, in the order of the keys.
    windows.set_windows({{12, "Design review | Microsoft Teams"}, {10, "Meet - Planning"}});
    // "#x#other.exe" comes first although its window is listed second, and the key without a
    // window leaves no gap in the result.
    auto found = titulos_das_apps(windows, {"#x#other.exe", "#nothing", "#y#teams.exe"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "#x#other.exe");
    EXPECT_EQ(found[0].second, (TituloAchado{"Planning", kOrigemMeet}));
    EXPECT_EQ(found[1].second, (TituloAchado{"Design review", kOrigemTeams}));
}

// Writes the number lowest byte first: 0x01020304 in a dword becomes 04 03 02 01. `read_u64` has
// to read it back in the same order.
RegistryValue qword(std::uint64_t v) {
    RegistryValue out{kRegQword, {}};
    for (int i = 0; i < 8; ++i) out.dados.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}
RegistryValue dword(std::uint32_t v) {
    RegistryValue out{kRegDword, {}};
    for (int i = 0; i < 4; ++i) out.dados.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// In use means a start that is not zero together with a stop that is present and zero. A missing
// or unreadable stop does not count as zero, and data whose size does not fit its type is refused
// rather than padded or cut.
TEST(ConsentStore, in_use_rule) {
    struct Case {
        const char* name;
        std::optional<RegistryValue> start, stop;
        bool in_use;
    };
    const Case cases[] = {
        {"started, not stopped", qword(133'000'000'000'000'000), qword(0), true},
        {"dword start widened", dword(5), qword(0), true},
        {"both zero", qword(0), qword(0), false},
        {"stopped", qword(7), qword(9), false},
        {"stop missing", qword(7), std::nullopt, false},
        {"stop is text", qword(7), RegistryValue{1, {0, 0}}, false},
        {"qword of wrong size", RegistryValue{kRegQword, {1, 0, 0, 0}}, qword(0), false},
        {"data longer than 8 bytes", RegistryValue{kRegQword, std::vector<std::uint8_t>(9, 1)}, qword(0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(usando_o_microfone(c.start, c.stop), c.in_use) << c.name;
    EXPECT_EQ(read_u64(dword(0x01020304)), 0x01020304u);
    // The whole name is compared, ignoring case, so a longer name with the same beginning does not
    // match.
    EXPECT_TRUE(unpackaged_folder("nonpackaged"));
    EXPECT_TRUE(unpackaged_folder("NonPackaged"));
    EXPECT_FALSE(unpackaged_folder("NonPackaged2"));
}

}  // namespace
}  // namespace zub::call
