#pragma once
// The one way a live transcription ends: the shared state is emptied, what kept the recording
// alive is released in its fixed order, and everyone is told.
#include <string_view>

namespace zub {
class App;
}

namespace zub::transcription {

inline constexpr std::string_view kTranscriptionState = "transcription:state";

/// Ends the live transcription: when one runs, takes it out of `Live`, drops its meeting's entry
/// in `ComAudio`, logs INFO "transcrição ao vivo encerrada" and ends the session (captures,
/// session, room membership, room sender), all under the `Live` lock; in every case then runs
/// `announce_transcription_ended`. A poisoned `Live` is left as it is. Any thread; never waits on
/// the network; never fails. Its answer, the idle state, is `transcription_state_json({})`.
void end_live_transcription(App& app);

/// What the interface and the neighbours learn when nothing is transcribed any more: emits
/// "transcription:state" with the idle state, refreshes the floating windows, unbinds the
/// copilot (which emits "copilot:state") and forgets the pending end-of-meeting question.
void announce_transcription_ended(App& app);

}  // namespace zub::transcription
