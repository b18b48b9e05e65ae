/*
 * Plays a backup service on a FakeBackend, with route handlers and public methods working on one
 * shared State. A backup moves through three requests: a create hands out an id and an upload
 * address, a PUT to the store keeps the bytes, and a confirm adds the id to the list. Reading one
 * back goes from a link request to a GET on the store. Handlers look for a scripted reply first,
 * and such a reply leaves the state untouched.
 */
#include "support/fake_backups.hpp"

#include <openssl/rand.h>

#include <mutex>

#include <boost/url/decode_view.hpp>

#include "lib/base64.hpp"

namespace zub::test {

using nlohmann::json;

// `mutex` guards every field except `base`, which is written once in the constructor before the
// routes are installed and only read afterwards. The helpers below take no lock: their callers
// already hold `mutex`, and a std::mutex must not be locked twice by one thread.
struct FakeBackups::State {
    mutable std::mutex mutex;
    std::string base;
    std::vector<std::uint8_t> key;
    std::uint8_t version = 1;
    std::map<std::string, Reply> scripted;
    std::map<std::string, std::string> blobs;
    std::vector<std::string> created;
    std::vector<std::string> confirmed;
    int next = 1;

    std::optional<Reply> script_of(const std::string& route) {
        auto it = scripted.find(route);
        if (it == scripted.end()) return std::nullopt;
        return it->second;
    }
    json list() const {
        json backups = json::array();
        for (const auto& id : confirmed) {
            // The size is looked up on each call, so a later upload to the same id changes it. An
            // id without a blob counts as 0 bytes.
            auto it = blobs.find(id);
            const std::size_t size = it == blobs.end() ? 0 : it->second.size();
            backups.push_back(json{{"id", id}, {"createdAt", "2026-12-16T10:00:00Z"}, {"sizeBytes", size}});
        }
        return json{{"backups", backups}};
    }
};

namespace {

constexpr std::string_view kCollection = "/api/v1/backups";
constexpr std::string_view kOne = "/api/v1/backups/";
constexpr std::string_view kStore = "/store/";

// The path must begin with `prefix`. Percent escapes are decoded: "/store/a%2Fb" loses the 7
// characters of "/store/" and gives the id "a/b". An invalid escape makes decode_view throw.
std::string decoded_tail(const FakeRequest& r, std::string_view prefix) {
    boost::urls::decode_view view(std::string_view(r.path).substr(prefix.size()));
    return std::string(view.begin(), view.end());
}

std::vector<std::uint8_t> random_key() {
    std::vector<std::uint8_t> key(32);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    return key;
}

Reply not_found() {
    return Reply::json(json{{"error", "backup_nao_encontrado"}}, 404);
}

}  // namespace

FakeBackups::FakeBackups(FakeBackend& server) : server_(server), state_(std::make_shared<State>()) {
    // Handlers capture this copy of the pointer rather than `this`, so the state lives on while
    // the server still holds them.
    auto state = state_;
    state->base = server.base_url();
    state->key = random_key();
    server_.route("GET", std::string(kCollection), [state](const FakeRequest&) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("list")) return *scripted;
        return Reply::json(state->list());
    });
    server_.route("POST", std::string(kCollection), [state](const FakeRequest&) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("create")) return *scripted;
        // The first id is "bk1". No blob exists yet, so confirm and link answer 404 for it until
        // the upload.
        const std::string id = "bk" + std::to_string(state->next++);
        state->created.push_back(id);
        return Reply::json(json{{"id", id}, {"uploadUrl", state->base + std::string(kStore) + id}});
    });
    // An exact route wins over the GET prefix below; without it "key" would be looked up as a
    // backup id.
    server_.route("GET", std::string(kOne) + "key", [state](const FakeRequest&) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("key")) return *scripted;
        return Reply::json(json{{"key", base64::encode(state->key)}, {"version", state->version}});
    });
    server_.route_prefix("POST", std::string(kOne), [state](const FakeRequest& r) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("confirm")) return *scripted;
        const auto id = decoded_tail(r, kOne);
        if (!state->blobs.contains(id)) return not_found();
        state->confirmed.push_back(id);
        return Reply::json(state->list());
    });
    server_.route_prefix("GET", std::string(kOne), [state](const FakeRequest& r) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("link")) return *scripted;
        const auto id = decoded_tail(r, kOne);
        if (!state->blobs.contains(id)) return not_found();
        return Reply::json(json{{"url", state->base + std::string(kStore) + id}});
    });
    server_.route_prefix("PUT", std::string(kStore), [state](const FakeRequest& r) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("upload")) return *scripted;
        // The id need not come from a create, and a second upload replaces the first blob.
        state->blobs[decoded_tail(r, kStore)] = r.body;
        return Reply::empty(200);
    });
    server_.route_prefix("GET", std::string(kStore), [state](const FakeRequest& r) {
        std::lock_guard lock(state->mutex);
        if (auto scripted = state->script_of("blob")) return *scripted;
        auto it = state->blobs.find(decoded_tail(r, kStore));
        if (it == state->blobs.end()) return Reply::empty(404);
        return Reply::text(it->second, 200, "application/octet-stream");
    });
}

std::vector<std::uint8_t> FakeBackups::key() const {
    std::lock_guard lock(state_->mutex);
    return state_->key;
}

std::uint8_t FakeBackups::key_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
}

// Bytes and version change under one lock, so the key route can't pair the new key with the old
// version.
void FakeBackups::rotate_key() {
    std::lock_guard lock(state_->mutex);
    state_->key = random_key();
    ++state_->version;
}

void FakeBackups::script(const std::string& route, std::optional<Reply> reply) {
    std::lock_guard lock(state_->mutex);
    if (reply)
        state_->scripted[route] = std::move(*reply);
    else
        state_->scripted.erase(route);
}

std::optional<std::string> FakeBackups::blob(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->blobs.find(id);
    if (it == state_->blobs.end()) return std::nullopt;
    return it->second;
}

// Bypasses the create step, so `created()` doesn't report this id.
void FakeBackups::put_blob(const std::string& id, std::string blob) {
    std::lock_guard lock(state_->mutex);
    state_->blobs[id] = std::move(blob);
    state_->confirmed.push_back(id);
}

std::vector<std::string> FakeBackups::created() const {
    std::lock_guard lock(state_->mutex);
    return state_->created;
}

std::string FakeBackups::store_prefix() const {
    return state_->base + std::string(kStore);
}

}  // namespace zub::test
