/*
 * Asks the backend about presence and costs, with each answer narrowing through optionals: the
 * room, the path, the body, then the fields. The first one missing ends the command with its empty
 * answer. Presence and meeting cost first look up the room in the local store, because its id goes
 * into the path; project cost works from its arguments alone. Nothing here writes to the store.
 */
#include "commands/meeting_room.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/backend_request.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/http/url.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "live/sala.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/server.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The storage read as a job for the blocking pool (made outside the co_await: see `async::on_pool`).
std::function<StorageResult<std::optional<std::string>>()> live_room_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)] { return live_meeting_id_of(*store, id); };
}

// The meeting's live room id; a failed read counts as none.
asio::awaitable<std::optional<std::string>> room_of(App& app, std::shared_ptr<Store> store, std::string meeting_id) {
    auto room = co_await async::on_pool(app.blocking(), live_room_job(std::move(store), std::move(meeting_id)));
    // The result has two layers, and both kinds of absence become the same none: a read that
    // failed, and a meeting that has no room.
    if (!room) co_return std::nullopt;
    co_return std::move(*room);
}

// GET of an authorized backend path: the 2xx body parsed, or none on any failure.
asio::awaitable<std::optional<json>> get_quietly(App& app, std::string path) {
    auto value = co_await backend::call_json(app, http::Method::get, backend::route_url(app, path));
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

// One participant of the presence answer: "email" required, "present" and "name" optional.
struct Participant {
    std::string email;
    bool present = false;
    std::optional<std::string> name;
};

// Fields are read without a test after each one; the reader keeps the failure and `finish` turns
// it into the error. A participant without "present" counts as absent.
std::expected<Participant, std::string> read_participant(const json& value) {
    auto r = zub::json::RecordReader::object(value, "Participant");
    Participant participant;
    participant.email = r.required<std::string>("email");
    participant.present = r.optional<bool>("present").value_or(false);
    participant.name = r.optional<std::string>("name");
    return r.finish(std::move(participant));
}

// The participants marked present, or none when the answer is not the presence answer.
std::optional<std::vector<Presente>> present_people(const json& answer) {
    auto r = zub::json::RecordReader::object(answer, "PresenceAnswer");
    auto participants = r.list("participants", read_participant);
    // Tested before the list is used, so a malformed answer gives none instead of an empty list of
    // people. The presence command then answers [] for both.
    if (!r.ok()) return std::nullopt;
    std::vector<Presente> out;
    // With "present" true, false and missing on three participants, only the first is kept. The
    // list is local and not read again, so its texts are moved out.
    for (auto& p : participants) {
        if (p.present) out.push_back(Presente{std::move(p.email), std::move(p.name)});
    }
    return out;
}

}  // namespace

std::string project_cost_path(const std::vector<std::string>& ids) {
    std::string joined;
    // The comma goes before each id except the first, so one id has no separator and an empty list
    // leaves the text empty.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += ids[i];
    }
    // The joined text is encoded as a whole, commas included: ids a and b give
    // "/projects/cost?ids=a%2Cb". An "&" inside an id therefore cannot start another parameter. No
    // ids give "/projects/cost?ids=".
    return "/projects/cost?ids=" + http::query_value(joined);
}

asio::awaitable<Result<nlohmann::ordered_json>> room_presence(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    const auto empty = nlohmann::ordered_json::array();
    auto room = co_await room_of(args.app(), store, meeting_id);
    if (!room) co_return empty;
    // The id must fit in the path as a single segment; one that cannot be written so ends here,
    // before a request is sent.
    auto segment = http::path_segment(*room);
    if (!segment) co_return empty;
    auto answer = co_await get_quietly(args.app(), "/live/meetings/" + *segment);
    if (!answer) co_return empty;
    auto people = present_people(*answer);
    if (!people) co_return empty;
    auto out = nlohmann::ordered_json::array();
    for (const auto& person : *people) out.push_back(to_json(person));
    co_return out;
}

asio::awaitable<Result<json>> meeting_cost(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto room = co_await room_of(args.app(), store, meeting_id);
    // Room r1 gives "/live/meetings/r1/cost"; meeting m1 without a room gives "/meetings/m1/cost".
    // A room id that cannot be a segment leaves the path empty and does not fall back to the
    // meeting's id, because the second branch is only for meetings with no room.
    std::optional<std::string> path;
    if (room) {
        if (auto segment = http::path_segment(*room)) path = "/live/meetings/" + *segment + "/cost";
    } else if (auto segment = http::path_segment(meeting_id)) {
        path = "/meetings/" + *segment + "/cost";
    }
    if (!path) co_return nullptr;
    auto answer = co_await sync::consultar_servidor(args.app(), *path);
    if (!answer) co_return nullptr;
    co_return std::move(*answer);
}

asio::awaitable<Result<json>> project_cost(Args args) {
    auto ids = ZUB_CO_TRY(args.required<std::vector<std::string>>("projectIds"));
    auto answer = co_await get_quietly(args.app(), project_cost_path(ids));
    if (!answer || !answer->is_object()) co_return nullptr;
    auto usd = answer->find("usd");
    // A "usd" that is missing, null or text gives null. A number is returned as the JSON value it
    // came as, so 12 stays an integer and 12.5 a fraction.
    if (usd == answer->end() || !usd->is_number()) co_return nullptr;
    co_return *usd;
}

}  // namespace zub::commands
