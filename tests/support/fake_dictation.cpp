/*
 * Links the two routes so that a credential request leads the client to the socket, where one
 * thread per served session reads its frames and plays the script once a stop arrives. Nothing
 * answers a stop until serve_next has taken the session and started that thread. The frame sizes
 * and flags pass from those threads to the test under mutex_.
 */
#include "support/fake_dictation.hpp"

namespace zub::test {

FakeDictation::FakeDictation(FakeBackend& backend, DictationScript script)
    : backend_(backend), script_(std::move(script)) {
    std::string url = "ws://127.0.0.1:" + std::to_string(backend_.port()) + kSocketPath;
    if (!script_.url_query.empty()) url += "?" + script_.url_query;
    backend_.reply("POST", "/api/v1/chat/dictation", Reply::json({{"url", url}, {"token", script_.token}}));
    backend_.route_ws(kSocketPath, [this](const FakeRequest& request) {
        if (request.param("token") != script_.token || request.param("lang") != script_.lang)
            return WsReply::refuse(401);
        WsReply r;
        r.before_ready = script_.before_ready;
        r.ready = script_.ready;
        return r;
    });
}

FakeDictation::~FakeDictation() {
    // The threads use script_ and mutex_, so they must end before the members go; a silent session
    // can hold this join for its 20-second frame wait.
    for (auto& t : threads_) t.join();
}

std::shared_ptr<FakeWsSession> FakeDictation::serve_next(std::chrono::milliseconds limit) {
    auto session = backend_.next_ws_session(limit);
    if (!session) return nullptr;
    threads_.emplace_back([this, session] {
        std::size_t seen = 0;
        for (;;) {
            if (!session->wait_frames(seen + 1, std::chrono::seconds(20))) break;
            auto frames = session->frames();
            bool stop = false;
            // `seen` carries over between snapshots, so each frame is handled once: after 3 frames
            // the next wait asks for 4.
            for (; seen < frames.size(); ++seen) {
                const auto& f = frames[seen];
                std::lock_guard lock(mutex_);
                if (f.binary) {
                    sizes_.push_back(f.data.size());
                } else if (f.data == R"({"type":"stop"})") {
                    stop_seen_ = true;
                    stop = true;
                }
            }
            if (!stop) continue;
            for (const auto& turn : script_.final_turns) session->send_json(turn);
            if (script_.on_stop == DictationScript::OnStop::close) session->close(script_.close_reason);
            if (script_.on_stop == DictationScript::OnStop::reset) session->reset();
            break;
        }
        // Reached after the final turns and the scripted ending, or when the wait for frames
        // fails, so a waiting test is released either way.
        std::lock_guard lock(mutex_);
        answered_ = true;
    });
    return session;
}

bool FakeDictation::wait_stop_answered(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (answered_) return true;
        }
        // The flag is read before the deadline, so even a zero limit gets one check.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::size_t> FakeDictation::audio_frame_sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
}

bool FakeDictation::stop_seen() const {
    std::lock_guard lock(mutex_);
    return stop_seen_;
}

}  // namespace zub::test
