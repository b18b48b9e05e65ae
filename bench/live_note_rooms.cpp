// The shared note's and the board rooms' roads, over the real room socket to a fake room on
// 127.0.0.1: 10,000 "note" frames one at a time from the room to "live:note" (the note's
// reader; goal p99 under 1 ms; beside it the bare three-thread loopback road it rides on), and
// `enviar_a_sala_do_board` from its call to the frame the room receives (goal p99 under 1 ms).
// Counters in milliseconds: median, p99 and max. The send time of a room frame is taken before
// the fake room queues it, so its writing counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "context/states.hpp"
#include "quadros/salas_dos_boards.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFrames = 10'000;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(benchmark::State& state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
    state.counters["max_ms"] = samples.back();
}

test::TestAppOptions options(test::FakeBackend& server) {
    return test::backend_options(server);
}

void BM_note_frame_to_event(benchmark::State& state) {
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    test::TestApp t(options(server));
    test::sign_in_directly(t, server.identity(), std::chrono::hours(1));
    Meeting m;
    m.id = "m1";
    m.title = "Reunião";
    if (!insert_meeting(*t.app().state<Store>(), m)) throw std::runtime_error("meeting");
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/room";
    server.reply("POST", "/api/v1/live/meetings",
                 test::Reply::json(json{{"liveMeetingId", "sala-1"}, {"audio", {{"url", url}, {"token", "t"}}}}));
    server.route_room("/room", "t", test::WsReply::room(std::nullopt));
    auto answer = t.invoke("watch_shared_note", {{"meetingId", "m1"}});
    if (!answer || *answer != "sala-1") throw std::runtime_error("follow");
    auto session = server.next_ws_session();
    if (!session) throw std::runtime_error("socket");
    const std::string frame = R"({"type":"note","update":"AAECAwQFBgcICQ=="})";
    auto& sink = t.events();
    for (auto _ : state) {
        std::vector<double> samples;
        samples.reserve(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            sink.clear();
            auto seen = sink.emitted();
            auto start = Clock::now();
            session->send_text(frame);
            // Polls the sink's counter as the bare road polls its mark; the events are looked at
            // (under the sink's lock) only when one came.
            for (;;) {
                auto now = sink.emitted();
                if (now == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = now;
                if (!sink.named("live:note").empty()) break;
            }
            samples.push_back(ms(Clock::now() - start));
        }
        report(state, std::move(samples));
    }
}
BENCHMARK(BM_note_frame_to_event)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare road under the note's figure, on this machine as it is loaded: one thread hands a
// frame to a second (as the fake room's thread gets it), which writes it to a loopback socket;
// a third reads it off (as the runtime does) and marks it; the bench's thread sees the mark.
// No product code: what three threads and one socket cost, tail included.
void BM_bare_loopback_hop(benchmark::State& state) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context writer_ctx;
    asio::io_context reader_ctx;
    tcp::acceptor acceptor(reader_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket sending(writer_ctx);
    sending.connect(acceptor.local_endpoint());
    tcp::socket receiving = acceptor.accept();
    sending.set_option(tcp::no_delay(true));
    const std::string frame = R"({"type":"note","update":"AAECAwQFBgcICQ=="})";
    std::string incoming(frame.size(), '\0');
    std::atomic<int> received{0};
    std::function<void()> read_one = [&] {
        asio::async_read(receiving, asio::buffer(incoming), [&](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            received.fetch_add(1, std::memory_order_release);
            read_one();
        });
    };
    read_one();
    auto writer_work = asio::make_work_guard(writer_ctx);
    std::thread writer([&] { writer_ctx.run(); });
    std::thread reader([&] { reader_ctx.run(); });
    for (auto _ : state) {
        std::vector<double> samples;
        samples.reserve(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            auto start = Clock::now();
            asio::post(writer_ctx, [&] { asio::write(sending, asio::buffer(frame)); });
            while (received.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            samples.push_back(ms(Clock::now() - start));
        }
        report(state, std::move(samples));
    }
    writer_work.reset();
    writer.join();
    boost::system::error_code ignored;
    sending.shutdown(tcp::socket::shutdown_both, ignored);
    sending.close(ignored);
    reader.join();
}
BENCHMARK(BM_bare_loopback_hop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_board_send_to_frame(benchmark::State& state) {
    test::FakeBackend server;
    test::TestApp t(options(server));
    test::sign_in_directly(t, server.identity(), std::chrono::hours(1));
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/board";
    server.reply("POST", "/api/v1/boards/b1/live", test::Reply::json(json{{"url", url}, {"token", "t"}}));
    server.route_room("/board", "t", test::WsReply::room(std::nullopt));
    if (!t.invoke("board_live_join", {{"boardId", "b1"}})) throw std::runtime_error("join");
    auto session = server.next_ws_session();
    if (!session) throw std::runtime_error("socket");
    auto ex = t.app().runtime().get_executor();
    for (auto _ : state) {
        std::vector<double> samples;
        samples.reserve(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            auto start = Clock::now();
            bool sent = test::co_run(
                ex, quadros::enviar_a_sala_do_board(t.app(), "b1", quadros::board_edit_message("AAEC", false)));
            if (!sent) throw std::runtime_error("send");
            if (!session->wait_frames(static_cast<std::size_t>(i) + 1)) throw std::runtime_error("frame");
            samples.push_back(ms(Clock::now() - start));
        }
        report(state, std::move(samples));
    }
}
BENCHMARK(BM_board_send_to_frame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
