/*
 * Answers the live-room routes from tables of scripted replies, looked up by decoded room or
 * meeting id, with a default where nothing is scripted. The setters and the route handlers share
 * the tables under one mutex, so a test can change an answer while requests arrive. Nothing is
 * logged here: the query methods filter the backend's own request log and decode ids the same way
 * as the handlers.
 */
#include "support/fake_rooms.hpp"

#include <boost/url/decode_view.hpp>

namespace zub::test {

// Held by shared_ptr and captured by each handler, so the tables outlive the FakeRooms object for
// as long as the backend keeps its routes.
struct FakeRooms::Tables {
    std::mutex mutex;
    Reply list = Reply::json(nlohmann::json{{"meetings", nlohmann::json::array()}});
    std::map<std::string, Reply> changes;
    std::map<std::string, Reply> deletes;
    std::map<std::string, Reply> enhanced;
    std::map<std::string, Reply> copies;

    // Returns a copy, which stays valid once the caller releases the mutex. The entry remains in
    // the table, so a scripted reply repeats until it is replaced.
    static Reply find(const std::map<std::string, Reply>& table, const std::string& key, Reply fallback) {
        auto it = table.find(key);
        return it == table.end() ? fallback : it->second;
    }
};

namespace {

constexpr std::string_view kRooms = "/api/v1/live/meetings/";
constexpr std::string_view kEnhanced = "/enhanced";

// Undoes percent-encoding: "sala%201" becomes "sala 1".
std::string decoded(std::string_view text) {
    boost::urls::decode_view view(text);
    return std::string(view.begin(), view.end());
}

// The room id of a path under /live/meetings/, decoded.
std::string room_of(const FakeRequest& r) {
    // The path must start with kRooms, as the cut does not check it. The suffix goes before
    // decoding, so "a%2Fb/enhanced" gives the room "a/b".
    std::string_view rest = std::string_view(r.path).substr(kRooms.size());
    if (rest.ends_with(kEnhanced)) rest.remove_suffix(kEnhanced.size());
    return decoded(rest);
}

}  // namespace

FakeRooms::FakeRooms(FakeBackend& server) : server_(server), tables_(std::make_shared<Tables>()) {
    auto tables = tables_;
    server_.route("GET", "/api/v1/live/meetings", [tables](const FakeRequest&) {
        std::lock_guard lock(tables->mutex);
        return tables->list;
    });
    server_.route_prefix("PATCH", std::string(kRooms), [tables](const FakeRequest& r) {
        std::lock_guard lock(tables->mutex);
        return Tables::find(tables->changes, room_of(r), Reply::json(nlohmann::json::object()));
    });
    server_.route_prefix("DELETE", std::string(kRooms), [tables](const FakeRequest& r) {
        std::lock_guard lock(tables->mutex);
        return Tables::find(tables->deletes, room_of(r), Reply::empty(204));
    });
    // Matches any PUT below the prefix. room_of drops the suffix, so replies are keyed by the
    // plain room id.
    server_.route_prefix("PUT", std::string(kRooms), [tables](const FakeRequest& r) {
        std::lock_guard lock(tables->mutex);
        return Tables::find(tables->enhanced, room_of(r), Reply::json(nlohmann::json{{"enhancedAtMs", 1}}));
    });
    server_.route("DELETE", "/api/v1/meetings/sync", [tables](const FakeRequest& r) {
        std::lock_guard lock(tables->mutex);
        // A request without an id is looked up under the empty string, and so gets the 204 unless
        // a reply was scripted for that key.
        return Tables::find(tables->copies, r.param("id").value_or(""), Reply::empty(204));
    });
}

void FakeRooms::room_list(Reply reply) {
    std::lock_guard lock(tables_->mutex);
    tables_->list = std::move(reply);
}
// A second call for the same room replaces the earlier reply; replies are not queued.
void FakeRooms::room_change(const std::string& room, Reply reply) {
    std::lock_guard lock(tables_->mutex);
    tables_->changes[room] = std::move(reply);
}
void FakeRooms::room_delete(const std::string& room, Reply reply) {
    std::lock_guard lock(tables_->mutex);
    tables_->deletes[room] = std::move(reply);
}
void FakeRooms::enhanced(const std::string& room, Reply reply) {
    std::lock_guard lock(tables_->mutex);
    tables_->enhanced[room] = std::move(reply);
}
void FakeRooms::copy_delete(const std::string& meeting_id, Reply reply) {
    std::lock_guard lock(tables_->mutex);
    tables_->copies[meeting_id] = std::move(reply);
}

std::vector<std::string> FakeRooms::deleted_rooms() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
        if (r.method == "DELETE" && r.path.starts_with(kRooms)) out.push_back(room_of(r));
    }
    return out;
}

std::vector<std::string> FakeRooms::deleted_copies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests_to("/api/v1/meetings/sync", "DELETE"))
        out.push_back(r.param("id").value_or(""));
    return out;
}

std::vector<nlohmann::json> FakeRooms::enhanced_bodies(const std::string& room) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests()) {
        // The suffix test is needed because room_of gives the same id with and without it.
        if (r.method == "PUT" && r.path.starts_with(kRooms) && r.path.ends_with(kEnhanced) && room_of(r) == room) {
            out.push_back(r.json());
        }
    }
    return out;
}

// Sets just the fault; the result is passed to one of the setters above like any other reply.
Reply FakeRooms::dropped() {
    Reply r;
    r.fault = Reply::Fault::drop_before_answer;
    return r;
}

}  // namespace zub::test
