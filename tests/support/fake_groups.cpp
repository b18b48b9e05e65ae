/*
 * Answers group and meeting requests from one in-memory State that the route handlers and the
 * test's setters share. Each handler locks the state, gives a scripted reply if there is one, and
 * only then splits the path and reads or changes the stored groups, members, lists or copies. A
 * scripted reply therefore leaves the stored data untouched. Setters and getters take the same
 * lock, so a test can change or inspect the data while the server runs.
 */
#include "support/fake_groups.hpp"

#include <deque>
#include <mutex>

#include <boost/url/decode_view.hpp>

namespace zub::test {

using nlohmann::json;

struct FakeGroups::State {
    std::mutex mutex;
    std::map<std::string, json> groups;  // project ("" for the general groups) -> array
    // Keyed by group id alone, without the project.
    std::map<std::string, std::vector<std::string>> members;
    // Keyed by the path after /api/v1 with its id decoded, such as "/groups/a b/meetings".
    std::map<std::string, json> lists;
    std::map<std::string, json> copies;
    // Keyed by method, a space and the full path as sent, such as "GET /api/v1/groups"; an empty
    // queue counts as no script.
    std::map<std::string, std::deque<Reply>> scripted;
    int next_id = 1;

    // Gives a copy of the front reply and drops it only while another follows, so a queue of A, B
    // answers A, B, B and so on. The caller holds the mutex.
    std::optional<Reply> script_of(const FakeRequest& r) {
        auto it = scripted.find(r.method + " " + r.path);
        if (it == scripted.end() || it->second.empty()) return std::nullopt;
        Reply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return reply;
    }
    // The group with this id in any project.
    json* find(const std::string& id) {
        // The pointer leads into the stored array, so it holds only while the mutex is held and
        // that array is not changed. The object test comes first because `value` throws on other
        // JSON types, and set_groups accepts entries of any shape. An entry without an id yields
        // null, which equals no string.
        for (auto& [project, list] : groups)
            for (auto& g : list)
                if (g.is_object() && g.value("id", json()) == id) return &g;
        return nullptr;
    }
    bool remove(const std::string& id) {
        for (auto& [project, list] : groups) {
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->is_object() && it->value("id", json()) == id) {
                    list.erase(it);
                    return true;
                }
            }
        }
        return false;
    }
};

namespace {

constexpr std::string_view kApi = "/api/v1";

std::string decoded(std::string_view segment) {
    boost::urls::decode_view view(segment);
    return std::string(view.begin(), view.end());
}
// The path after /api/v1 split into decoded segments.
std::vector<std::string> segments(const FakeRequest& r) {
    // Splitting comes before decoding, so an escaped slash stays inside its segment:
    // "/groups/a%2Fb/members" gives "groups", "a/b", "members". A trailing slash adds an empty
    // segment: "/groups/" gives "groups" and "". The path must begin with the prefix, as it does
    // for the routes installed here.
    std::vector<std::string> out;
    std::string_view rest = std::string_view(r.path).substr(kApi.size());
    while (!rest.empty()) {
        rest.remove_prefix(1);
        auto slash = rest.find('/');
        out.push_back(decoded(rest.substr(0, slash)));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return out;
}
Reply unknown_group() {
    return Reply::json(json{{"error", "grupo_nao_encontrado"}}, 404);
}

}  // namespace

FakeGroups::FakeGroups(FakeBackend& server) : server_(server), state_(std::make_shared<State>()) {
    // The handlers hold their own reference to the state, so it lives as long as they do, even
    // after the FakeGroups object is gone.
    auto s = state_;
    // GET and POST of a group list, of the general groups or of a project.
    auto list_route = [s](const std::optional<std::string>& project, const FakeRequest& r) {
        const std::string key = project.value_or("");
        if (r.method == "GET") {
            // The count test keeps a read from creating an entry for an unknown project.
            return Reply::json(json{{"groups", s->groups.count(key) ? s->groups[key] : json::array()}});
        }
        json group = r.json();
        if (!group.is_object()) return Reply::json(json{{"error", "corpo_invalido"}}, 400);
        // Generated ids skip those in use in any project: if "g1" is taken, the loop tries "g2".
        // An id given in the body is kept and not compared with the stored ones.
        while (!group.contains("id")) {
            std::string id = "g" + std::to_string(s->next_id++);
            if (s->find(id) == nullptr) group["id"] = id;
        }
        if (!s->groups.count(key)) s->groups[key] = json::array();
        s->groups[key].push_back(group);
        return Reply::json(group, 201);
    };
    for (const char* method : {"GET", "POST"}) {
        server_.route(method, "/api/v1/groups", [s, list_route](const FakeRequest& r) {
            std::lock_guard lock(s->mutex);
            if (auto scripted = s->script_of(r)) return *scripted;
            return list_route(std::nullopt, r);
        });
        server_.route_prefix(method, "/api/v1/projects/", [s, list_route](const FakeRequest& r) {
            std::lock_guard lock(s->mutex);
            // Must come before the path is interpreted, so that a script also works for paths this
            // handler would answer with 404.
            if (auto scripted = s->script_of(r)) return *scripted;
            auto parts = segments(r);
            if (parts.size() == 3 && parts[2] == "groups") return list_route(parts[1], r);
            if (r.method == "GET" && parts.size() == 3 && parts[2] == "meetings") {
                // The key is rebuilt from the decoded segment, so `meetings` takes the plain id,
                // whereas a script for the same route takes the escaped path.
                auto it = s->lists.find("/projects/" + parts[1] + "/meetings");
                return Reply::json(it == s->lists.end() ? json{{"meetings", json::array()}} : it->second);
            }
            return Reply::empty(404);
        });
    }
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) {
        server_.route_prefix(method, "/api/v1/groups/", [s](const FakeRequest& r) {
            std::lock_guard lock(s->mutex);
            if (auto scripted = s->script_of(r)) return *scripted;
            auto parts = segments(r);
            if (parts.size() < 2) return Reply::empty(404);
            const std::string& id = parts[1];
            // Handled before the group lookup, so a meeting list can be served for a group that
            // was never stored.
            if (parts.size() == 3 && parts[2] == "meetings" && r.method == "GET") {
                auto it = s->lists.find("/groups/" + id + "/meetings");
                return Reply::json(it == s->lists.end() ? json{{"meetings", json::array()}} : it->second);
            }
            json* group = s->find(id);
            if (group == nullptr) return unknown_group();
            if (parts.size() == 2 && r.method == "PATCH") {
                json changes = r.json();
                // A shallow merge: keys in the body replace the stored ones whole, and a null is
                // stored as null instead of removing its key. A body that is not an object changes
                // nothing.
                if (changes.is_object()) group->update(changes);
                return Reply::json(*group);
            }
            if (parts.size() == 2 && r.method == "DELETE") {
                // `group` points at the erased element from here on, so the answer is built from
                // the id.
                s->remove(id);
                return Reply::json(json{{"deleted", id}});
            }
            if (parts.size() == 3 && parts[2] == "members") {
                auto& list = s->members[id];
                if (r.method == "POST") {
                    // Addresses are appended without a check for duplicates, while the removal
                    // below erases every equal entry. A missing "emails" adds nothing.
                    for (const auto& e : r.json().value("emails", json::array())) list.push_back(e.get<std::string>());
                } else if (r.method == "DELETE") {
                    auto email = r.param("email").value_or("");
                    std::erase(list, email);
                }
                return Reply::json(json{{"members", list}});
            }
            return Reply::empty(404);
        });
    }
    server_.route("GET", "/api/v1/meetings/unfiled", [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        if (auto scripted = s->script_of(r)) return *scripted;
        auto it = s->lists.find("/meetings/unfiled");
        return Reply::json(it == s->lists.end() ? json{{"meetings", json::array()}} : it->second);
    });
    server_.route_prefix("GET", "/api/v1/meetings/", [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        if (auto scripted = s->script_of(r)) return *scripted;
        auto parts = segments(r);
        if (parts.size() != 2) return Reply::empty(404);
        auto it = s->copies.find(parts[1]);
        if (it == s->copies.end()) return Reply::json(json{{"error", "reuniao_nao_encontrada"}}, 404);
        return Reply::json(it->second);
    });
    // The move is only echoed: no stored list, copy or group changes, so a test sets the lists it
    // expects afterwards. A body without "groupId" is answered with null.
    server_.route_prefix("PATCH", "/api/v1/meetings/", [s](const FakeRequest& r) {
        std::lock_guard lock(s->mutex);
        if (auto scripted = s->script_of(r)) return *scripted;
        auto parts = segments(r);
        return Reply::json(
            json{{"id", parts.size() > 1 ? parts[1] : ""}, {"groupId", r.json().value("groupId", json())}});
    });
}

void FakeGroups::set_groups(const std::optional<std::string>& project, json groups) {
    std::lock_guard lock(state_->mutex);
    state_->groups[project.value_or("")] = std::move(groups);
}

json FakeGroups::groups(const std::optional<std::string>& project) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->groups.find(project.value_or(""));
    // Returned as a copy made under the lock, so later requests do not alter what the test holds.
    return it == state_->groups.end() ? json::array() : it->second;
}

std::vector<std::string> FakeGroups::members(const std::string& group) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->members.find(group);
    return it == state_->members.end() ? std::vector<std::string>{} : it->second;
}

void FakeGroups::meetings(const std::string& path, json answer) {
    std::lock_guard lock(state_->mutex);
    state_->lists[path] = std::move(answer);
}

void FakeGroups::meeting(const std::string& id, json answer) {
    std::lock_guard lock(state_->mutex);
    state_->copies[id] = std::move(answer);
}

void FakeGroups::script(const std::string& method, const std::string& path, std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->scripted[method + " " + path];
    // Clearing first makes the new reply take effect at once, even in the middle of a sequence.
    // Without a reply the queue stays empty and the fake's own answers return.
    queue.clear();
    if (reply) queue.push_back(std::move(*reply));
}

void FakeGroups::script_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->scripted[method + " " + path];
    // Replaces what was queued; an empty vector brings back the fake's own answers.
    queue.assign(replies.begin(), replies.end());
}

}  // namespace zub::test
