// Matching voices by account against a real SQLite file: once per (meeting, label) per App, a
// guest created for an unknown e-mail, and two Apps sharing a room keep their own sets.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "context/events.hpp"
#include "falantes/voices.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::falantes {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms and looks at the condition before the deadline, so it is tested at least once.
// A timeout only returns false; the caller has to assert on the result.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Two Apps share one fake server, and each store gets a meeting with the same id. The server is
// declared first because the Apps take their options from it while being built, and members are
// destroyed in reverse, so it also outlives them.
class Voices : public ::testing::Test {
protected:
    Voices() {
        for (auto* app : {&a, &b}) {
            Meeting m;
            m.id = "m1";
            m.title = "t";
            m.startedAtMs = 1;
            EXPECT_TRUE(insert_meeting(*app->app().state<Store>(), m).has_value());
        }
    }
    std::vector<MeetingSpeaker> rows(test::TestApp& t) { return list_speakers(*t.app().state<Store>(), "m1").value(); }

    test::FakeBackend server;
    test::TestApp a{test::backend_options(server)};
    test::TestApp b{test::backend_options(server)};
};

TEST_F(Voices, fifty_segments_of_one_voice_match_it_once) {
    for (int i = 0; i < 50; ++i) gravar_vozes(a.app(), "m1", "B", "novo@cliente.com", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return a.events().named(kMeetingVoices).size() == 1; }));
    // The wait above ends at the first event. This pause gives a second one time to arrive, so
    // that the count below can catch a repeated match.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.events().named(kMeetingVoices).size(), 1u);
    EXPECT_EQ(a.events().named(kMeetingVoices)[0].payload, "\"m1\"");
    EXPECT_EQ(a.events().named(kMeetingsChanged).size(), 1u);
    auto stored = rows(a);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].label, "B");
    EXPECT_EQ(stored[0].name, "B");  // no name from the room: the label stands in
    auto guests = list_guests(*a.app().state<Store>(), "m1").value();
    ASSERT_EQ(guests.size(), 1u);
    // The stored row points at the guest that was created for the unknown e-mail.
    EXPECT_EQ(guests[0].id, stored[0].personId.value());
    EXPECT_EQ(guests[0].id.size(), 36u);
    EXPECT_EQ(guests[0].side, PersonSide::client);
}

// Both Apps get the same meeting, label and e-mail. If the seen set were shared, the second call
// would count as a repeat and the wait for its event would time out.
TEST_F(Voices, each_app_keeps_its_own_seen_voices) {
    gravar_vozes(a.app(), "m1", "A", "ana@cliente.com", std::string("Ana"));
    gravar_vozes(b.app(), "m1", "A", "ana@cliente.com", std::string("Ana"));
    ASSERT_TRUE(wait_until([&] { return a.events().named(kMeetingVoices).size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return b.events().named(kMeetingVoices).size() == 1; }));
    EXPECT_EQ(rows(a).at(0).name, "Ana");
    EXPECT_EQ(rows(b).at(0).name, "Ana");
}

}  // namespace
}  // namespace zub::falantes
