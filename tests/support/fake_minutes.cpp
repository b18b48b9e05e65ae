/*
 * Keeps templates and minutes in one map by id, told apart by a flag, and serves their listing,
 * editing and download from it. A re-upload must name the hash of the content it started from; a
 * different current hash is answered with 409, which is how edit conflicts are played out.
 * Listings of a meeting's minutes, generations and copilot answers come from replies a test sets,
 * and these are repeated until replaced. The handlers share the state with the public methods
 * through a shared_ptr and take its mutex for the whole request.
 */
#include "support/fake_minutes.hpp"

#include <map>
#include <mutex>

#include <boost/url/decode_view.hpp>

#include "lib/sha256.hpp"

namespace zub::test {

using nlohmann::json;

struct FakeMinutes::State {
    struct Document {
        std::string type_id;
        std::string name;
        std::optional<std::string> description;
        std::string bytes;
        // Must be set again whenever `bytes` changes, since re-uploads are compared with it.
        std::string hash;
        std::int64_t version = 1;
        std::optional<std::string> foreign;  // who else holds the lease
        // Template routes answer 404 for documents with this flag, and the minutes route for those
        // without it.
        bool minutes = false;
    };
    mutable std::mutex mutex;
    std::string base_url;
    std::map<std::string, Document> documents;
    std::map<std::string, Reply> lists;
    std::map<std::string, Reply> generations;
    std::optional<Reply> copilot;
    // Counted per meeting, not over all of them.
    int copilot_cap = 1000;
    std::map<std::string, int> copilot_spend;
    // Shared by template and minutes re-uploads, in arrival order.
    std::vector<std::string> bases;
    bool forbidden = false;
    int next_id = 1;

    // Builds the JSON of a template as the routes and `template_json` give it; the caller holds
    // the mutex. "description" is left out when there is none, whereas "editando" is always
    // present and null when nobody else holds the lease.
    json record(const std::string& id, const Document& d) const {
        json out = json::object();
        out["id"] = id;
        out["meetingTypeId"] = d.type_id;
        out["name"] = d.name;
        if (d.description) out["description"] = *d.description;
        out["contentHash"] = d.hash;
        out["sizeBytes"] = d.bytes.size();
        out["version"] = d.version;
        out["pronto"] = true;
        out["editando"] = d.foreign ? json{{"email", "outra@orvane.com.br"}, {"name", *d.foreign}} : json(nullptr);
        out["createdBy"] = "ana@orvane.com.br";
        out["createdAt"] = "2026-01-01T00:00:00Z";
        out["updatedAt"] = "2026-01-02T00:00:00Z";
        out["interno"] = {{"ignorado", true}};
        return out;
    }
};

namespace {

constexpr std::string_view kTypes = "/api/v1/meeting-types/";
constexpr std::string_view kTemplates = "/api/v1/ata-templates/";
constexpr std::string_view kMinutes = "/api/v1/atas/";
constexpr std::string_view kMeetings = "/api/v1/meetings/";
constexpr std::string_view kObjects = "/objects/";

std::string decoded(std::string_view segment) {
    boost::urls::decode_view view(segment);
    return std::string(view.begin(), view.end());
}

Reply refusal(int status, const std::string& code, const std::string& message = {}) {
    json body{{"error", code}};
    if (!message.empty()) body["message"] = message;
    return Reply::json(body, status);
}

// "{id}" or "{id}/lock" after `prefix`.
std::pair<std::string, std::string> id_and_rest(const FakeRequest& r, std::string_view prefix) {
    // Splits at the first slash before decoding, so an encoded slash stays inside the id. The rest
    // keeps its slash and is not decoded: "m1/lock" gives "m1" and "/lock", plain "m1" gives "m1"
    // and an empty rest.
    std::string_view rest = std::string_view(r.path).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {decoded(rest), ""};
    return {decoded(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// Takes the first part of that name. No value means the part is missing, which callers treat
// differently from an empty one.
std::optional<std::string> part(const FakeRequest& r, const std::string& name) {
    for (const auto& p : r.multipart_parts())
        if (p.name == name) return p.data;
    return std::nullopt;
}

}  // namespace

FakeMinutes::FakeMinutes(FakeBackend& server) : server_(server), state_(std::make_shared<State>()) {
    auto state = state_;
    // Read once here, so the server must already know its address when this object is built.
    state->base_url = server.base_url();

    auto type_templates = [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        auto [type_id, rest] = id_and_rest(r, kTypes);
        if (rest != "/ata-templates") return Reply::json(json{{"error", "rota"}}, 404);
        if (r.method == "GET") {
            // The list follows the map's order, which is by id as text: "novo10" comes before
            // "novo2".
            json list = json::array();
            for (const auto& [id, d] : state->documents)
                if (!d.minutes && d.type_id == type_id) list.push_back(state->record(id, d));
            return Reply::json(json{{"templates", list}});
        }
        auto name = part(r, "name");
        auto file = part(r, "file");
        // Only the description is optional. A refused form uses up no id, because the counter
        // moves further down.
        if (!name || !file) return refusal(400, "formulario_invalido");
        State::Document d;
        d.type_id = type_id;
        d.name = *name;
        d.description = part(r, "description");
        d.bytes = *file;
        d.hash = sha256_hex(*file);
        const std::string id = "novo" + std::to_string(state->next_id++);
        state->documents[id] = d;
        return Reply::json(json{{"template", state->record(id, d)}}, 201);
    };
    server_.route_prefix("GET", std::string(kTypes), type_templates);
    server_.route_prefix("POST", std::string(kTypes), type_templates);

    auto one_template = [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        auto [id, rest] = id_and_rest(r, kTemplates);
        auto it = state->documents.find(id);
        // The id is checked before the rest of the path, so an unknown id gets this error even for
        // "/lock".
        if (it == state->documents.end() || it->second.minutes) return refusal(404, "modelo_nao_encontrado");
        auto& d = it->second;
        if (rest == "/lock") {
            // Releasing succeeds whoever holds the lease and does not clear `foreign`; only
            // `set_foreign_lease` or replacing the document does that.
            if (r.method == "DELETE") return Reply::json(json{{"ok", true}});
            if (d.foreign) return refusal(409, "outro_editando", *d.foreign);
            // Nothing is stored for the caller's own lease, so taking it again also succeeds.
            return Reply::json(json{{"ok", true}});
        }
        if (!rest.empty()) return refusal(404, "rota");
        if (r.method == "GET") {
            // The content is not in this answer: the client fetches it with a second request to
            // the objects route.
            return Reply::json(json{{"template", state->record(id, d)}, {"url", state->base_url + "/objects/" + id}});
        }
        if (r.method == "PATCH") {
            json changes = r.json();
            // Only the keys present are changed, and their values must be strings or `get` throws.
            // Hash and version stay, so a rename does not make a pending re-upload stale.
            if (changes.contains("name")) d.name = changes["name"].get<std::string>();
            if (changes.contains("description")) d.description = changes["description"].get<std::string>();
            return Reply::json(json{{"template", state->record(id, d)}});
        }
        if (r.method == "DELETE") {
            state->documents.erase(it);
            return Reply::json(json{{"ok", true}});
        }
        // PUT: the re-upload.
        auto base = part(r, "baseHash");
        auto file = part(r, "file");
        if (!base || !file) return refusal(400, "formulario_invalido");
        // Recorded before the conflict checks, so `reupload_bases` also shows refused attempts;
        // incomplete forms are not recorded.
        state->bases.push_back(*base);
        // The lease is checked before the hash: when both conflict, the client sees
        // "outro_editando".
        if (d.foreign) return refusal(409, "outro_editando", *d.foreign);
        // Starting from content A at version 1, an upload of B with A's hash is accepted and gives
        // version 2. Sending the same request again is refused, because the current hash is now
        // B's.
        if (*base != d.hash) return refusal(409, "versao_mudou", "o modelo mudou");
        d.bytes = *file;
        d.hash = sha256_hex(*file);
        ++d.version;
        // The record is built after the update, so it carries the new hash and version.
        return Reply::json(json{{"contentHash", d.hash}, {"template", state->record(id, d)}});
    };
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        server_.route_prefix(method, std::string(kTemplates), one_template);

    server_.route_prefix("PUT", std::string(kMinutes), [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        auto [id, rest] = id_and_rest(r, kMinutes);
        auto it = state->documents.find(id);
        if (it == state->documents.end() || !it->second.minutes) return refusal(404, "ata_nao_encontrada");
        auto base = part(r, "baseHash");
        auto file = part(r, "file");
        if (!base || !file) return refusal(400, "formulario_invalido");
        state->bases.push_back(*base);
        // Same comparison as for templates, but leases play no part here and the version does not
        // move.
        if (*base != it->second.hash) return refusal(409, "versao_mudou");
        it->second.bytes = *file;
        it->second.hash = sha256_hex(*file);
        return Reply::json(json{{"contentHash", it->second.hash}});
    });

    auto meeting_minutes = [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        auto [id, rest] = id_and_rest(r, kMeetings);
        // One handler serves both methods: GET reads the scripted lists, POST the scripted
        // generations. A meeting without a script for that method gets 404.
        auto& table = r.method == "GET" ? state->lists : state->generations;
        auto it = table.find(id);
        if (rest != "/ata" || it == table.end()) return refusal(404, "reuniao_nao_encontrada");
        return it->second;
    };
    server_.route_prefix("GET", std::string(kMeetings), meeting_minutes);
    server_.route_prefix("POST", std::string(kMeetings), meeting_minutes);

    server_.route("POST", "/api/v1/meetings/copilot", [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        const auto meeting = r.json().value("meetingId", std::string());
        // Counts first and compares afterwards: with a cap of 2, requests one and two pass and the
        // third gets 402. Refused requests stay in the count, so `copilot_requests` then tells 3.
        // A body without "meetingId" counts under the empty id.
        if (++state->copilot_spend[meeting] > state->copilot_cap) return refusal(402, "copilot_teto");
        if (!state->copilot) return Reply::sse({});
        return *state->copilot;
    });

    server_.route_prefix("GET", std::string(kObjects), [state](const FakeRequest& r) -> Reply {
        std::lock_guard lock(state->mutex);
        // Comes before the lookup, so while downloads are forbidden even unknown ids get 403.
        if (state->forbidden) return Reply::text("<html><body>Request has expired</body></html>", 403, "text/html");
        // Looks in the common map without checking the flag, so minutes can be downloaded as well
        // as templates.
        auto it = state->documents.find(decoded(std::string_view(r.path).substr(kObjects.size())));
        if (it == state->documents.end()) return Reply::text("NoSuchKey", 404);
        return Reply::text(it->second.bytes, 200, "application/octet-stream");
    });
}

void FakeMinutes::add_template(const std::string& id, const std::string& type_id, const std::string& name,
                               const std::string& bytes) {
    std::lock_guard lock(state_->mutex);
    // Starts from a fresh document: adding an id again replaces it, with version 1 and no lease.
    State::Document d;
    d.type_id = type_id;
    d.name = name;
    d.bytes = bytes;
    d.hash = sha256_hex(bytes);
    state_->documents[id] = d;
}

void FakeMinutes::add_minutes(const std::string& id, const std::string& bytes) {
    std::lock_guard lock(state_->mutex);
    State::Document d;
    d.bytes = bytes;
    d.hash = sha256_hex(bytes);
    // Without the flag this document would be treated as a template and its re-uploads answered
    // with 404.
    d.minutes = true;
    state_->documents[id] = d;
}

std::string FakeMinutes::bytes_of(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->documents.find(id);
    // An unknown id and an empty document both give an empty string; `hash_of` tells them apart.
    return it == state_->documents.end() ? std::string() : it->second.bytes;
}

std::string FakeMinutes::hash_of(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->documents.find(id);
    return it == state_->documents.end() ? std::string() : it->second.hash;
}

std::int64_t FakeMinutes::version_of(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->documents.find(id);
    // Versions start at 1, so 0 can only mean an unknown id.
    return it == state_->documents.end() ? 0 : it->second.version;
}

void FakeMinutes::set_foreign_lease(const std::string& id, std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    // Add the document first: indexing with an unknown id inserts an empty one. Passing no name
    // ends the lease.
    state_->documents[id].foreign = std::move(name);
}

// Acts as an upload by somebody else: a client still holding the old hash gets "versao_mudou" on
// its next re-upload. It leaves no entry in `reupload_bases`. The id must already exist.
void FakeMinutes::change_behind(const std::string& id, const std::string& bytes) {
    std::lock_guard lock(state_->mutex);
    auto& d = state_->documents[id];
    d.bytes = bytes;
    d.hash = sha256_hex(bytes);
    ++d.version;
}

void FakeMinutes::set_downloads_forbidden(bool forbidden) {
    std::lock_guard lock(state_->mutex);
    state_->forbidden = forbidden;
}

void FakeMinutes::script_minutes_list(const std::string& meeting_id, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->lists[meeting_id] = std::move(reply);
}

void FakeMinutes::script_generation(const std::string& meeting_id, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->generations[meeting_id] = std::move(reply);
}

void FakeMinutes::script_copilot(Reply reply, int cap) {
    std::lock_guard lock(state_->mutex);
    state_->copilot = std::move(reply);
    // The spend so far is kept, so earlier requests count against the new cap.
    state_->copilot_cap = cap;
}

int FakeMinutes::copilot_requests(const std::string& meeting_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->copilot_spend.find(meeting_id);
    return it == state_->copilot_spend.end() ? 0 : it->second;
}

std::vector<std::string> FakeMinutes::reupload_bases() const {
    std::lock_guard lock(state_->mutex);
    return state_->bases;
}

json FakeMinutes::template_json(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->documents.find(id);
    // An unknown id gives a JSON null. The flag is not checked, so the id of minutes yields a
    // record too.
    return it == state_->documents.end() ? json() : state_->record(id, it->second);
}

}  // namespace zub::test
