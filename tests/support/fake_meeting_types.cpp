/*
 * Keeps the types in one JSON array that the four routes read and change under a mutex. Each
 * handler holds the shared tree through its own shared_ptr and asks for a scripted answer before
 * it touches the array. A script stays in force until it is cleared, so it answers every request
 * of its method, not just the next one.
 */
#include "support/fake_meeting_types.hpp"

#include <map>
#include <mutex>

#include <boost/url/decode_view.hpp>

namespace zub::test {

using nlohmann::json;

struct FakeMeetingTypes::Tree {
    std::mutex mutex;
    json types = json::array();
    std::map<std::string, Reply> scripted;
    std::vector<std::string> changed;
    int next_id = 1;

    // Returns a copy and leaves the entry in place. The caller must hold the mutex.
    std::optional<Reply> script_of(const std::string& method) {
        auto it = scripted.find(method);
        if (it == scripted.end()) return std::nullopt;
        return it->second;
    }
    // Returns the first match, as a pointer into `types`: use it only under the lock and before
    // the array changes. A missing or non-string id matches nothing; the elements must be objects,
    // since `value` throws on other kinds.
    json* find(const std::string& id) {
        for (auto& type : types)
            if (type.value("id", json()).is_string() && type["id"] == id) return &type;
        return nullptr;
    }
};

namespace {

constexpr std::string_view kCollection = "/api/v1/meeting-types";
constexpr std::string_view kOne = "/api/v1/meeting-types/";

// Takes everything after the prefix and decodes it, so "a%2Fb" gives "a/b". Malformed escapes make
// decode_view throw. The view only refers to the path, hence the copy into a string.
std::string id_of(const FakeRequest& r) {
    boost::urls::decode_view view(std::string_view(r.path).substr(kOne.size()));
    return std::string(view.begin(), view.end());
}

Reply unknown_type() {
    return Reply::json(json{{"error", "tipo_nao_encontrado"}}, 404);
}

}  // namespace

FakeMeetingTypes::FakeMeetingTypes(FakeBackend& server) : server_(server), tree_(std::make_shared<Tree>()) {
    auto tree = tree_;
    server_.route("GET", std::string(kCollection), [tree](const FakeRequest&) {
        std::lock_guard lock(tree->mutex);
        if (auto scripted = tree->script_of("GET")) return *scripted;
        return Reply::json(tree->types);
    });
    server_.route("POST", std::string(kCollection), [tree](const FakeRequest& r) {
        std::lock_guard lock(tree->mutex);
        if (auto scripted = tree->script_of("POST")) return *scripted;
        json type = r.json();
        if (!type.is_object()) return Reply::json(json{{"error", "corpo_invalido"}}, 400);
        // The counter moves only when an id is generated: two bodies without ids become "t1" and
        // "t2", whatever ids were given in between.
        if (!type.contains("id")) type["id"] = "t" + std::to_string(tree->next_id++);
        tree->types.push_back(type);
        return Reply::json(type, 201);
    });
    server_.route_prefix("PATCH", std::string(kOne), [tree](const FakeRequest& r) {
        std::lock_guard lock(tree->mutex);
        const auto id = id_of(r);
        // Noted before the script and the lookup, so refused and unknown ids are listed as well.
        tree->changed.push_back(id);
        if (auto scripted = tree->script_of("PATCH")) return *scripted;
        json* type = tree->find(id);
        if (type == nullptr) return unknown_type();
        json changes = r.json();
        // The merge is shallow: a nested object is replaced whole, and a null is stored as null
        // rather than removing the key. A body that is not an object changes nothing and still
        // gets 200.
        if (changes.is_object()) type->update(changes);
        return Reply::json(*type);
    });
    server_.route_prefix("DELETE", std::string(kOne), [tree](const FakeRequest& r) {
        std::lock_guard lock(tree->mutex);
        const auto id = id_of(r);
        tree->changed.push_back(id);
        if (auto scripted = tree->script_of("DELETE")) return *scripted;
        json* type = tree->find(id);
        if (type == nullptr) return unknown_type();
        // Builds the array again without the element found, compared by address: deleting "t2"
        // from t1, t2, t3 leaves t1, t3. The assignment below ends the life of what `type` points
        // to, so it must come last.
        json kept = json::array();
        for (auto& t : tree->types)
            if (&t != type) kept.push_back(t);
        tree->types = std::move(kept);
        return Reply::empty(204);
    });
}

void FakeMeetingTypes::set_types(json types) {
    std::lock_guard lock(tree_->mutex);
    // The id counter is not reset, so generated ids go on from where they were.
    tree_->types = std::move(types);
}

json FakeMeetingTypes::types() const {
    std::lock_guard lock(tree_->mutex);
    return tree_->types;
}

void FakeMeetingTypes::script(const std::string& method, std::optional<Reply> reply) {
    std::lock_guard lock(tree_->mutex);
    if (reply) {
        tree_->scripted[method] = std::move(*reply);
    } else {
        tree_->scripted.erase(method);
    }
}

std::vector<std::string> FakeMeetingTypes::changed_ids() const {
    std::lock_guard lock(tree_->mutex);
    return tree_->changed;
}

}  // namespace zub::test
