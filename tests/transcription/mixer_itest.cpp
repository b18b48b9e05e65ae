// The mixer's audio thread, the route and its forwarders, and the whole audio path into the fake
// room: what the room receives is the saturated sum of both sides.
#include <latch>
#include <memory>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "context/app.hpp"
#include "lib/log.hpp"
#include "live/room_socket.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/runtime_hold.hpp"
#include "support/test_app.hpp"
#include "transcription/mix/mixer.hpp"
#include "transcription/rota_da_sala.hpp"

namespace zub::transcription {
namespace {

using namespace std::chrono_literals;

test::TestAppOptions app_options() {
    test::TestAppOptions o;
    o.register_states = false;
    o.settings.room_ready_timeout = 2s;
    return o;
}

class AudioPath : public ::testing::Test {
protected:
    test::TestApp app{app_options()};

    template <class T>
    std::expected<T, async::RecvError> next(async::Receiver<T>& rx, std::chrono::milliseconds limit = 2s) {
        return test::co_run(app.app().runtime().get_executor(),
                            [&]() -> boost::asio::awaitable<std::expected<T, async::RecvError>> {
                                co_return co_await rx.recv(async::WaitLimits{limit});
                            }());
    }
};

Block ramp(std::size_t n, std::int16_t from) {
    Block b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

TEST_F(AudioPath, a_lone_microphone_comes_out_unchanged_and_the_end_drains_whole_chunks_only) {
    auto [out_tx, out_rx] = async::channel<Block>(64);
    auto [mic, system] = mix_channels(app.app(), 16000, std::move(out_tx));
    system = {};  // the system-output capture never opened
    auto samples = ramp(700, -350);
    ASSERT_TRUE(mic.try_send(Block(samples.begin(), samples.begin() + 500)));
    ASSERT_TRUE(mic.try_send(Block(samples.begin() + 500, samples.end())));
    mic = {};  // the capture stopped
    auto first = next(out_rx);
    auto second = next(out_rx);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, Block(samples.begin(), samples.begin() + 320));
    EXPECT_EQ(*second, Block(samples.begin() + 320, samples.begin() + 640));
    auto end = next(out_rx);  // the last 60 samples are discarded and the mixer ends
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), async::RecvError::closed);
}

TEST_F(AudioPath, the_mixer_ends_when_nobody_takes_its_chunks) {
    auto [out_tx, out_rx] = async::channel<Block>(1);
    auto [mic, system] = mix_channels(app.app(), 16000, std::move(out_tx));
    out_rx.close();
    ASSERT_TRUE(mic.try_send(Block(320, 1)));
    for (int i = 0; i < 100 && !mic.is_closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(mic.is_closed());
    EXPECT_TRUE(system.is_closed());
}

TEST_F(AudioPath, the_route_drops_what_arrives_with_no_room_and_closes_with_the_mixer) {
    auto route = std::make_shared<RotaDaSala>();
    auto [audio_front, text_front] = abrir_rota_da_sala(app.app(), route);

    ASSERT_TRUE(audio_front.try_send(Block{1, 2, 3}));  // no room attached: lost
    ASSERT_TRUE(text_front.try_send("perdida"));
    // Both forwarders have found the route empty before a room is attached.
    ASSERT_TRUE(test::eventually([&] { return route->lost_audio.load() == 1 && route->lost_text.load() == 1; }));

    auto [room_audio_tx, room_audio_rx] = async::channel<Block>(64);
    auto [room_text_tx, room_text_rx] = async::channel<std::string>(64);
    ASSERT_TRUE(ligar_rota(*route, room_audio_tx, room_text_tx));
    ASSERT_TRUE(audio_front.try_send(Block{4, 5}));
    ASSERT_TRUE(text_front.try_send(R"({"type":"x"})"));
    auto chunk = next(room_audio_rx);
    auto text = next(room_text_rx);
    ASSERT_TRUE(chunk && text);
    EXPECT_EQ(*chunk, (Block{4, 5}));
    EXPECT_EQ(*text, R"({"type":"x"})");

    desligar_rota(*route);
    ASSERT_TRUE(audio_front.try_send(Block{6}));
    ASSERT_TRUE(test::eventually([&] { return route->lost_audio.load() == 2; }));
    EXPECT_FALSE(room_audio_rx.try_recv());

    audio_front = {};  // the mixer ended
    EXPECT_TRUE(test::eventually([&] { return route->closed.load(); }));
    auto [late_tx, late_rx] = async::channel<Block>(4);
    EXPECT_FALSE(ligar_rota(*route, late_tx, std::nullopt));
    EXPECT_FALSE(route->audio.lock()->has_value());
}

TEST_F(AudioPath, a_full_room_queue_loses_the_chunk_after_the_wait_and_the_next_one_goes) {
    auto route = std::make_shared<RotaDaSala>();
    auto [audio_front, text_front] = abrir_rota_da_sala(app.app(), route);
    auto [room_tx, room_rx] = async::channel<Block>(1);
    ASSERT_TRUE(ligar_rota(*route, room_tx, std::nullopt));
    ASSERT_TRUE(audio_front.try_send(Block{1}));
    ASSERT_TRUE(audio_front.try_send(Block{2}));  // waits 500 ms for room, then is dropped
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(audio_front.try_send(Block{3}));
    auto a = next(room_rx);
    auto b = next(room_rx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, Block{1});
    EXPECT_EQ(*b, Block{3});
}

TEST_F(AudioPath, the_room_receives_the_saturated_sum_sample_by_sample) {
    test::FakeBackend backend;
    backend.route_room("/sala", "t", test::WsReply::room(16000));
    auto url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/sala";
    auto conn = test::co_run(app.app().runtime().get_executor(), live::connect_room_socket(app.app(), url, "t", true));
    ASSERT_TRUE(conn);
    auto session = backend.next_ws_session();
    ASSERT_TRUE(session);

    auto route = std::make_shared<RotaDaSala>();
    ASSERT_TRUE(ligar_rota(*route, conn->audio, conn->text));
    conn->audio = {};  // the route holds the room's audio queue now
    Block side1(640), side2(640);
    for (int i = 0; i < 640; ++i) {
        side1[i] = static_cast<std::int16_t>((i * 397) % 65536 - 32768);
        side2[i] = static_cast<std::int16_t>(32767 - (i * 211) % 65536);
    }
    side1[0] = 30000, side2[0] = 10000;
    side1[1] = -30000, side2[1] = -10000;
    side1[2] = 100, side2[2] = -300;
    // Both sides are queued before the audio thread starts (its first tick comes at once): a tick
    // can never fall between the two sends, however slow the machine.
    auto queues = MixerQueues::make(conn->sampleRate);
    ASSERT_TRUE(queues.mic.try_send(side1));
    ASSERT_TRUE(queues.system.try_send(side2));
    auto mic = std::move(queues.mic);
    auto system = std::move(queues.system);
    start_mixer(app.app(), conn->sampleRate, std::move(queues.mic_rx), std::move(queues.system_rx),
                chunks_to_room(app.app(), route));
    ASSERT_TRUE(session->wait_frames(2));
    auto frames = session->frames();
    std::string received;
    for (const auto& f : frames) {
        ASSERT_TRUE(f.binary);
        received += f.data;
    }
    ASSERT_EQ(received.size(), 640u * 2);
    for (std::size_t i = 0; i < 640; ++i) {
        auto lo = static_cast<unsigned char>(received[2 * i]);
        auto hi = static_cast<unsigned char>(received[2 * i + 1]);
        auto got = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        auto sum = std::clamp<std::int32_t>(std::int32_t{side1[i]} + side2[i], -32768, 32767);
        ASSERT_EQ(got, sum) << i;
    }
    EXPECT_EQ(static_cast<unsigned char>(received[0]), 0xff);  // 32767, little-endian
    EXPECT_EQ(static_cast<unsigned char>(received[1]), 0x7f);

    // The captures stop: the audio thread ends, the route closes and lets the room go, and the
    // room socket closes as asked, without a "sala_caiu".
    mic = {};
    system = {};
    EXPECT_TRUE(session->wait_ended());
    EXPECT_TRUE(session->client_closed());
    auto event = test::co_run(app.app().runtime().get_executor(),
                              [&]() -> boost::asio::awaitable<std::expected<live::EventoDaSala, async::RecvError>> {
                                  co_return co_await conn->events.recv(async::WaitLimits{2s});
                              }());
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), async::RecvError::closed);
    EXPECT_TRUE(route->closed.load());
}

// The recording's audio thread takes no turn on the App's runtime: with every runtime worker
// held, its chunks still reach the room writer's queue, and a room connected on the audio thread
// receives them as frames.
TEST_F(AudioPath, chunks_reach_the_room_while_the_runtime_is_held) {
    auto route = std::make_shared<RotaDaSala>();
    auto [room_tx, room_rx] = async::channel<Block>(64);
    ASSERT_TRUE(ligar_rota(*route, room_tx, std::nullopt));
    {
        test::RuntimeHold hold(app.app().runtime());
        auto [mic, system] = mix_into_route(app.app(), 16000, route);
        ASSERT_TRUE(mic.try_send(ramp(640, 0)));
        std::vector<Block> got;
        EXPECT_TRUE(test::eventually([&] {
            while (auto chunk = room_rx.try_recv()) got.push_back(std::move(*chunk));
            return got.size() >= 2;
        }));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], ramp(320, 0));
        EXPECT_EQ(got[1], ramp(320, 320));
        mic = {};
        system = {};
        EXPECT_TRUE(test::eventually([&] { return route->closed.load(); }));  // the mixer ended, the route closed
    }

    test::FakeBackend backend;
    backend.route_room("/sala", "t", test::WsReply::room(16000));
    auto url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/sala";
    std::optional<boost::asio::any_io_executor> on = audio_executor(app.app());
    auto conn = test::co_run(app.app().runtime().get_executor(),
                             live::connect_room_socket(app.app(), url, "t", true, std::move(on)));
    ASSERT_TRUE(conn);
    auto session = backend.next_ws_session();
    ASSERT_TRUE(session);
    auto room = std::make_shared<RotaDaSala>();
    ASSERT_TRUE(ligar_rota(*room, std::move(conn->audio), std::move(conn->text)));
    test::RuntimeHold hold(app.app().runtime());
    auto [mic, system] = mix_into_route(app.app(), 16000, room);
    ASSERT_TRUE(mic.try_send(ramp(640, 100)));
    EXPECT_TRUE(session->wait_frames(2, 10s));
    mic = {};
    system = {};
    EXPECT_TRUE(session->wait_ended(10s));  // the route let the room go and its writer closed it
}

// The audio thread held while a second of each capture arrives, in the fragments the sound server
// hands over (5 ms ones from the system output's monitor, 14 ms ones from the microphone): the
// captures' queues keep all of it, and once the thread runs again every chunk is the sum of both
// sides, with nothing reported dropped.
TEST_F(AudioPath, a_held_audio_thread_loses_nothing_of_a_second_of_small_fragments) {
    log::Capture logs;
    auto [out_tx, out_rx] = async::channel<Block>(256);
    auto [mic, system] = mix_channels(app.app(), 16000, std::move(out_tx));
    std::latch held(1), release(1);
    boost::asio::post(audio_executor(app.app()), [&] {
        held.count_down();
        release.wait();
    });
    held.wait();
    // EXPECT, not ASSERT: the thread must be let go whatever happens.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(system.try_send(Block(80, 2))) << i;
    for (int i = 0; i < 72; ++i) EXPECT_TRUE(mic.try_send(Block(224, 1))) << i;
    mic = {};
    system = {};
    release.count_down();
    std::vector<Block> got;
    while (auto chunk = next(out_rx)) got.push_back(std::move(*chunk));
    ASSERT_EQ(got.size(), 50u);  // 16000 samples a side; the microphone's last 128 are less than a chunk
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Block(320, 3)) << i;
    EXPECT_FALSE(logs.has("o mixer descartou áudio")) << logs.text();
}

// An output that stops taking chunks for a while loses none of them: the chunks made meanwhile
// wait in order, and the ticks owed meanwhile are made up once it takes them again.
TEST_F(AudioPath, an_output_that_lags_loses_no_chunk_and_gets_them_in_order) {
    auto [out_tx, out_rx] = async::channel<Block>(1);
    auto [mic, system] = mix_channels(app.app(), 16000, std::move(out_tx));
    system = {};
    constexpr int kChunks = 11;  // 220 ms: under the mixer's 240 ms cap
    ASSERT_TRUE(mic.try_send(ramp(320 * kChunks, -2000)));
    mic = {};
    std::vector<Block> got;
    for (;;) {
        std::this_thread::sleep_for(30ms);  // a slow reader: the output is full most of the time
        auto chunk = next(out_rx);
        if (!chunk) {
            EXPECT_EQ(chunk.error(), async::RecvError::closed);
            break;
        }
        got.push_back(std::move(*chunk));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kChunks));
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(got[i], ramp(320, static_cast<std::int16_t>(-2000 + 320 * i))) << i;
}

// The room side of the audio thread, driven with the tick's own times: a full room queue keeps
// the chunk for 500 ms from its first refusal, then loses that chunk alone; no room attached,
// or a closed room queue, loses the chunk at once; the end of the mixer closes the route.
TEST_F(AudioPath, the_room_output_waits_500_ms_for_a_full_queue_then_loses_that_chunk_only) {
    using Offer = ChunkOutput::Offer;
    auto route = std::make_shared<RotaDaSala>();
    auto output = chunks_to_room(app.app(), route);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(output->offer(Block{0}, t0), Offer::taken);  // no room attached: lost

    auto [room_tx, room_rx] = async::channel<Block>(1);
    ASSERT_TRUE(ligar_rota(*route, room_tx, std::nullopt));
    EXPECT_EQ(output->offer(Block{1}, t0), Offer::taken);
    EXPECT_EQ(output->offer(Block{2}, t0 + 20ms), Offer::full);
    EXPECT_EQ(output->offer(Block{2}, t0 + 519ms), Offer::full);
    EXPECT_EQ(output->offer(Block{2}, t0 + 520ms), Offer::taken);  // waited 500 ms: lost
    EXPECT_EQ(output->offer(Block{3}, t0 + 540ms), Offer::full);   // its own wait starts now
    auto first = room_rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Block{1});
    EXPECT_EQ(output->offer(Block{3}, t0 + 1039ms), Offer::taken);
    auto second = room_rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Block{3});

    room_rx.close();  // the room connection went
    EXPECT_EQ(output->offer(Block{4}, t0 + 1100ms), Offer::taken);
    EXPECT_FALSE(route->closed.load());
    output->finished();
    EXPECT_TRUE(route->closed.load());
    EXPECT_FALSE(ligar_rota(*route, room_tx, std::nullopt));
}

// A reconnection that attaches its room while the recording ends: either the attach is refused or
// the close empties what it attached, so no room connection is left held by a dead route.
TEST(RotaDaSala, an_attach_racing_the_close_never_leaves_a_room_attached) {
    for (int round = 0; round < 1000; ++round) {
        RotaDaSala route;
        auto audio = async::channel<Block>(1);
        auto text = async::channel<std::string>(1);
        std::latch start(2);
        std::thread attach([&] {
            start.arrive_and_wait();
            (void)ligar_rota(route, std::move(audio.first), std::move(text.first));
        });
        std::thread close([&] {
            start.arrive_and_wait();
            fechar_rota(route);
        });
        attach.join();
        close.join();
        ASSERT_FALSE(route.audio.lock()->has_value()) << "round " << round;
        ASSERT_FALSE(route.text.lock()->has_value()) << "round " << round;
    }
}

}  // namespace
}  // namespace zub::transcription
