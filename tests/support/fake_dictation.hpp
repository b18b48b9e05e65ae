#pragma once
// A fake dictation service on FakeBackend: the credential route (POST /api/v1/chat/dictation)
// hands out the address of a WebSocket route on the same server. The socket refuses the upgrade
// (401) unless its query carries the expected token and language, sends the scripted ready
// message, records the audio frames and, when {"type":"stop"} arrives, sends the final turns and
// ends as scripted: a close with a reason, never closing, or a dropped connection.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

struct DictationScript {
    enum class OnStop { close, never_close, reset };
    std::string token = "tok en&=/?";  ///< escaped on its way into the address
    std::string lang = "pt";
    nlohmann::json ready = {{"type", "ready"}, {"sampleRate", 16000}};
    std::vector<std::string> before_ready;    ///< text frames sent before the ready message
    std::vector<nlohmann::json> final_turns;  ///< sent when the stop message arrives
    OnStop on_stop = OnStop::close;
    std::string close_reason = "stop";
    std::string url_query;  ///< a query the credential's address already holds ("a=1")
};

class FakeDictation {
public:
    FakeDictation(FakeBackend& backend, DictationScript script);
    ~FakeDictation();

    /// The service side of the next accepted socket; starts answering its stop message.
    std::shared_ptr<FakeWsSession> serve_next(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// Waits until the stop message was answered (or the session ended); false on `limit`.
    bool wait_stop_answered(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// The binary frames' sizes in bytes, in order, before the stop message.
    std::vector<std::size_t> audio_frame_sizes() const;
    /// Whether a stop message arrived, and whether it was the last frame the client sent.
    bool stop_seen() const;

    static constexpr const char* kSocketPath = "/ditado/ws";

private:
    FakeBackend& backend_;
    DictationScript script_;
    mutable std::mutex mutex_;
    std::vector<std::size_t> sizes_;
    bool stop_seen_ = false;
    bool answered_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zub::test
