/*
 * Plays the server side of meeting sync in memory: meeting records, pages of segments, sweeps for
 * deleted rooms, room states, transcripts and tips. Each route first looks for a scripted reply
 * and otherwise answers from the stored state. The two upload routes are linked by a mark per
 * meeting: accepted pages raise it, and a later record post returns it as lastSeq. Handlers,
 * setters and getters share one State under its mutex.
 */
#include "support/fake_sync.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <boost/url/decode_view.hpp>

namespace zub::test {

using nlohmann::json;

// Shared with the route handlers, which keep it alive after the FakeSync object is gone.
struct FakeSync::State {
    mutable std::mutex mutex;
    // One-shot replies per meeting, used up from the front.
    std::map<std::string, std::deque<Reply>> record_replies;
    std::optional<Reply> record_always;
    std::optional<Reply> page_always;
    // Keyed by the position of a page request among those of all meetings, counted from 0 in
    // pages.
    std::map<std::size_t, Reply> page_at;
    std::size_t pages = 0;
    // The highest seq accepted per meeting, or whatever set_mark put there.
    std::map<std::string, std::int64_t> marks;
    std::map<std::string, std::pair<std::string, bool>> held_as;  // meeting -> (existing copy, hold)
    // Each accepted seq in arrival order, repeats included, so a test can see what was sent twice.
    std::map<std::string, std::vector<std::int64_t>> seqs;
    std::vector<json> records;
    std::vector<std::vector<std::string>> sweeps;
    std::map<std::string, json> rooms;
    std::map<std::string, Reply> room_replies;
    std::set<std::string> deleted;
    std::optional<Reply> sweep_reply;
    std::map<std::string, json> transcripts;
    std::map<std::string, Reply> transcript_replies;
    std::map<std::string, json> tips;
    std::map<std::string, Reply> tips_replies;
};

namespace {

constexpr std::string_view kRooms = "/api/v1/live/meetings/";
constexpr std::string_view kTranscript = "/transcript";
constexpr std::string_view kMeetings = "/api/v1/meetings/";
constexpr std::string_view kTips = "/tips";

std::string decoded(std::string_view text) {
    boost::urls::decode_view view(text);
    return std::string(view.begin(), view.end());
}

}  // namespace

FakeSync::FakeSync(FakeBackend& server) : server_(server), state_(std::make_shared<State>()) {
    auto s = state_;
    // A plain pointer to the backend lets the handler read the request log without capturing this,
    // which may be gone by then.
    FakeBackend* backend = &server_;
    server_.route("POST", "/api/v1/meetings/sync", [s, backend](const FakeRequest& r) {
        // The server copies deleted so far (read before taking the state's lock: the request log
        // has a lock of its own).
        std::set<std::string> deleted_copies;
        for (const auto& d : backend->requests_to("/api/v1/meetings/sync", "DELETE"))
            deleted_copies.insert(d.param("id").value_or(""));
        std::lock_guard lock(s->mutex);
        auto body = r.json();
        // Stored before a reply is chosen, so records() also shows posts that were answered with a
        // scripted failure.
        s->records.push_back(body);
        // A body without a string id is treated as having an empty one, rather than throwing on
        // the lookup.
        const std::string id =
            body.is_object() && body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
        // Queued replies win over everything else. After two of them are used, the deque stays in
        // the map but is empty, and the third post falls through to the rules below.
        if (auto it = s->record_replies.find(id); it != s->record_replies.end() && !it->second.empty()) {
            Reply reply = it->second.front();
            it->second.pop_front();
            return reply;
        }
        // The conflict lasts until a DELETE for the existing copy is in the request log. With m1
        // held as c9, posts of m1 get 409 until a DELETE with id=c9 was seen, and are then handled
        // normally.
        if (auto it = s->held_as.find(id); it != s->held_as.end() && !deleted_copies.contains(it->second.first)) {
            Reply reply = Reply::json(json{{"error", "copia_duplicada"}, {"existingId", it->second.first}}, 409);
            reply.hold = it->second.second;
            return reply;
        }
        if (s->record_always) return *s->record_always;
        // The lookup creates a mark of 0 for a meeting not seen before, so its first post is
        // answered with lastSeq 0.
        return Reply::json(json{{"lastSeq", s->marks[id]}});
    });
    server_.route("POST", "/api/v1/meetings/sync/segments", [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        // Counts scripted pages as well, so page_reply_at(1, ...) hits the second request whatever
        // the first one got. The counter does not go back, so each index is used once.
        const std::size_t index = s->pages++;
        if (auto it = s->page_at.find(index); it != s->page_at.end()) return it->second;
        // A scripted page returns before its items are read: neither seqs nor the mark changes,
        // whatever status the reply carries.
        if (s->page_always) return *s->page_always;
        auto body = r.json();
        const std::string id = body.value("meetingId", std::string());
        auto& mark = s->marks[id];
        for (const auto& item : body["items"]) {
            const auto seq = item["seq"].get<std::int64_t>();
            s->seqs[id].push_back(seq);
            // A late or repeated seq does not lower the mark: from 5, the items 3, 7, 6 leave it
            // at 7, while seqs gains all three.
            mark = std::max(mark, seq);
        }
        return Reply::json(json{{"lastSeq", mark}});
    });
    server_.route("POST", "/api/v1/meetings/deleted", [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        auto rooms = r.json()["rooms"].get<std::vector<std::string>>();
        // The asked-for rooms are kept even when a scripted reply follows.
        s->sweeps.push_back(rooms);
        if (s->sweep_reply) return *s->sweep_reply;
        json deleted = json::array();
        json states = json::array();
        for (const auto& room : rooms) {
            // The two lists are independent: a room both deleted and known is in both, and an
            // unknown one is in neither.
            if (s->deleted.contains(room)) deleted.push_back(room);
            if (auto it = s->rooms.find(room); it != s->rooms.end()) {
                // Works on a copy, so the added id does not end up in the stored room state.
                json entry = it->second;
                entry["id"] = room;
                states.push_back(entry);
            }
        }
        return Reply::json(json{{"deleted", deleted}, {"rooms", states}});
    });
    // One prefix route serves both the room state and its transcript. The suffix is tested on the
    // encoded path, so an encoded slash inside a room id is not mistaken for it.
    server_.route_prefix("GET", std::string(kRooms), [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        std::string_view rest = std::string_view(r.path).substr(kRooms.size());
        if (rest.ends_with(kTranscript)) {
            rest.remove_suffix(kTranscript.size());
            const auto room = decoded(rest);
            if (auto it = s->transcript_replies.find(room); it != s->transcript_replies.end()) return it->second;
            auto it = s->transcripts.find(room);
            // An unknown room gives an empty segment list here, whereas the room state below gives
            // 404.
            return Reply::json(json{{"segments", it == s->transcripts.end() ? json::array() : it->second}});
        }
        const auto room = decoded(rest);
        if (auto it = s->room_replies.find(room); it != s->room_replies.end()) return it->second;
        auto it = s->rooms.find(room);
        if (it == s->rooms.end()) return Reply::json(json{{"error", "sala_nao_encontrada"}}, 404);
        return Reply::json(it->second);
    });
    server_.route_prefix("GET", std::string(kMeetings), [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        std::string_view rest = std::string_view(r.path).substr(kMeetings.size());
        // Of the GET paths under this prefix, those not ending in the tips suffix get an empty
        // 404.
        if (!rest.ends_with(kTips)) return Reply::empty(404);
        rest.remove_suffix(kTips.size());
        const auto id = decoded(rest);
        if (auto it = s->tips_replies.find(id); it != s->tips_replies.end()) return it->second;
        auto it = s->tips.find(id);
        return Reply::json(json{{"tips", it == s->tips.end() ? json::array() : it->second}});
    });
}

void FakeSync::record_reply(const std::string& meeting, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->record_replies[meeting].push_back(std::move(reply));
}
// Passing no value removes the standing reply, and posts get the computed answer again. Queued
// replies and held copies still come first.
void FakeSync::record_reply_always(std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->record_always = std::move(reply);
}
void FakeSync::page_reply_always(std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->page_always = std::move(reply);
}
void FakeSync::page_reply_at(std::size_t index, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->page_at[index] = std::move(reply);
}
// Sets the mark outright and may lower it, unlike an uploaded page. The seqs already recorded
// stay.
void FakeSync::set_mark(const std::string& meeting, std::int64_t mark) {
    std::lock_guard lock(state_->mutex);
    state_->marks[meeting] = mark;
}
void FakeSync::held_as(const std::string& meeting, const std::string& existing, bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->held_as[meeting] = {existing, hold};
}
void FakeSync::room(const std::string& room, json state) {
    std::lock_guard lock(state_->mutex);
    state_->rooms[room] = std::move(state);
}
void FakeSync::room_reply(const std::string& room, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->room_replies[room] = std::move(reply);
}
// Affects the sweep answer alone: a state set with room() stays and is still served by GET.
void FakeSync::deleted_room(const std::string& room) {
    std::lock_guard lock(state_->mutex);
    state_->deleted.insert(room);
}
void FakeSync::sweep_reply(std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->sweep_reply = std::move(reply);
}
void FakeSync::transcript(const std::string& room, json segments) {
    std::lock_guard lock(state_->mutex);
    state_->transcripts[room] = std::move(segments);
}
void FakeSync::transcript_reply(const std::string& room, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->transcript_replies[room] = std::move(reply);
}
void FakeSync::tips(const std::string& meeting, json tips) {
    std::lock_guard lock(state_->mutex);
    state_->tips[meeting] = std::move(tips);
}
void FakeSync::tips_reply(const std::string& meeting, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->tips_replies[meeting] = std::move(reply);
}

// Uses find, not the index operator, so asking about an unknown meeting does not add an entry.
std::int64_t FakeSync::mark(const std::string& meeting) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->marks.find(meeting);
    return it == state_->marks.end() ? 0 : it->second;
}
std::vector<std::int64_t> FakeSync::seqs(const std::string& meeting) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->seqs.find(meeting);
    return it == state_->seqs.end() ? std::vector<std::int64_t>{} : it->second;
}
// Returns a copy taken under the lock, which does not follow later requests.
std::vector<json> FakeSync::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}
std::vector<std::vector<std::string>> FakeSync::sweeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->sweeps;
}

}  // namespace zub::test
