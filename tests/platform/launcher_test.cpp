#include <gtest/gtest.h>

#include "platform/launcher.hpp"
#include "support/recording_launcher.hpp"

namespace zub::platform {
namespace {

// The system launcher reports a scheme nobody handles as a failure with the system's text (an
// unknown scheme never starts anything on the test machine).
TEST(SystemLauncher, a_scheme_without_a_handler_fails_with_the_system_error_text) {
    auto launcher = make_system_launcher();
    for (auto* address : {"zub-test-no-handler:abc", "zub-test-no-handler://host/x"}) {
        auto opened = launcher->open(address);
        ASSERT_FALSE(opened) << address;
        EXPECT_FALSE(opened.error().code.empty());
        auto detached = launcher->open_detached(address);
        ASSERT_FALSE(detached) << address;
        EXPECT_FALSE(detached.error().code.empty());
    }
}

TEST(RecordingLauncher, records_in_order_and_fails_when_told) {
    RecordingLauncher launcher;
    ASSERT_TRUE(launcher.open("https://a.example/"));
    ASSERT_TRUE(launcher.open_detached("mailto:x@a.example"));
    launcher.fail_with("sem handler");
    EXPECT_EQ(launcher.open("https://b.example/").error().code, "sem handler");
    EXPECT_EQ(launcher.opened(), (std::vector<std::string>{"https://a.example/", "mailto:x@a.example"}));
}

}  // namespace
}  // namespace zub::platform
