/*
 * Posts a meeting's record and then the transcript segments the server lacks, all driven by
 * `subir_reuniao`. Storage reads run as jobs on the blocking pool and requests run in the
 * coroutine; a step that cannot go on hands back a finished `ResultadoDoEnvio`, which ends the
 * upload. The paging position comes from the marks the server answers and is not stored here, so
 * an interrupted upload resumes where the server stands. How a failure is classed matters to the
 * worker, which rests the meeting, ends its pass or counts the failure accordingly.
 */
#include "sync/upload.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "falantes/promover_convidados.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/write.hpp"
#include "meetings/records.hpp"
#include "storage/attendee.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "sync/server.hpp"
#include "sync/upload_error.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;
using Kind = ResultadoDoEnvio::Kind;

// Leaves `by_answer` false, so a `falhou` built here reads as transient and ends the worker's
// pass.
ResultadoDoEnvio outcome(Kind kind, std::string text = {}) {
    return ResultadoDoEnvio{kind, std::move(text)};
}
// A failure the server's answer caused.
ResultadoDoEnvio answer_failure(std::string text) {
    return ResultadoDoEnvio{Kind::falhou, std::move(text), true};
}

// What the record step read: the record and its last sequence number, or an outcome that ends
// the upload before any request.
struct Record {
    ojson body;
    // Kept beside the body because the body is moved into the first request, while this number
    // still bounds the page loop.
    std::int64_t last_seq = 0;
};
using RecordStep = std::variant<Record, ResultadoDoEnvio>;

// Reads everything the record carries (several Store calls). The optional reads never fail the
// upload: a failed one counts as empty.
RecordStep read_record(Store& store, const std::string& meeting_id) {
    auto stats = segment_stats(store, meeting_id).value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return outcome(Kind::falhou, std::string(meeting.error().log_text()));
    if (!*meeting) {
        // Gone here: only its queue row is left to clear.
        auto queued = queued_meeting(store, meeting_id);
        // A failed read or removal of the row is reported as `falhou`, so the row gets another try
        // later.
        if (!queued) return outcome(Kind::falhou, std::string(queued.error().log_text()));
        if (*queued) {
            auto removed = dequeue_meeting(store, **queued);
            if (!removed) return outcome(Kind::falhou, std::string(removed.error().log_text()));
        }
        // Also the result when no queue row was found: there is nothing left here to send, and
        // `subir_reuniao` returns it without making a request.
        return outcome(Kind::subiu);
    }
    UploadRecordSources fontes;
    fontes.live_meeting_id = live_meeting_id_of(store, meeting_id).value_or(std::nullopt);
    // This call can merge guests as well as list people, so the step may write to storage. Entries
    // not marked present stay out of the record.
    if (auto people = falantes::promover_convidados(store, meeting_id)) {
        for (auto& entry : *people) {
            if (entry.present) fontes.present_people.push_back(std::move(entry.person));
        }
    }
    fontes.segment_count = stats.first;
    fontes.last_seq = stats.second;
    fontes.tips = tips_of_meeting(store, meeting_id).value_or(std::vector<Tip>{});
    fontes.messages = list_meeting_messages(store, meeting_id).value_or(std::vector<MeetingMessage>{});
    return Record{upload_record_of(**meeting, fontes), fontes.last_seq};
}

// Jobs for the blocking pool, made outside the co_await (see `async::on_pool`).
std::function<RecordStep()> record_job(std::shared_ptr<Store> store, std::string meeting_id) {
    return [store = std::move(store), meeting_id = std::move(meeting_id)] { return read_record(*store, meeting_id); };
}
std::function<StorageResult<std::vector<TranscriptSegment>>()> page_job(std::shared_ptr<Store> store,
                                                                        std::string meeting_id, std::int64_t after) {
    // The job owns its copies of the store pointer and the id, so the store stays alive until the
    // pool has run it.
    return [store = std::move(store), meeting_id = std::move(meeting_id), after] {
        return segments_after(*store, meeting_id, after, kSegmentsPerPage);
    };
}

ojson page_body(const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
    ojson body = ojson::object();
    body["meetingId"] = meeting_id;
    auto items = ojson::array();
    for (const auto& segment : segments) items.push_back(segmento_para_sync(segment));
    body["items"] = std::move(items);
    return body;
}

// The server's mark: {"lastSeq": a signed 64-bit integer}, other keys ignored.
std::expected<std::int64_t, std::string> read_marca(std::string_view body) {
    auto value = http::parse_json_body(body);
    if (!value) return std::unexpected(http::describe_http_error(value.error()));
    auto r = json::RecordReader::object(*value, "Marca");
    // A missing or mistyped `lastSeq` is noted in the reader, and `finish` turns it into the error
    // text.
    auto last_seq = r.required<std::int64_t>("lastSeq");
    return r.finish(last_seq);
}

// A 409 that names the copy the server already holds; none for any other body.
std::optional<std::string> duplicate_of(std::string_view body) {
    auto value = http::parse_json_body(body);
    if (!value) return std::nullopt;
    auto r = json::RecordReader::object(*value, "DuplicateCopy");
    auto error = r.required<std::string>("error");
    auto existing = r.optional<std::string>("existingId");
    // Without an `existingId` there is no copy to adopt, so a 409 like that yields none and
    // `subir_reuniao` reports an answer failure instead.
    if (!r.ok() || error != "copia_duplicada" || !existing) return std::nullopt;
    return existing;
}

// Statuses that say the session or the server's load, not this meeting, stopped the upload. A
// gateway or an unavailable server (502, 503, 504) answers every meeting alike: counting it against
// each one would rest the whole queue through an outage.
bool session_or_load(long status) {
    return status == 401 || status == 403 || status == 408 || status == 429 || status == 502 || status == 503 ||
           status == 504;
}

// Statuses that are the server's refusal (not a transient failure) on the upload routes.
bool refusal(long status) {
    return status >= 400 && status <= 499 && !session_or_load(status);
}

// The outcome of a status outside 2xx (other than the record's 409 and 410).
ResultadoDoEnvio status_outcome(long status, std::string text) {
    // For example, 422 is refused and the worker rests the meeting; 503 is `falhou` without
    // `by_answer`, which ends the pass; 500 matches neither test and becomes an answer failure,
    // after which the pass tries the next meeting. A 409 or 410 from the segments route counts as
    // a refusal here.
    if (refusal(status)) return outcome(Kind::recusada, std::move(text));
    if (session_or_load(status)) return outcome(Kind::falhou, std::move(text));
    return answer_failure(std::move(text));
}

// Every answer that came, whatever its status (the routes read 409 and 410 bodies themselves).
asio::awaitable<std::expected<http::Response, ResultadoDoEnvio>> post(App& app, std::string path, ojson body) {
    auto answer = co_await backend::call(app, http::Method::post, backend::route_url(app, path), body,
                                         backend::RouteKind::upload);
    if (answer) co_return std::move(*answer);
    auto& e = answer.error();
    switch (e.failure) {
        case backend::Failure::no_token:
            co_return std::unexpected(outcome(Kind::falhou, e.token ? e.token->log_text() : std::string()));
        case backend::Failure::network:
        case backend::Failure::unreadable:
            co_return std::unexpected(outcome(Kind::falhou, e.detail));
        // The other failures carry a status and a body. They become an ordinary response, with no
        // headers, so that the caller can still read the `existingId` of a 409 or notice a 410.
        default:
            co_return http::Response{http::Head{e.status, {}}, std::move(e.body)};
    }
}

// Tells a failed page from a failed record in the logs, where the status text alone would look the
// same.
constexpr std::string_view kPageRefused = "os trechos não subiram: ";
constexpr std::string_view kMarkStuck = "o servidor não avançou a marca dos trechos";

}  // namespace

std::string upload_result_text(const ResultadoDoEnvio& result) {
    // What `text` holds depends on the kind: a reason for `falhou` and `recusada`, the existing
    // copy's id for `duplicada`.
    switch (result.kind) {
        case Kind::subiu:
            return {};
        case Kind::falhou:
        case Kind::recusada:
            return UploadError{UploadError::Text{result.text}}.log_text();
        case Kind::apagada:
            return UploadError{UploadError::Deleted{}}.log_text();
        case Kind::duplicada:
            return UploadError{UploadError::AlreadyCopied{result.text}}.log_text();
    }
    return result.text;
}

ojson upload_record_of(const Meeting& meeting, const UploadRecordSources& fontes) {
    ojson out = ojson::object();
    // The JSON object keeps insertion order, so the order of these statements is the order of the
    // keys sent; the opening fields have to be written first.
    write_meeting_opening(out, meeting);
    out["projectId"] = records::value_or_null(meeting.projectId);
    out["meetingTypeId"] = records::value_or_null(meeting.meetingTypeId);
    out["liveMeetingId"] = records::value_or_null(fontes.live_meeting_id);
    out["attendees"] = write_attendees(meeting.attendees);
    auto people = ojson::array();
    for (const auto& person : fontes.present_people) people.push_back(write_person(person));
    out["presentPeople"] = std::move(people);
    out["segmentCount"] = fontes.segment_count;
    out["lastSeq"] = fontes.last_seq;
    auto tips = ojson::array();
    for (const auto& tip : fontes.tips) tips.push_back(write_tip(tip));
    out["tips"] = std::move(tips);
    auto messages = ojson::array();
    for (const auto& message : fontes.messages) messages.push_back(write_meeting_message(message));
    out["messages"] = std::move(messages);
    return out;
}

ojson segmento_para_sync(const TranscriptSegment& segment) {
    ojson out = ojson::object();
    // The segment's id doubles as its sequence number, which is why a mark from the server can go
    // straight to `segments_after`.
    out["seq"] = segment.id;
    out["source"] = speaker_source_text(segment.source);
    out["atMs"] = segment.atMs;
    out["text"] = segment.text;
    out["speaker"] = records::value_or_null(segment.speaker);
    out["speakerLabel"] = records::value_or_null(segment.speakerLabel);
    return out;
}

// The id is taken by value so that it lives in the coroutine's frame across every suspension;
// `app` is a reference and must outlive the upload.
asio::awaitable<ResultadoDoEnvio> subir_reuniao(App& app, std::string meeting_id) {
    auto store = app.state<Store>();
    if (!store) co_return outcome(Kind::falhou, std::string(StorageError(StorageError::open).log_text()));

    auto step = co_await async::on_pool(app.blocking(), record_job(store, meeting_id));
    if (auto* done = std::get_if<ResultadoDoEnvio>(&step)) co_return std::move(*done);
    auto& record = std::get<Record>(step);
    // Fixed when the record was read: segments stored during the upload do not move the goal.
    const std::int64_t target = record.last_seq;

    auto answer = co_await post(app, "/meetings/sync", std::move(record.body));
    if (!answer) co_return std::move(answer.error());
    const long status = answer->status();
    // 409 and 410 must be handled before the general status check, which would class both as
    // refusals and rest the meeting.
    if (status == 409) {
        if (auto existing = duplicate_of(answer->body)) co_return outcome(Kind::duplicada, std::move(*existing));
        co_return answer_failure(server_answered(status));
    }
    if (status == 410) co_return outcome(Kind::apagada);
    if (!answer->head.success()) co_return status_outcome(status, server_answered(status));
    auto mark = read_marca(answer->body);
    if (!mark) co_return answer_failure(std::move(mark.error()));

    // The next page always starts after the server's mark, so segments it did not keep go again.
    std::int64_t cursor = *mark;
    // With ids 1 to 4500 and a first mark of 0, pages end at 2000, 4000 and 4500, then the loop
    // stops. A first mark already at the target sends no page.
    while (cursor < target) {
        auto page = co_await async::on_pool(app.blocking(), page_job(store, meeting_id, cursor));
        if (!page) co_return outcome(Kind::falhou, std::string(page.error().log_text()));
        // No stored segment follows the cursor any more, although the target was not reached;
        // posting an empty page could not move the mark.
        if (page->empty()) break;
        auto sent = co_await post(app, "/meetings/sync/segments", page_body(meeting_id, *page));
        if (!sent) co_return std::move(sent.error());
        const long page_status = sent->status();
        if (!sent->head.success())
            co_return status_outcome(page_status, std::string(kPageRefused) + server_answered(page_status));
        auto next = read_marca(sent->body);
        if (!next) co_return answer_failure(std::move(next.error()));
        // Each round must advance the mark, or the same page would be sent forever. After a mark
        // of 2000, an answer of 3000 continues from there, while 2000 again fails.
        if (*next <= cursor) co_return answer_failure(std::string(kMarkStuck));
        cursor = *next;
    }
    co_return outcome(Kind::subiu);
}

}  // namespace zub::sync
