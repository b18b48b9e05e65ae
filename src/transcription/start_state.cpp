// The start's stored reads and its changes to `Live` (declared in start_steps.hpp).
#include <utility>

#include "audio/settings.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "transcription/hints.hpp"
#include "transcription/start_steps.hpp"

namespace zub::transcription {

namespace {

// Holds the start's blocking reads of stored data and its two changes to `Live`. `end_previous`
// empties `Live` before the room is joined, and `store_session` fills it once everything is open.
// Both work under the lock of `current` and end sessions while holding it, so no other holder of
// that lock sees a half-made change.
constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

TranscriptionError locked() {
    return TranscriptionError{TranscriptionError::Locked{}};
}

}  // namespace

std::string_view TranscriptionError::code() const {
    if (std::holds_alternative<Locked>(kind)) return "live_locked";
    if (std::holds_alternative<Room>(kind)) return "live_room";
    return std::get<Capture>(kind).code();
}

std::string_view TranscriptionError::log_text() const {
    if (std::holds_alternative<Locked>(kind)) return "não deu para acessar o estado da transcrição";
    if (std::holds_alternative<Room>(kind)) return "a sala de transcrição não conectou";
    return std::get<Capture>(kind).log_text();
}

// Without a store the hints carry just the language and `last_at_ms` stays 0. The caller subtracts
// that time from the clock so a resumed transcript continues: a last segment at 90000 ms and a
// clock of 1000000 give an origin of 910000.
StoredInputs read_stored_inputs(App& app, const std::string& meeting_id, const std::optional<std::string>& language) {
    StoredInputs inputs;
    auto store = app.state<Store>();
    if (!store) {
        inputs.pistas.language = language;
        return inputs;
    }
    inputs.pistas = pistas_da_reuniao(*store, meeting_id, language);
    inputs.devices = audio::read_audio_settings(*store).value_or(audio::AudioSettings{});
    inputs.last_at_ms = last_segment_at_ms(*store, meeting_id).value_or(0);
    return inputs;
}

std::expected<std::optional<std::string>, TranscriptionError> end_previous(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::unexpected(locked());
    auto guard = live->current.lock();
    if (guard.poisoned()) return std::unexpected(locked());
    // An empty optional is a success that ended nothing, distinct from the error for an
    // unavailable `Live`.
    if (!guard->has_value()) return std::optional<std::string>{};
    LiveSession previous = std::move(**guard);
    guard->reset();
    previous.end();
    log::info(kTarget, "transcrição anterior encerrada para dar lugar à nova",
              {{"reuniao", previous.snapshot.meeting_id}});
    return std::optional<std::string>(previous.snapshot.meeting_id);
}

// Takes the session by value, so each early return has to end it first; the caller no longer has
// it to clean up.
std::expected<std::optional<std::string>, TranscriptionError> store_session(App& app, LiveSession session,
                                                                            const async::Cancel& cancel) {
    auto live = app.state<Live>();
    if (!live) {
        session.end();
        return std::unexpected(locked());
    }
    auto guard = live->current.lock();
    if (guard.poisoned()) {
        session.end();
        return std::unexpected(locked());
    }
    if (cancel.cancelled()) {
        session.end();
        return std::unexpected(TranscriptionError{TranscriptionError::Room{}});
    }
    std::optional<std::string> replaced;
    if (guard->has_value()) {
        // The id is copied out before the assignment below overwrites the old session; the caller
        // uses it to drop that meeting's audio mark.
        replaced = (*guard)->snapshot.meeting_id;
        (*guard)->end();
    }
    *guard = std::move(session);
    return replaced;
}

}  // namespace zub::transcription
