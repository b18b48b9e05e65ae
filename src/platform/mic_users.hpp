#pragma once
// The applications that hold the microphone now. Each is named by its application key: the
// executable's full path with every path separator written as "#", so the text after the last
// "#" is the executable's file name. Linux: the sound server's recording streams
// (src/platform/linux/mic_users_pulse.cpp); tests: FakeMicUsers.
#include <expected>
#include <memory>
#include <set>
#include <string>

namespace zub::platform {

class MicUsers {
public:
    virtual ~MicUsers() = default;
    /// The keys of the applications recording from a microphone now, or a text that says why
    /// they cannot be read (no sound server). Blocks (a round trip to the sound server): run it
    /// on the blocking pool. Any thread; several calls may run at once.
    virtual std::expected<std::set<std::string>, std::string> users() = 0;
};

/// The system's microphone users (PulseAudio, or PipeWire's pulse server).
std::shared_ptr<MicUsers> make_system_mic_users();

}  // namespace zub::platform
