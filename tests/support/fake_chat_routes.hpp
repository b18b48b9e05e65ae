#pragma once
// The backend's chat and meeting-question routes on a FakeBackend: scripted answers (server-sent
// events, held answers, broken bodies, statuses) and the request bodies they received.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeChatRoutes {
public:
    static constexpr const char* kChat = "/api/v1/chat";
    static constexpr const char* kAsk = "/api/v1/meetings/ask";

    explicit FakeChatRoutes(FakeBackend& backend) : backend_(backend) {}

    /// The answer of the chat route from now on.
    void chat(Reply reply) { backend_.reply("POST", kChat, std::move(reply)); }
    /// The answer of the question route from now on.
    void ask(Reply reply) { backend_.reply("POST", kAsk, std::move(reply)); }
    /// A stream of `events` whose body breaks off after them.
    static Reply cut_after(const std::vector<nlohmann::json>& events) {
        auto reply = Reply::sse(events);
        reply.fault = Reply::Fault::drop_mid_body;
        return reply;
    }

    std::vector<nlohmann::json> chat_bodies() const { return bodies(kChat); }
    std::vector<nlohmann::json> ask_bodies() const { return bodies(kAsk); }

private:
    std::vector<nlohmann::json> bodies(const char* path) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : backend_.requests_to(path, "POST")) out.push_back(r.json());
        return out;
    }
    FakeBackend& backend_;
};

}  // namespace zub::test
