/*
 * Plays the boards and meeting file routes, plus the store behind them, on a FakeBackend. One
 * handler receives the boards and meetings prefixes: paths shaped like a file route go to the file
 * logic, the rest get the scripted reply or an echo. The file logic hands out store addresses, and
 * a second handler keeps or serves the bytes there. Both sides meet in a map keyed by owner, id
 * and file id in their encoded form, so an upload to the address given is found by a later file
 * request.
 */
#include "support/fake_boards.hpp"

#include <cctype>
#include <mutex>
#include <string_view>

namespace zub::test {

// `mutex` guards these fields once the routes are installed. `file_scripts` is keyed by HTTP
// method, and a `refuse_store` of 0 means the store is serving.
struct FakeBoards::State {
    mutable std::mutex mutex;
    std::string base_url;
    std::optional<Reply> script;
    std::map<std::string, Reply> file_scripts;
    int refuse_store = 0;
    std::optional<std::string> serve_type;
    std::map<std::string, StoredObject> objects;
};

namespace {

using nlohmann::json;

constexpr std::string_view kBoards = "/api/v1/boards";
constexpr std::string_view kMeetings = "/api/v1/live/meetings/";
constexpr std::string_view kStore = "/store/";

// A file route: the owner ("boards" or "meetings"), the owner's id and the file id (empty for
// the upload route), each as sent.
struct FileRoute {
    std::string owner;
    std::string id;
    std::string file_id;
};

// Empty parts are kept, so "b1/files/" gives "b1", "files" and "". On the last part `slash` is
// npos, and substr cuts the oversized length down to the end of the text. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        parts.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// "/api/v1/boards/b1/files" gives owner "boards", id "b1" and an empty file id; a further "/f1"
// fills the file id. Other shapes, such as "/api/v1/boards/b1", give nothing and so count as
// ordinary boards requests. An encoded slash (%2F) inside an id doesn't split it.
std::optional<FileRoute> file_route(std::string_view path) {
    std::string owner;
    std::string_view rest;
    if (path.starts_with(std::string(kBoards) + "/")) {
        owner = "boards";
        rest = path.substr(kBoards.size() + 1);
    } else if (path.starts_with(kMeetings)) {
        owner = "meetings";
        rest = path.substr(kMeetings.size());
    } else {
        return std::nullopt;
    }
    auto parts = split(rest);
    if (parts.size() == 2 && parts[1] == "files") return FileRoute{owner, std::string(parts[0]), ""};
    if (parts.size() == 3 && parts[1] == "files") {
        return FileRoute{owner, std::string(parts[0]), std::string(parts[2])};
    }
    return std::nullopt;
}

std::string key_of(const FileRoute& route, std::string_view file_id) {
    return route.owner + "/" + route.id + "/" + std::string(file_id);
}

// The "path" field carries the target, query included. An empty body and one that isn't JSON both
// come back as null.
Reply echo(const FakeRequest& r) {
    json body = r.body.empty() ? json(nullptr) : r.json();
    return Reply::json(json{{"method", r.method}, {"path", r.target}, {"body", body}});
}

Reply missing() {
    return Reply::json(json{{"error", "arquivo_ausente"}}, 404);
}

}  // namespace

FakeBoards::FakeBoards(FakeBackend& server) : server_(server), state_(std::make_shared<State>()) {
    state_->base_url = server.base_url();
    auto state = state_;
    auto files = [state](const FakeRequest& r, const FileRoute& route) -> Reply {
        std::lock_guard lock(state->mutex);
        // Checked before the route's shape, so one script covers a method on boards and meetings
        // alike. A scripted DELETE removes nothing.
        if (auto it = state->file_scripts.find(r.method); it != state->file_scripts.end()) return it->second;
        if (r.method == "POST" && route.file_id.empty()) {
            auto request = r.json();
            // The type is tested first because get<std::string>() throws on any other JSON type.
            // Nothing is stored here; the object appears only with the PUT to the address
            // returned.
            std::string file_id = request.is_object() && request.contains("fileId") && request["fileId"].is_string()
                                      ? request["fileId"].get<std::string>()
                                      : "sem-id";
            // The store's key keeps the file id encoded, as a client would put it in a path.
            std::string encoded;
            // "a/b" becomes "a%2Fb": the slash is 0x2F, whose high half picks '2' and low half
            // 'F'. The unsigned type matters, as bytes above 127 would otherwise be negative for
            // isalnum and for the kHex index. Digits are upper case, and keys are compared as
            // text, so a request with "%2f" would not match.
            for (unsigned char c : file_id) {
                if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                    encoded += static_cast<char>(c);
                } else {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    encoded += '%';
                    encoded += kHex[c >> 4];
                    encoded += kHex[c & 15];
                }
            }
            return Reply::json(json{{"uploadUrl", state->base_url + std::string(kStore) + key_of(route, encoded)}});
        }
        if (route.file_id.empty()) return Reply::empty(405);
        auto key = key_of(route, route.file_id);
        auto it = state->objects.find(key);
        if (r.method == "GET") {
            if (it == state->objects.end()) return missing();
            return Reply::json(json{{"url", state->base_url + std::string(kStore) + key}});
        }
        if (r.method == "DELETE") {
            if (it == state->objects.end()) return missing();
            state->objects.erase(it);
            return Reply::empty(204);
        }
        return Reply::empty(405);
    };
    auto boards = [state, files](const FakeRequest& r) -> Reply {
        // Must come before the lock: `files` locks the same mutex, which isn't recursive.
        if (auto route = file_route(r.path)) return files(r, *route);
        std::lock_guard lock(state->mutex);
        if (state->script) return *state->script;
        return echo(r);
    };
    auto store = [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        if (state->refuse_store != 0) return Reply::empty(state->refuse_store);
        // Not decoded, so the key matches the one `key_of` built for the address.
        auto key = r.path.substr(kStore.size());
        if (r.method == "PUT") {
            state->objects[key] = StoredObject{r.header("content-type").value_or(""), r.body};
            return Reply::empty(200);
        }
        auto it = state->objects.find(key);
        if (it == state->objects.end()) return Reply::empty(404);
        Reply reply;
        reply.body = it->second.bytes;
        // An override of "" also wins over the stored type, and the check below then leaves the
        // header out.
        std::string type = state->serve_type.value_or(it->second.content_type);
        if (!type.empty()) reply.headers.emplace_back("Content-Type", type);
        return reply;
    };
    // Routes are kept per method, so each one is registered separately. The boards prefix has no
    // trailing slash, which lets it match the bare collection path too.
    for (const char* method : {"GET", "POST", "PATCH", "DELETE", "PUT"}) {
        server.route_prefix(method, std::string(kBoards), boards);
        server.route_prefix(method, std::string(kMeetings), boards);
    }
    server.route_prefix("PUT", std::string(kStore), store);
    server.route_prefix("GET", std::string(kStore), store);
}

void FakeBoards::script(std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(reply);
}

void FakeBoards::script_files(const std::string& method, std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    if (reply) {
        state_->file_scripts[method] = std::move(*reply);
    } else {
        state_->file_scripts.erase(method);
    }
}

void FakeBoards::refuse_store(int status) {
    std::lock_guard lock(state_->mutex);
    state_->refuse_store = status;
}

// Changes only what downloads report; the stored type stays, so passing none brings it back.
void FakeBoards::serve_type(std::optional<std::string> content_type) {
    std::lock_guard lock(state_->mutex);
    state_->serve_type = std::move(content_type);
}

void FakeBoards::put(const std::string& key, StoredObject object) {
    std::lock_guard lock(state_->mutex);
    state_->objects[key] = std::move(object);
}

std::optional<StoredObject> FakeBoards::object(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.find(key);
    if (it == state_->objects.end()) return std::nullopt;
    return it->second;
}

// Keys come in the map's sorted order, not in upload order.
std::vector<std::string> FakeBoards::file_keys() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> keys;
    for (const auto& [k, v] : state_->objects) keys.push_back(k);
    return keys;
}

}  // namespace zub::test
