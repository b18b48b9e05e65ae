/*
 * Applies the events received from a meeting's live room to this machine, through storage, the
 * copilot and emitted events. `handle_events` walks a batch in arrival order and gathers
 * neighbouring segments into runs for `handle_segments`; each other event goes alone through
 * `handle_event`. A run is flushed before the event that follows it, so order holds across kinds.
 * `LoopState` carries what must outlive a batch: the first-sighting times and the wish to
 * reconnect. The handlers that write a recap, a recap mark or a speaker log a failed write and
 * still emit their event.
 */
#include "transcription/eventos_da_sala.hpp"

#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "copilot/copilot.hpp"
#include "falantes/voices.hpp"
#include "lib/json/instances.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/overloaded.hpp"
#include "recap/recap.hpp"
#include "storage/speakers.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/espelhar_mudanca_da_sala.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"

namespace zub::transcription {

void emit_meeting_id(App& app, std::string_view event, const std::string& meeting_id) {
    emit_event(app, event, nlohmann::json(meeting_id));
}

void emit_failure(App& app, const std::string& side, std::string reason) {
    emit_event(app, kTranscriptionFailed, to_json(TranscriptionFailure{side, std::move(reason)}));
}

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = kLoopTarget;

// now − origin, saturated, never below 0; a clock before the epoch counts as 0.
std::int64_t transcript_time(std::int64_t now_ms, std::int64_t origin_ms) {
    if (now_ms < 0) now_ms = 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Only a negative origin can overflow the subtraction. With origin -10 and now kMax - 5, the
    // limit is kMax - 10, now exceeds it and kMax is returned. The test itself adds a negative
    // number to kMax, so it cannot overflow.
    if (origin_ms < 0 && now_ms > kMax + origin_ms) return kMax;
    const std::int64_t at = now_ms - origin_ms;
    // An origin later than now, say 800 against 500, gives -300 and is answered as 0.
    return at < 0 ? 0 : at;
}

// The transcript time of a segment number: that of its first sighting.
std::int64_t segment_time(LoopState& s, std::int64_t seq) {
    // An existing entry is left alone: a number first seen at 4000 ms and again at 9000 ms keeps
    // 4000. The 0 only fills a new entry until the next line, so the clock is read for new numbers
    // alone.
    auto [it, inserted] = s.first_sightings.try_emplace(std::to_string(seq), 0);
    if (inserted) it->second = transcript_time(s.app.clock().system_now_ms(), s.context.clock_origin_ms);
    return it->second;
}

// Segments that arrived together, in arrival order: voices handed over, times taken, all stored
// in one transaction and announced, then the new ones that are not replays heard by the copilot.
void handle_segments(LoopState& s, std::span<const live::evento::Segment* const> segments) {
    const auto& meeting_id = s.context.meeting_id;
    std::vector<RoomSegmentInput> inputs;
    inputs.reserve(segments.size());
    for (const auto* segment : segments) {
        // A voice is handed over only when both its label and an email are known; the name may be
        // missing.
        if (segment->speaker && segment->speakerEmail) {
            falantes::gravar_vozes(s.app, meeting_id, *segment->speaker, *segment->speakerEmail, segment->speakerName);
        }
        inputs.push_back(RoomSegmentInput{segment->seq, segment_time(s, segment->seq), segment->text, segment->speaker,
                                          segment->speakerName, segment->replay});
    }
    // The answers are matched to `segments` and `inputs` by index, so all three must keep the same
    // order and length.
    const auto added = store_room_segments(s.app, meeting_id, inputs);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = *segments[i];
        // A replay is still passed to storage above, but the copilot does not hear it; nor does it
        // hear a segment that was not newly added.
        if (!added[i] || segment.replay) continue;
        // The copilot keeps the voice label and the name apart; with neither the turn is the
        // other side's and reads as a participant.
        copilot::copilot_ouvir_fala(s.app, meeting_id,
                                    Fala{segment.speaker, segment.speakerName, segment.text, inputs[i].at_ms});
    }
}

// The recap data as a record, or the reading error.
std::expected<Recap, std::string> read_room_recap(const std::string& data) {
    // The strict parse comes first because it can tell where broken JSON fails. Text that parses
    // but does not read as a recap gets the fixed reason below.
    auto parsed = json::parse_strict(data);
    if (!parsed) {
        const auto& e = parsed.error();
        return std::unexpected(e.message + " at line " + std::to_string(e.line) + " column " +
                               std::to_string(e.column));
    }
    auto recap = recap::read_recap(data);
    if (!recap) return std::unexpected(std::string("not a Recap record"));
    return std::move(*recap);
}

void handle_recap(LoopState& s, const live::evento::Recap& event) {
    auto recap = read_room_recap(event.data);
    if (!recap) {
        log::warn(kTarget, "recap da sala veio ilegível", {{"error", recap.error()}});
    } else {
        // Whatever meeting id the data carries is replaced, so the recap is saved under the
        // meeting this loop follows.
        recap->meetingId = s.context.meeting_id;
        auto store = s.app.state<Store>();
        if (!store) {
            log::warn(kTarget, "recap da sala não foi gravado", {{"error", "storage_open"}});
        } else if (auto saved = save_recap(*store, *recap); !saved) {
            log::warn(kTarget, "recap da sala não foi gravado", {{"error", std::string((saved.error()).log_text())}});
        }
    }
    emit_meeting_id(s.app, kLiveRecap, s.context.meeting_id);
}

// The item is addressed by its text, and the event emitted is the same one a whole new recap
// causes.
void handle_recap_check(LoopState& s, const live::evento::RecapCheck& event) {
    auto store = s.app.state<Store>();
    if (!store) {
        log::warn(kTarget, "marca do recap não foi gravada", {{"error", "storage_open"}});
    } else if (auto saved = set_recap_item_done(*store, s.context.meeting_id, event.text, event.done); !saved) {
        log::warn(kTarget, "marca do recap não foi gravada", {{"error", std::string((saved.error()).log_text())}});
    }
    emit_meeting_id(s.app, kLiveRecap, s.context.meeting_id);
}

void handle_speaker(LoopState& s, const live::evento::Speaker& event) {
    auto store = s.app.state<Store>();
    if (!store) {
        log::warn(kTarget, "não deu para gravar de quem é a voz", {{"error", "storage_open"}});
    } else if (auto saved = assign_speaker(*store, s.context.meeting_id, event.personId, event.name, event.label);
               !saved) {
        log::warn(kTarget, "não deu para gravar de quem é a voz", {{"error", std::string((saved.error()).log_text())}});
    }
    emit_meeting_id(s.app, kMeetingVoices, s.context.meeting_id);
}

void handle_paused(LoopState& s, const live::evento::Paused& event) {
    // This only raises a flag in the loop's state; no reconnection happens in this handler.
    if (event.reason == live::kSalaCaiu) s.reconnect_wanted = true;
    if (event.reason == "sem_confirmacao") {
        log::warn(kTarget, "a sala encerrou: ninguém confirmou que a reunião continua");
        // The end runs by itself; the loop goes on until the ended session closes the room.
        App* app = &s.app;
        // Posting keeps the end from running inside this handler. Only the App pointer is
        // captured, since the loop's state may be gone by the time the task runs; the App must
        // outlive it.
        asio::post(app->runtime(), [app] { end_live_transcription(*app); });
    }
    // Each pause is reported with its reason, including the two handled above.
    emit_failure(s.app, s.context.side, event.reason);
}

// One event, handled to the end (every storage call and emit) before the next is taken.
void handle_event(LoopState& s, const live::EventoDaSala& event) {
    App& app = s.app;
    const auto& meeting_id = s.context.meeting_id;
    // The visit compiles only while each kind of event has a handler here, so a new kind needs its
    // own branch.
    std::visit(
        Overloaded{
            [&](const live::evento::Segment& e) {
                const live::evento::Segment* one[] = {&e};
                handle_segments(s, one);
            },
            [&](const live::evento::Confirm& e) { call::perguntar_por_pedido_da_sala(app, e.hours, e.deadlineS); },
            [&](const live::evento::Confirmed&) { call::retirar_pergunta_confirmada(app); },
            [&](const live::evento::Idle& e) { call::perguntar_por_silencio(app, e.asleep); },
            [&](const live::evento::Resumed&) { emit_meeting_id(app, kTranscriptionResumed, meeting_id); },
            [&](const live::evento::Paused& e) { handle_paused(s, e); },
            [&](const live::evento::Note& e) {
                emit_event(app, kLiveNote, to_json(RoomUpdateEvent{meeting_id, e.update}));
            },
            [&](const live::evento::Presence& e) {
                emit_event(app, kLivePresence, to_json(RoomUpdateEvent{meeting_id, e.state}));
            },
            [&](const live::evento::NoteCompact&) { emit_meeting_id(app, kLiveNoteCompact, meeting_id); },
            [&](const live::evento::Recap& e) { handle_recap(s, e); },
            [&](const live::evento::RecapCheck& e) { handle_recap_check(s, e); },
            [&](const live::evento::Meeting& e) {
                // The event's title is the only value mirrored here. A classification change
                // arrives as a bare flag, so the three fields are kept and the room is read again
                // through the hook, when one is set.
                espelhar_mudanca_da_sala(app, meeting_id, e.title, FieldChange::keep(), FieldChange::keep(),
                                         FieldChange::keep());
                if (e.reclassified) {
                    if (auto reread = loop_hooks(app).reread_room) reread(app, meeting_id);
                }
            },
            [&](const live::evento::Speaker& e) { handle_speaker(s, e); },
        },
        event);
}

}  // namespace

void handle_events(LoopState& s, const std::vector<live::EventoDaSala>& taken) {
    // Holds pointers into `taken`, which must stay alive and unchanged until the last run is
    // handled.
    std::vector<const live::evento::Segment*> run;
    for (const auto& event : taken) {
        if (const auto* segment = std::get_if<live::evento::Segment>(&event)) {
            run.push_back(segment);
            continue;
        }
        // For segment, segment, recap, segment this stores a run of two, then handles the recap,
        // and the last segment starts a new run.
        if (!run.empty()) handle_segments(s, run);
        run.clear();
        handle_event(s, event);
    }
    // A batch that ends in segments has no later event to flush its last run.
    if (!run.empty()) handle_segments(s, run);
}

}  // namespace zub::transcription
