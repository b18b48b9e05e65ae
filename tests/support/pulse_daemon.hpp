#pragma once
// A private PulseAudio daemon for the audio tests: its own runtime folder, home and socket, a
// null sink "speaker" (the default output, whose monitor is its loopback) and a pipe source "mic"
// (the default input, fed by writing 48 kHz mono 16-bit samples into a FIFO). No desktop session
// or system daemon is touched; the process's PULSE_SERVER points at it while it runs.
//
// As root the daemon prints that it is not meant to run as root without --system and goes on:
// it runs as a per-user daemon of root with everything in its own folders (no --system, whose
// shared system-wide instance is what the warning is about).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zub::test {

class PulseDaemon {
public:
    /// Starts the daemon and waits until it answers (up to 15 s); `ok()` says whether it did.
    PulseDaemon();
    /// Stops the daemon and removes its folder.
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool ok() const { return ok_; }
    /// Why it did not start (its output).
    const std::string& why() const { return why_; }
    /// "unix:<socket>".
    const std::string& server() const { return server_; }

    /// Runs pactl against the daemon; its output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;
    /// Loads a pipe source named `name` (mono 48 kHz s16) and answers its module index.
    std::optional<int> load_pipe_source(const std::string& name);
    /// Unloads a module by index.
    bool unload_module(int index);
    /// The FIFO that feeds the pipe source `name`.
    std::string fifo(const std::string& name) const;
    /// Writes samples into the pipe source `name` (never blocks; false when the FIFO is full).
    bool write_samples(const std::string& name, const std::vector<std::int16_t>& samples);
    /// Plays samples (48 kHz mono s16) on the null sink through pacat and waits for it to finish.
    bool play_on_speaker(const std::vector<std::int16_t>& samples);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
    std::string why_;
    std::string server_;
};

/// One daemon for the whole test binary: started before the first test, stopped after the last.
class PulseEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    /// The running daemon (null before SetUp).
    static PulseDaemon* daemon();
};

}  // namespace zub::test
