/*
 * Reads, extends, imports and clears a meeting's transcript, and gathers what is known of its
 * voices. The commands that add rows check first that the meeting exists; the others go straight
 * to the store with the id they were given. An import parses the whole text, inserts the rows and
 * then converts their speakers, in that order. Storage failures all leave through one shared
 * helper, whereas an unreadable import returns the parser's own error.
 */
#include "commands/meeting_transcript.hpp"

#include <string>
#include <vector>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "lib/json/convert.hpp"
#include "lib/log.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "vtt/vtt.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

// Segments are stored for a meeting of this machine only: rows for an unknown id would be
// orphans that no screen shows and no delete removes.
StorageResult<void> known_meeting(Store& store, const std::string& id) {
    // A read that fails keeps its own error; a read that works but finds no row becomes not_found.
    // Callers can then handle both as one failed result.
    auto meeting = meeting_by_id(store, id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!*meeting) return std::unexpected(StorageError::not_found);
    return {};
}

}  // namespace

Result<nlohmann::ordered_json> list_transcript(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto segments = transcript(*store, meeting_id);
    if (!segments) return logged_storage_failure(args, segments.error());
    auto out = nlohmann::ordered_json::array();
    // Segments keep the order in which the store returned them, and a transcript without rows
    // gives [].
    for (const auto& segment : *segments) out.push_back(write_transcript_segment(segment));
    return out;
}

Result<json> append_transcript_segment(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto source = ZUB_TRY(args.required<SpeakerSource>("source"));
    auto at_ms = ZUB_TRY(args.required<std::int64_t>("atMs"));
    auto text = ZUB_TRY(args.required<std::string>("text"));
    // Must come before the insert: once the row is written, this check can no longer keep it out.
    if (auto known = known_meeting(*store, meeting_id); !known) return logged_storage_failure(args, known.error());
    auto id = insert_segment(*store, meeting_id, source, at_ms, text, std::nullopt);
    if (!id) return logged_storage_failure(args, id.error());
    return *id;
}

Result<json> import_vtt(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto content = ZUB_TRY(args.required<std::string>("content"));
    // Checked before parsing, so for an unknown meeting with a malformed text the caller hears
    // about the meeting.
    if (auto known = known_meeting(*store, meeting_id); !known) return logged_storage_failure(args, known.error());
    // The whole text is parsed before the first row is written, so one that cannot be read leaves
    // the transcript as it was.
    auto falas = vtt::parse_vtt(content);
    if (!falas) {
        log::warn(kTarget, "não deu para ler o .vtt", {{"error", std::string(falas.error().log_text())}});
        return fail(falas.error());
    }
    std::vector<NewSegment> segments;
    segments.reserve(falas->size());
    // Texts and speaker names are moved out of the parsed lines, which must not be used for them
    // after this loop. The count reported below comes from the store instead.
    for (auto& fala : *falas) {
        // Each imported line is marked `them`, whoever spoke it. The name from the text goes into
        // `speaker`, and the label starts empty.
        segments.push_back(NewSegment{.text = std::move(fala.text),
                                      .speaker = std::move(fala.speaker),
                                      .speakerLabel = std::nullopt,
                                      .atMs = fala.at_ms,
                                      .source = SpeakerSource::them});
    }
    auto stored = insert_segments(*store, meeting_id, segments);
    if (!stored) return logged_storage_failure(args, stored.error());
    // Must follow the insert: it receives only the meeting's id, not the segments, so it has to
    // find the new rows in the store.
    if (auto labelled = convert_imported_speakers(*store, meeting_id); !labelled) {
        return logged_storage_failure(args, labelled.error());
    }
    log::info(kTarget, "transcrição importada de um .vtt", {{"count", std::to_string(*stored)}});
    return *stored;
}

Result<json> clear_transcript(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto deleted = clear_transcript_rows(*store, meeting_id);
    if (!deleted) return logged_storage_failure(args, deleted.error());
    // The deleted count is not tested for zero, so clearing an empty transcript still tells the
    // listeners and answers 0.
    emit_event(args.app(), kTranscriptionCleared, json{{"meetingId", meeting_id}});
    return *deleted;
}

Result<nlohmann::ordered_json> meeting_voices(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    // Labels, matches and hints are three separate reads, and the first that fails ends the
    // command. The answer is written only when all three are in hand, so a missing part is
    // reported as a failure and not shown as an empty list.
    auto labels = speaker_labels(*store, meeting_id);
    if (!labels) return logged_storage_failure(args, labels.error());
    auto matches = list_speakers(*store, meeting_id);
    if (!matches) return logged_storage_failure(args, matches.error());
    auto hints = voice_hints(*store, meeting_id);
    if (!hints) return logged_storage_failure(args, hints.error());
    return write_meeting_voices(*labels, *matches, *hints);
}

}  // namespace zub::commands
