// The application id of a Flatpak sandbox, read from its .flatpak-info key file.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/window_lister.hpp"

namespace zub::platform {
namespace {

// A name counts only inside the [Application] group, and an empty value counts as no id at all.
TEST(FlatpakInfo, the_application_name_is_the_id) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> id;
    };
    // The CRLF row catches two mistakes at once: taking the first name= in the text would give
    // "x", and keeping the line ending would give the id a trailing carriage return.
    const Case cases[] = {
        {"an app", "[Application]\nname=us.zoom.Zoom\nruntime=runtime/org.freedesktop.Platform\n", "us.zoom.Zoom"},
        {"after other groups, CRLF", "[Instance]\r\nname=x\r\n\r\n[Application]\r\nname=com.google.Chrome\r\n",
         "com.google.Chrome"},
        {"a runtime's name is not the app's", "[Runtime]\nname=org.gnome.Platform\n", std::nullopt},
        {"empty name", "[Application]\nname=\n", std::nullopt},
        {"no name", "[Application]\nruntime=x\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_id_in_flatpak_info(c.text), c.id) << c.name;
}

// The first check asks about the test process itself, so it holds only when the tests run outside
// a Flatpak sandbox.
TEST(FlatpakInfo, a_process_outside_a_sandbox_has_no_app_id) {
    EXPECT_EQ(flatpak_app_id(static_cast<std::uint32_t>(::getpid())), std::nullopt);
    EXPECT_EQ(flatpak_app_id(0), std::nullopt);
}

}  // namespace
}  // namespace zub::platform
