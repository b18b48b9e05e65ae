// The dictation with the microphone of the private PulseAudio daemon: samples written into its
// pipe source reach the dictation service as 16-bit frames of at least a tenth of a second.
#include <thread>

#include <gtest/gtest.h>

#include "ditado/ditado.hpp"
#include "platform/audio_backend.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_dictation.hpp"
#include "support/pulse_daemon.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::ditado {
namespace {

using namespace std::chrono_literals;

// Registered while statics are initialised, so the daemon is set up before the first test runs.
// GoogleTest takes ownership of the environment; the pointer only gives the call a place at
// namespace scope.
[[maybe_unused]] auto* const kPulse = ::testing::AddGlobalTestEnvironment(new test::PulseEnvironment);

TEST(DictationPulse, the_microphone_streams_to_the_service_and_the_stop_ends_it) {
    test::PulseDaemon& pulse = *test::PulseEnvironment::daemon();
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    test::FakeBackend server;
    auto options = test::backend_options(server);
    options.audio = platform::make_system_audio();
    // At a fifth of real time a 10 s wait takes 2 s. The audio itself runs in real time, as it
    // comes from the daemon and not from this clock.
    options.clock = std::make_shared<test::ScaledClock>(0.2);
    test::TestApp t(options);
    test::sign_in_directly(t, server.identity(), 3600s);
    test::DictationScript script;
    script.final_turns = {{{"type", "turn"}, {"turn", 1}, {"text", "ditado"}, {"final", true}}};
    test::FakeDictation service(server, script);

    ASSERT_EQ(t.invoke("chat_dictation_start", {{"lang", "pt-BR"}}), Result<nlohmann::json>(nullptr));
    auto session = service.serve_next();
    ASSERT_TRUE(session);
    std::vector<std::int16_t> tone(480, 8000);  // 10 ms at 48 kHz
    bool got = false;
    // Writes 10 ms of tone about every 10 ms, for some five seconds at most. It waits for two
    // frames because the size check below leaves out the last one, and with a single frame it
    // would check nothing.
    for (int i = 0; i < 500 && !got; ++i) {
        (void)pulse.write_samples("mic", tone);
        std::this_thread::sleep_for(10ms);
        got = service.audio_frame_sizes().size() >= 2;
    }
    ASSERT_TRUE(got) << "no audio frame reached the service";
    ASSERT_EQ(t.invoke("chat_dictation_stop"), Result<nlohmann::json>(nullptr));
    ASSERT_TRUE(service.wait_stop_answered());
    auto sizes = service.audio_frame_sizes();
    // 3200 bytes is a tenth of a second at 16 kHz: 1600 samples of two bytes. The last frame may
    // be shorter, since the stop sends what is left.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 3200u) << "frame " << i;
    bool ended = false;
    // Polls for up to about 2.5 s. The newest event can still be the final turn at first, so the
    // loop goes on until an "end" is the last one.
    for (int i = 0; i < 500 && !ended; ++i) {
        auto events = t.events().named(kEvent);
        ended = !events.empty() && nlohmann::json::parse(events.back().payload)["kind"] == "end";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zub::ditado
