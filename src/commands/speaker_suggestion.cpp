/*
 * Asks the AI backend which voice labels of a meeting may belong to one person and answers a
 * chance per label. Storage is read on the blocking pool into a request body, the session's user
 * name is added by a second job there, and the coroutine posts the body and reads the answer. A
 * request that turns out empty ends the command with an empty object before the session or the
 * backend is asked. Storage and backend failures are logged and answered as codes.
 */
#include "commands/speaker_suggestion.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/ai_client.hpp"
#include "auth/session.hpp"
#include "falantes/promover_convidados.hpp"
#include "falantes/transcricao_para_vozes.hpp"
#include "lib/async/sleep.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "live/sala.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kSpeakersRoute = "/meetings/speakers";
constexpr std::size_t kMaxCandidates = 10;

void not_suggested(std::string_view error) {
    log::warn(kTarget, "não deu para sugerir as vozes", {{"error", std::string(error)}});
}

// The request body without "me", or none when there is nothing to ask.
using Request = std::optional<json>;

// The labels nobody else holds, in order of first appearance, at most ten: a label with a row
// that has no person, or another person, is taken.
std::vector<std::string> candidate_labels(const std::vector<std::string>& labels,
                                          const std::vector<MeetingSpeaker>& rows, const std::string& person_id) {
    // For person p1, with label A held by p2, B held by p1 and C without a row, the result is B,
    // C. The limit counts accepted labels, so taken ones do not use it up.
    std::vector<std::string> out;
    for (const auto& label : labels) {
        if (out.size() == kMaxCandidates) break;
        bool taken = std::any_of(rows.begin(), rows.end(), [&](const MeetingSpeaker& row) {
            return row.label == label && row.personId != person_id;
        });
        if (!taken) out.push_back(label);
    }
    return out;
}

// Gathers everything the question needs in one pass over storage. An empty Request is a success
// that means "nothing to ask", kept apart from the error branch so that the caller neither logs it
// nor fails.
StorageResult<Request> build_request(Store& store, const std::string& meeting_id, const std::string& person_id) {
    auto people = falantes::promover_convidados(store, meeting_id);
    if (!people) return std::unexpected(people.error());
    auto person = std::find_if(people->begin(), people->end(),
                               [&](const AttendanceEntry& e) { return e.person.id == person_id; });
    if (person == people->end()) return Request();

    auto rows = list_speakers(store, meeting_id);
    if (!rows) return std::unexpected(rows.error());
    auto labels = speaker_labels(store, meeting_id);
    if (!labels) return std::unexpected(labels.error());
    auto candidates = candidate_labels(*labels, *rows, person_id);
    if (candidates.empty()) return Request();

    auto segments = transcript(store, meeting_id);
    if (!segments) return std::unexpected(segments.error());
    // The excerpt is built with the names of all the people, present or not, while the
    // participants below are filtered.
    std::vector<std::string> names;
    names.reserve(people->size());
    for (const auto& e : *people) names.push_back(e.person.name);
    auto excerpt = falantes::transcricao_para_vozes(*segments, names, candidates);
    if (is_blank(excerpt)) return Request();

    auto hints = voice_hints(store, meeting_id);
    if (!hints) return std::unexpected(hints.error());

    json participants = json::array();
    for (const auto& e : *people) {
        // The person asked about stays in the list even when not marked present, so "participants"
        // always contains the one described under "person".
        if (e.present || e.person.id == person_id) participants.push_back(falantes::pessoa_para_ia(e));
    }
    std::vector<KnownSpeaker> known;
    for (const auto& row : *rows) known.push_back({row.label, row.name, row.personId});
    std::vector<RoomVoiceHint> room_hints;
    for (const auto& h : *hints) room_hints.push_back({h.hint, h.label});

    json body = json::object();
    body["person"] = falantes::pessoa_para_ia(*person);
    body["participants"] = std::move(participants);
    body["known"] = known_speaker_entries(known, person_id);
    // The hints are given together with the candidates, the same list that goes out as "labels".
    body["hints"] = voice_hint_entries(room_hints, candidates);
    body["labels"] = candidates;
    body["transcript"] = std::move(excerpt);
    return Request(std::move(body));
}

// Jobs made outside the coroutine (GCC 12 mishandles lambdas that capture a coroutine's locals).
std::function<StorageResult<Request>()> request_job(std::shared_ptr<Store> store, std::string meeting_id,
                                                    std::string person_id) {
    // The job owns its strings and a share of the store, so it does not depend on the caller's
    // variables while it waits for a pool thread.
    return [store = std::move(store), meeting_id = std::move(meeting_id), person_id = std::move(person_id)] {
        return build_request(*store, meeting_id, person_id);
    };
}
std::function<json()> me_job(App& app) {
    // Only a reference to the application is held, so it must outlive the job. A session that
    // cannot be read and one without a user both give null: the question is still sent, just
    // without a name in "me".
    return [&app]() -> json {
        auto user = auth::session_user(app);
        if (!user || !*user) return nullptr;
        return (*user)->name;
    };
}

// A chance as a probability: NaN counts as 0, anything else is held to 0..1.
double clamped_chance(double value) {
    // NaN needs its own test because `std::clamp` compares with "<", which is false for NaN, and
    // would hand it back unchanged. Other values are cut to the range: 1.4 gives 1 and -0.2 gives
    // 0.
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, 0.0, 1.0);
}

// The answer's "chances": each numeric member is a label's chance; other members are skipped. An
// answer that is not an object, or whose "chances" is missing or not an object, gives {}.
json read_chances(const json& answer) {
    // The member is taken whole by a converter that accepts any value, so its shape is checked
    // below. A missing member becomes a null value, which is not an object and ends in the same
    // empty result.
    auto reader = zub::json::RecordReader::object(answer, "SugestaoDeVozes");
    auto chances =
        reader.present_or<json>("chances", json(), [](const json& v) -> std::expected<json, std::string> { return v; });
    json out = json::object();
    if (!reader.ok() || !chances.is_object()) return out;
    for (const auto& [label, value] : chances.items()) {
        // {"A": 1.4, "B": "0.5"} gives {"A": 1.0}: a number written as text is left out, not read
        // as 0.
        if (value.is_number()) out[label] = clamped_chance(value.get<double>());
    }
    return out;
}

}  // namespace

asio::awaitable<Result<json>> suggest_meeting_speaker(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto person_id = ZUB_CO_TRY(args.required<std::string>("personId"));
    App& app = args.app();

    // The ids are copied into the job, not moved, because `meeting_id` is needed again for the
    // post.
    auto request = co_await async::on_pool(app.blocking(), request_job(store, meeting_id, person_id));
    if (!request) {
        not_suggested((request.error()).log_text());
        co_return fail(storage_error_code(request.error()));
    }
    if (!*request) co_return json::object();
    // The first star opens the storage result and the second the optional inside it; both were
    // checked above.
    json body = std::move(**request);
    // The name is looked up only now, once there is a question to send.
    body["me"] = co_await async::on_pool(app.blocking(), me_job(app));

    auto answer = co_await agents::post_meeting_ai_json(app, std::string(kSpeakersRoute), meeting_id, std::move(body));
    if (!answer) {
        not_suggested(answer.error().log_text());
        co_return fail(codigo_do_erro_de_ia(answer.error()));
    }
    co_return read_chances(*answer);
}

}  // namespace zub::commands
