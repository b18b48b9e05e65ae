// The group commands driven through `zubctl --script` in a child process against FakeGroups:
// the mirror, a new group, the listing and the import of a colleague's meeting. zubctl keeps its
// session in the system keyring, so the parent test starts a private D-Bus session with its own
// gnome-keyring-daemon and runs the child test inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_groups.hpp"
#include "support/fake_identity.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/zubctl_child.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildVariable = "ZUB_ZUBCTL_GROUPS_CHILD";

TEST(ZubctlGroups, a_script_mirrors_creates_lists_and_imports) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlGroupsChild");
}

// Registered only inside the private session (below), so it is never listed on its own.
void script_runs_the_group_commands() {
    test::FakeBackend server;
    test::FakeGroups groups(server);
    test::TempDir data;
    groups.set_groups("p", json::array({{{"id", "g1"}, {"name", "Comercial"}}}));
    groups.meeting("srv-1", json{{"meeting", {{"mine", false}, {"title", "Do colega"}, {"notes", "privado"}}},
                                 {"segments", json::array({{{"text", "olá"}}, {{"text", "tchau"}}})}});
    ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));

    auto script = data.path() / "script.txt";
    test::write_file(script,
                     "sync_groups {\"projectId\":\"p\"}\n"
                     "create_group {\"projectId\":\"p\",\"input\":{\"name\":\"Atendimento\"}}\n"
                     "list_groups {\"projectId\":\"p\"}\n"
                     "import_meeting {\"id\":\"srv-1\"}\n");
    test::Child zubctl({test::zubctl_path().string(), "--data-dir", data.path().string(), "--backend",
                        server.base_url(), "--timeout", "30", "--script", script.string()},
                       test::inherited_environment());
    ASSERT_TRUE(zubctl.started());
    auto status = zubctl.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << zubctl.output();
    EXPECT_EQ(*status, 0) << zubctl.output();

    auto answers = test::json_lines(zubctl.output(), true);
    ASSERT_EQ(answers.size(), 4u) << zubctl.output();
    EXPECT_EQ(answers[0]["answer"]["groups"][0]["name"], "Comercial");
    EXPECT_EQ(answers[1]["answer"]["name"], "Atendimento");
    ASSERT_EQ(answers[2]["answer"].size(), 2u) << zubctl.output();
    EXPECT_EQ(answers[2]["answer"][0]["name"], "Atendimento");
    EXPECT_EQ(answers[2]["answer"][1]["name"], "Comercial");
    const std::string local = answers[3]["answer"].get<std::string>();
    EXPECT_EQ(local.size(), 36u);

    // What the run left in the data folder.
    auto store = open_store(data.path());
    ASSERT_TRUE(store);
    auto imported = meeting_by_id(**store, local).value();
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->title, "Do colega");
    EXPECT_EQ(imported->notes, "");
    EXPECT_EQ(transcript(**store, local).value().size(), 2u);
}

const bool kChildRegistered =
    test::register_child_test(kChildVariable, "ZubctlGroupsChild", "script_runs_the_group_commands",
                              script_runs_the_group_commands, __FILE__, __LINE__);

}  // namespace
}  // namespace zub
