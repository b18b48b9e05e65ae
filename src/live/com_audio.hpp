#pragma once
// Which live room carries this machine's audio for a meeting (`ComAudio`). The live
// transcription adds and removes the entries; the election of the source reads them too.
#include <optional>
#include <string>
#include <string_view>

namespace zub {
class App;
}

namespace zub::live {

/// The room id `ComAudio` holds for the meeting; none without an entry, without the state or
/// with a poisoned lock. Holds the lock for the look-up only; never waits.
std::optional<std::string> sala_com_audio_da_reuniao(App& app, std::string_view meeting_id);

/// Marks the meeting's audio as going to `room_id` (replacing an earlier room). Never waits.
void mark_room_with_audio(App& app, std::string meeting_id, std::string room_id);

}  // namespace zub::live
