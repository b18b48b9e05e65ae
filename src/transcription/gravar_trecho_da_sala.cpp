/*
 * Stores segments from the meeting's room and tells the interface about each new one. Every
 * announcement follows a storage result that gives the row id, so nothing is emitted for a segment
 * that failed to store or was already there. A list of several segments goes to storage as one
 * burst and falls back to the one-segment path when that fails. The JSON builders shape the event
 * payloads.
 */
#include "transcription/gravar_trecho_da_sala.hpp"

#include <string>
#include <utility>

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"

namespace zub::transcription {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

}  // namespace

nlohmann::ordered_json to_json(const SegmentEvent& event) {
    // An ordered object keeps insertion order, so the order of these assignments is the order of
    // the keys.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = event.id;
    out["speakerLabel"] = event.speakerLabel ? nlohmann::ordered_json(*event.speakerLabel) : nullptr;
    if (event.speaker) out["speaker"] = *event.speaker;
    out["meetingId"] = event.meetingId;
    out["turn"] = event.turn;
    out["source"] = event.source;
    out["atMs"] = event.atMs;
    out["text"] = event.text;
    out["isFinal"] = event.isFinal;
    return out;
}

nlohmann::json to_json(RoomUpdateEvent event) {
    nlohmann::json out(nlohmann::json::value_t::object);
    out.emplace("meetingId", std::move(event.meetingId));
    out.emplace("update", std::move(event.update));
    return out;
}

nlohmann::ordered_json to_json(const TranscriptionFailure& failure) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["source"] = failure.source;
    out["reason"] = failure.reason;
    return out;
}

namespace {

// The turn is the room number in decimal, so room_seq 42 gives "42"; source and isFinal keep their
// defaults, "them" and true.
void announce_segment(App& app, std::string_view meeting_id, std::int64_t id, const RoomSegmentInput& in) {
    SegmentEvent event{.id = id,
                       .speakerLabel = in.speaker_label,
                       .speaker = in.speaker,
                       .meetingId = std::string(meeting_id),
                       .turn = std::to_string(in.room_seq),
                       .atMs = in.at_ms,
                       .text = in.text};
    // FIXME: the event sink takes plain JSON, which writes keys sorted; the record's own order
    // reaches the interface only once the sink accepts ordered values.
    emit_event(app, kTranscriptionSegment, nlohmann::json(to_json(event)));
}

}  // namespace

bool gravar_trecho_da_sala(App& app, std::string_view meeting_id, std::int64_t room_seq, std::string_view text,
                           const std::optional<std::string>& speaker_label, const std::optional<std::string>& speaker,
                           bool adopt_local, std::int64_t at_ms) {
    auto store = app.state<Store>();
    if (!store) {
        log::warn(kTarget, "trecho da sala não foi gravado", {{"error", "storage_open"}});
        return false;
    }
    auto outcome = upsert_room_segment(*store, meeting_id, room_seq, at_ms, text, speaker_label, speaker, adopt_local);
    if (!outcome) {
        log::warn(kTarget, "trecho da sala não foi gravado", {{"error", std::string((outcome.error()).log_text())}});
        return false;
    }
    // A repeat delivery ends here without an event, which is what lets several readers pass on the
    // same segment.
    if (outcome->kind == RoomSegmentOutcome::Kind::already_stored) return false;
    announce_segment(app, meeting_id, outcome->id,
                     RoomSegmentInput{room_seq, at_ms, std::string(text), speaker_label, speaker, adopt_local});
    return true;
}

std::vector<bool> store_room_segments(App& app, std::string_view meeting_id,
                                      const std::vector<RoomSegmentInput>& segments) {
    // Sized up front so that every return below holds one answer per segment, at the segment's own
    // index; an empty list gives an empty answer.
    std::vector<bool> added(segments.size(), false);
    if (segments.size() == 1) {
        const auto& in = segments.front();
        added[0] = gravar_trecho_da_sala(app, meeting_id, in.room_seq, in.text, in.speaker_label, in.speaker, in.replay,
                                         in.at_ms);
        return added;
    }
    auto store = app.state<Store>();
    // A missing store is turned into an error so that it takes the same fallback as a failed
    // burst.
    auto outcomes = store ? upsert_room_segments(*store, meeting_id, segments)
                          : StorageResult<std::vector<RoomSegmentOutcome>>(std::unexpected(StorageError::open));
    if (!outcomes) {
        // The burst's own error is not logged; each retry logs its own, so three segments without
        // a store give three warnings. The retry counts on the failed burst having left no rows,
        // since a row already kept would be found as stored and never announced.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& in = segments[i];
            added[i] = gravar_trecho_da_sala(app, meeting_id, in.room_seq, in.text, in.speaker_label, in.speaker,
                                             in.replay, in.at_ms);
        }
        return added;
    }
    // Announcing starts only after the whole burst is stored, and outcome i must belong to segment
    // i.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if ((*outcomes)[i].kind != RoomSegmentOutcome::Kind::inserted) continue;
        added[i] = true;
        announce_segment(app, meeting_id, (*outcomes)[i].id, segments[i]);
    }
    return added;
}

}  // namespace zub::transcription
