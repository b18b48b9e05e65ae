#pragma once
// What the call area needs of this machine's live transcription: whether one runs, and a way to
// end it. The live transcription lives above this area (its end clears the end-of-meeting
// question), so its end is attached here at start-up instead of being called directly.
#include <functional>

namespace zub {
class App;
}

namespace zub::call {

/// Ends this machine's live transcription through the end attached by start-up. With none
/// attached it logs a WARN and only forgets the end-of-meeting question. Any thread.
void end_transcription(App& app);

/// Attaches the live transcription's end (replacing an earlier one). Any thread.
void attach_transcription_end(App& app, std::function<void(App&)> fim);

}  // namespace zub::call
