// The floating windows' rules without a window: show/hide, geometry, the setting, the cursor and
// the navigation guard.
#include "overlay/rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/log.hpp"

namespace zub::overlay {
namespace {

// The four flags of estado stand, in order, for recording, main minimised, main hidden and main
// without focus. ligado is the user's setting; boneco and dicas are the expected answers for the
// widget and the tips column.
struct ShowCase {
    const char* name;
    FloatingWindowState estado;
    bool ligado;
    bool boneco;
    bool dicas;
};

// Both need main to be away, that is minimised, hidden or unfocused. The tips column then needs a
// recording, while the widget needs a recording or the setting: "hidden, recording, disabled"
// shows both, "minimised, idle, enabled" only the widget.
TEST(FloatingRule, the_widget_and_the_tips_column_follow_the_recording_and_the_main_window) {
    const ShowCase cases[] = {
        {"main in front, recording", {true, false, false, false}, true, false, false},
        {"main in front, idle, enabled", {false, false, false, false}, true, false, false},
        {"minimised, idle, enabled", {false, true, false, false}, true, true, false},
        {"minimised, idle, disabled", {false, true, false, false}, false, false, false},
        {"behind another app, idle, disabled", {false, false, false, true}, false, false, false},
        {"behind another app, idle, enabled", {false, false, false, true}, true, true, false},
        {"hidden, recording, disabled", {true, false, true, false}, false, true, true},
        {"minimised, recording, enabled", {true, true, false, false}, true, true, true},
        {"unfocused, recording", {true, false, false, true}, false, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avatar_visible(c.estado, c.ligado), c.boneco) << c.name;
        EXPECT_EQ(wanted_tips(c.estado), c.dicas) << c.name;
    }
}

// Truncation turns -7.9 into -7, where rounding down would give -8. Values beyond 32 bits stop at
// the limits and NaN becomes 0, because a plain cast of any of these would be undefined behaviour.
TEST(FloatingRule, scaled_truncates_towards_zero_and_saturates) {
    struct Case {
        double n, scale;
        std::int32_t expected;
    } cases[] = {
        {164, 1.0, 164},
        {164, 1.25, 205},
        {134, 1.5, 201},
        {-7.9, 1.0, -7},
        {1e12, 1.0, std::numeric_limits<std::int32_t>::max()},
        {-1e12, 1.0, std::numeric_limits<std::int32_t>::min()},
        {std::nan(""), 1.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(scaled_px(c.n, c.scale), c.expected) << c.n << " x " << c.scale;
}

// The invitation's top is 1040 - 96 - 24 = 920, so a taller one grows upwards from a fixed bottom
// edge.
TEST(FloatingRule, windows_stand_at_their_corners_of_the_work_area) {
    platform::MonitorArea m{.left = 0, .top = 0, .width = 1920, .height = 1040, .scale = 1.0};
    EXPECT_EQ(avatar_position(m), (platform::Point{1756, 906}));  // right/bottom edges 72 px inside
    EXPECT_EQ(column_position(m), (platform::Point{1560, 24}));
    EXPECT_EQ(invite_position(m, 96, std::nullopt), (platform::Point{1536, 920}));

    // A monitor with its own origin and scale: only the distances are scaled, not the origin. 164
    // becomes 246, 134 becomes 201, 360 becomes 540 and 24 becomes 36, each then measured from an
    // edge of this monitor.
    platform::MonitorArea second{.left = 1920, .top = -200, .width = 2560, .height = 1400, .scale = 1.5};
    EXPECT_EQ(avatar_position(second), (platform::Point{1920 + 2560 - 246, -200 + 1400 - 201}));
    EXPECT_EQ(column_position(second), (platform::Point{1920 + 2560 - 540, -200 + 36}));
}

TEST(FloatingRule, the_invitation_stands_on_top_of_a_visible_widget_it_would_overlap) {
    platform::MonitorArea m{.left = 0, .top = 0, .width = 1920, .height = 1040, .scale = 1.0};
    // Spans 906 to 968 vertically, while the invitation would stand from 920 to 1016 in the same
    // corner. They overlap, so it moves to 906 - 96 = 810.
    Retangulo boneco{1756, 906, 92, 62};
    auto p = invite_position(m, 96, boneco);
    EXPECT_EQ(p.x, 1536);
    EXPECT_EQ(p.y, 1040 - 230);  // its bottom touches the widget's top
    // A widget elsewhere (moved left by the user) leaves the invitation alone.
    EXPECT_EQ(invite_position(m, 96, Retangulo{100, 906, 92, 62}), (platform::Point{1536, 920}));
    // A widget above the invitation's top leaves it alone.
    EXPECT_EQ(invite_position(m, 96, Retangulo{1756, 100, 92, 62}), (platform::Point{1536, 920}));
}

// The stored text is compared, not a number: "00" leaves the widget enabled, and so do an absent
// and an empty value. Only an exact "0" turns it off.
TEST(FloatingRule, only_the_text_zero_disables_the_widget) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"", true}, {"00", true}, {"true", true}, {"1", true}, {"0", false}};
    for (const auto& c : cases) EXPECT_EQ(read_avatar_enabled(c.value), c.enabled) << c.value.value_or("<none>");
}

// The widget's corner is subtracted first and the difference divided by the scale; dividing only
// the cursor would mix physical and logical pixels. Results outside the widget are kept, negative
// ones included.
TEST(FloatingRule, the_cursor_is_measured_in_logical_pixels_from_the_widget_corner) {
    auto [x, y] = cursor_on_avatar({115.0, 192.5}, platform::Point{100, 200}, 1.5);
    EXPECT_DOUBLE_EQ(x, 10.0);
    EXPECT_DOUBLE_EQ(y, -5.0);
}

TEST(FloatingGuard, keeps_the_first_address_and_refuses_every_other) {
    // Created before the guard is used, so that it collects the messages of both the first load
    // and the refusals.
    log::Capture capture;
    NavigationGuard guarda("boneco");
    EXPECT_EQ(guarda.judge_address("zub://localhost/index.html"), platform::Navigation::allow);
    EXPECT_EQ(guarda.judge_address("zub://localhost/index.html"), platform::Navigation::allow);  // reload
    EXPECT_EQ(guarda.judge_address("https://example.com/"), platform::Navigation::refuse);
    // The whole address is compared, so a fragment added to the accepted page already makes it a
    // different one.
    EXPECT_EQ(guarda.judge_address("zub://localhost/index.html#x"), platform::Navigation::refuse);
    EXPECT_TRUE(capture.has("janela flutuante carregou"));
    EXPECT_TRUE(capture.has("navegação recusada numa janela flutuante"));
}

// After poisoning, the guard can no longer rely on the address it remembers, so it refuses even
// the very first one, which a fresh guard would accept.
TEST(FloatingGuard, a_poisoned_lock_refuses_instead_of_allowing) {
    NavigationGuard guarda("dicas");
    // The lock is a temporary released at the end of this statement, so judge_address meets a
    // poisoned lock and not a held one.
    guarda.primeiro().lock().poison();
    EXPECT_EQ(guarda.judge_address("zub://localhost/index.html"), platform::Navigation::refuse);
    EXPECT_EQ(guarda.judge_address("https://example.com/"), platform::Navigation::refuse);
}

}  // namespace
}  // namespace zub::overlay
