// A recording and the synchronisation side by side, against the fake backend's join, room socket
// and sync routes: while the meeting is recorded, the server's answer that it already holds the
// meeting under another id and a sweep that finds a second local copy of its room leave the
// recording writing under its own id; once it ends, the meeting takes the server's id and every
// segment is stored once and uploaded.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "context/states.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/fake_rooms.hpp"
#include "support/fake_sync.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "sync/sweep.hpp"
#include "sync/worker.hpp"

namespace zub {
namespace {

std::vector<NewSegment> segments_of(const std::vector<std::string>& texts) {
    std::vector<NewSegment> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i].text = texts[i];
    return out;
}

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Reply;

test::TestAppOptions options(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    // Check-ins, capture ticks and the room's pauses run 20 times faster.
    o.clock = std::make_shared<test::ScaledClock>(0.05);
    return o;
}

class RecordingSync : public ::testing::Test {
protected:
    RecordingSync() : live_rooms(server), rooms(server), sync(server), t(options(server)) {
        test::sign_in_directly(t, server.identity(), 3600s);
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/room";
        server.route_room("/room", "t-sala", test::WsReply::room(16'000));
        live_rooms.script_join({Reply::json(
            {{"liveMeetingId", "sala"}, {"heartbeatMs", 1000}, {"audio", {{"url", url}, {"token", "t-sala"}}}})});
        sync.room("sala", json::object());
    }

    Store& store() { return *t.app().state<Store>(); }
    void add(const std::string& id, std::int64_t started) {
        Meeting m;
        m.id = id;
        m.title = "Reunião";
        m.startedAtMs = started;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    std::vector<std::string> texts(const std::string& id) {
        std::vector<std::string> out;
        const auto rows = transcript(store(), id).value();  // owned here: the loop outlives the Result
        for (const auto& s : rows) out.push_back(s.text);
        std::sort(out.begin(), out.end());
        return out;
    }
    void pass() { ASSERT_TRUE(test::co_run(t.app().runtime().get_executor(), sync::rodada_de_envio(t.app()))); }
    void sweep() { ASSERT_TRUE(test::co_run(t.app().runtime().get_executor(), sync::sincronizar_salas(t.app()))); }
    bool recording() { return t.app().state<Live>()->current.lock()->has_value(); }

    test::FakeBackend server;
    test::FakeLiveRooms live_rooms;
    test::FakeRooms rooms;
    test::FakeSync sync;
    test::TestApp t;
};

TEST_F(RecordingSync, a_recording_survives_an_adoption_and_a_duplicate_sweep_with_every_segment_once) {
    add("m", 5'000);
    auto started = t.invoke_ordered("start_transcription", json{{"meetingId", "m"}, {"language", nullptr}});
    ASSERT_TRUE(started.has_value()) << started.error().code;
    auto room = server.next_ws_session();
    ASSERT_NE(room, nullptr);
    // The join links the meeting to its room with an upload of its own; let it finish first.
    ASSERT_TRUE(eventually([&] { return !sync.records().empty(); }));

    std::vector<std::string> said;
    auto say = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            said.push_back("fala " + std::to_string(i));
            room->send_json({{"type", "segment"}, {"text", said.back()}, {"seq", i + 1}, {"speaker", "A"}});
        }
        const auto want = said.size();
        ASSERT_TRUE(eventually([&] { return transcript(store(), "m").value().size() >= want; }));
    };
    say(0, 5);

    // The server holds this meeting under another id; this machine also has a second copy of the
    // room, with more segments (three of them the same as the recording's).
    const Reply duplicate = Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409);
    sync.record_reply("m", duplicate);
    add("copia", 1'000);
    ASSERT_TRUE(set_live_meeting_id(store(), "copia", "sala").has_value());
    std::vector<NewSegment> copied;
    for (int i = 2; i < 10; ++i) copied.push_back(segments_of({"fala " + std::to_string(i)}).front());
    ASSERT_TRUE(insert_segments(store(), "copia", copied).has_value());

    pass();
    sweep();
    ASSERT_TRUE(recording());
    ASSERT_TRUE(meeting_by_id(store(), "m").value().has_value());
    EXPECT_FALSE(meeting_by_id(store(), "copia").value().has_value());
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"copia"}));
    for (int i = 5; i < 10; ++i) said.push_back("fala " + std::to_string(i));  // brought by the copy
    say(10, 13);

    ASSERT_TRUE(t.invoke_ordered("stop_transcription").has_value());
    ASSERT_FALSE(recording());
    // The first upload after the recording meets the same answer and adopts the server's id; the
    // next one sends the meeting under it.
    sync.record_reply("m", duplicate);
    pass();
    pass();
    EXPECT_FALSE(meeting_by_id(store(), "m").value().has_value());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(texts("servidor"), said);
    EXPECT_FALSE(is_queued(store(), "servidor").value());

    std::set<std::int64_t> ids;
    const auto rows = transcript(store(), "servidor").value();
    for (const auto& s : rows) ids.insert(s.id);
    auto seqs = sync.seqs("servidor");
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a segment was uploaded twice";
    EXPECT_EQ(std::set<std::int64_t>(seqs.begin(), seqs.end()), ids);
}

}  // namespace
}  // namespace zub
