#pragma once
// Upload of one meeting to the backend: the meeting record (POST /meetings/sync), then its
// transcript segments after the mark the server reports, in pages of at most 2000
// (POST /meetings/sync/segments). Callers (the synchronisation worker, the commands that must
// upload a meeting before asking something of it) handle the outcome themselves; the upload
// writes nothing locally except the queue row of a meeting that no longer exists here (and the
// guest merges of the people listing).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/instances.hpp"
#include "storage/meeting.hpp"
#include "storage/person.hpp"
#include "storage/segments.hpp"
#include "storage/tips.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// Largest number of segments in one page of the upload.
inline constexpr std::int64_t kSegmentsPerPage = 2000;

/// How one upload ended.
struct ResultadoDoEnvio {
    enum class Kind {
        subiu,      ///< the server holds the record and the segments (or the meeting is gone here)
        falhou,     ///< transient: stays queued (`text` says why)
        recusada,   ///< the server refused the record or a page (`text` says why)
        apagada,    ///< 410: the meeting was deleted on the server
        duplicada,  ///< 409 "copia_duplicada": the server holds it as `text` (the existing id)
    };
    Kind kind = Kind::falhou;
    std::string text;
    /// `falhou` only: the server's answer caused it (a status, a body that is not what the route
    /// answers, a mark that does not move), so trying the same meeting again at once is likely
    /// to fail alike; false for the network, the session and storage.
    bool by_answer = false;
    bool operator==(const ResultadoDoEnvio&) const = default;
};

/// The outcome's log text (the failure's own text, "a reunião foi apagada", "já existe a cópia
/// {} desta reunião"); "" for `subiu`.
std::string upload_result_text(const ResultadoDoEnvio& outcome);

/// What the upload record is made of, read from the local database.
struct UploadRecordSources {
    std::optional<std::string> live_meeting_id;
    std::vector<Person> present_people;
    std::int64_t segment_count = 0;
    std::int64_t last_seq = 0;
    std::vector<Tip> tips;
    std::vector<MeetingMessage> messages;
};

/// The upload record: "id", "title", "startedAtMs", "notes", "sharedNotes", "enhancedNotes",
/// "enhancedAtMs", "projectId", "meetingTypeId", "liveMeetingId", "attendees", "presentPeople",
/// "segmentCount", "lastSeq", "tips", "messages", in that order, every key present.
nlohmann::ordered_json upload_record_of(const Meeting& meeting, const UploadRecordSources& fontes);

/// One segment as uploaded: {"seq", "source", "atMs", "text", "speaker", "speakerLabel"}.
nlohmann::ordered_json segmento_para_sync(const TranscriptSegment& segment);

/// Uploads the meeting now. Runs in the caller's coroutine; storage reads go to the blocking
/// pool; each request asks `valid_id_token` anew, sets only the bearer header, no time-out of
/// its own, no retry. Never throws; every failure is an outcome.
boost::asio::awaitable<ResultadoDoEnvio> subir_reuniao(App& app, std::string meeting_id);

}  // namespace zub::sync
