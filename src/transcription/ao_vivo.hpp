#pragma once
// The end of this machine's live transcription, in the least form the other areas need before
// the live transcription itself is built: the shared state is emptied and everyone is told.
#include <string_view>

namespace zub {
class App;
}

namespace zub::transcription {

inline constexpr std::string_view kTranscriptionState = "transcription:state";

/// Ends the live transcription: when one runs, takes it out of `Live` (its room sender goes with
/// it), drops its meeting's entry in `ComAudio` and logs INFO "transcrição ao vivo encerrada";
/// in every case then emits "transcription:state" with the idle state and unbinds the copilot
/// (which emits "copilot:state"). Any thread; never waits on the network; never fails.
void end_live_transcription(App& app);

}  // namespace zub::transcription
