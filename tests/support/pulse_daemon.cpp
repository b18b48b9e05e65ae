/*
 * Runs a private PulseAudio daemon in a temporary folder, with a null sink as the speaker and a
 * FIFO-fed source as the microphone. The constructor finds the programs, writes the startup
 * script, launches the daemon and polls it with `pactl`; only once it answers is `PULSE_SERVER`
 * set for the test process itself. After that, tests feed a source with `write_samples` and play
 * sound with `play_on_speaker`. `PulseEnvironment` owns the one shared instance for the length of
 * the test run.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {
namespace {

using namespace std::chrono_literals;

// Set by `SetUp` and deleted by `TearDown`.
PulseDaemon* g_daemon = nullptr;

}  // namespace

struct PulseDaemon::Impl {
    // Declared first so that it is destroyed last: the process object goes while the folder
    // holding its socket and FIFOs still exists.
    TempDir dir;
    std::optional<Child> process;
    std::string pactl_path;
    std::string pacat_path;
    std::map<std::string, int> writers;  // FIFO descriptors by source name

    // The home, runtime folder and server address all lead into the temporary folder, so `pactl`
    // and `pacat` talk to this daemon and not to the desktop's.
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "PULSE_SERVER=unix:" + (dir / "run" / "native").string()};
    }
};

// A missing program or a daemon that fails to start does not throw: the constructor returns early
// with the reason in `why_`, and `ok_` is not set.
PulseDaemon::PulseDaemon() : impl_(std::make_unique<Impl>()) {
    auto daemon = find_program("pulseaudio");
    auto pactl_program = find_program("pactl");
    auto pacat = find_program("pacat");
    if (!daemon || !pactl_program || !pacat) {
        why_ = "pulseaudio and pulseaudio-utils are not installed (scripts/install-deps.sh)";
        return;
    }
    impl_->pactl_path = *pactl_program;
    impl_->pacat_path = *pacat;
    auto& dir = impl_->dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    server_ = "unix:" + (dir / "run" / "native").string();
    // The script replaces the default configuration: only what the tests use is loaded, and the
    // socket takes anonymous clients so no cookie is needed.
    write_file(dir / "default.pa",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "run" / "native").string() +
                   "\n"
                   "load-module module-null-sink sink_name=speaker rate=48000 channels=2\n"
                   "load-module module-pipe-source source_name=mic file=" +
                   fifo("mic") +
                   " format=s16le rate=48000 channels=1\n"
                   "set-default-sink speaker\n"
                   "set-default-source mic\n");
    // Staying in the foreground keeps the daemon a direct child, so the destructor's signals reach
    // it. The idle time of -1 stops it from leaving while no client is connected.
    impl_->process.emplace(
        std::vector<std::string>{*daemon, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                 "--log-level=warning", "-F", (dir / "default.pa").string()},
        impl_->env());
    if (!impl_->process->started()) {
        why_ = "pulseaudio did not start";
        return;
    }
    // The socket appears some time after the launch, hence the polling. The deadline is tested
    // only between polls, and one `pactl` call may take 10 s, so a poll begun at 14 s can end near
    // 24 s.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pactl({"info"})) {
            ok_ = true;
            break;
        }
        // A wait of zero seconds only asks whether the daemon has already exited, which ends the
        // polling early.
        if (impl_->process->wait_exit(std::chrono::seconds(0))) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!ok_) {
        impl_->process->wait_for_output("\x01", 1s);
        why_ = "pulseaudio did not answer: " + impl_->process->output();
        return;
    }
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseDaemon::~PulseDaemon() {
    for (auto& [name, fd] : impl_->writers) ::close(fd);
    if (impl_->process && impl_->process->started()) {
        impl_->process->signal(SIGTERM);
        // The daemon gets 5 s to end after SIGTERM before it is killed.
        if (!impl_->process->wait_exit(5s)) impl_->process->signal(SIGKILL);
    }
    ::unsetenv("PULSE_SERVER");
}

// Gives the program's output, or nothing when it exits with an error or has not finished within 10
// s.
std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{impl_->pactl_path};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, impl_->env());
    auto status = child.wait_exit(10s);
    if (!status || *status != 0) return std::nullopt;
    return child.output();
}

std::string PulseDaemon::fifo(const std::string& name) const {
    return (impl_->dir / ("fifo-" + name)).string();
}

std::optional<int> PulseDaemon::load_pipe_source(const std::string& name) {
    auto out = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo(name), "format=s16le",
                      "rate=48000", "channels=1"});
    if (!out) return std::nullopt;
    // `pactl` prints the new module's index, so "23\n" gives 23, the number `unload_module` takes.
    // Output without a number makes `stoi` throw, which becomes an empty result.
    try {
        return std::stoi(*out);
    } catch (...) {
        return std::nullopt;
    }
}

bool PulseDaemon::unload_module(int index) {
    return pactl({"unload-module", std::to_string(index)}).has_value();
}

bool PulseDaemon::write_samples(const std::string& name, const std::vector<std::int16_t>& samples) {
    // A name seen for the first time gets 0 here, which counts as not open yet. The descriptor
    // then stays in the map for later calls, and the destructor closes it.
    auto& fd = impl_->writers[name];
    // With `O_NONBLOCK`, opening a FIFO that has no reader fails at once instead of hanging the
    // test, and a full pipe makes the write fail or fall short.
    if (fd <= 0) fd = ::open(fifo(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Removed so that the destructor does not close -1 and the next call tries to open again.
        impl_->writers.erase(name);
        return false;
    }
    auto bytes = static_cast<ssize_t>(samples.size() * sizeof(std::int16_t));
    // True only when all bytes went in: 480 samples are 960 bytes, or 10 ms of sound. After a
    // partial write the bytes already taken stay in the pipe.
    return ::write(fd, samples.data(), static_cast<std::size_t>(bytes)) == bytes;
}

bool PulseDaemon::play_on_speaker(const std::vector<std::int16_t>& samples) {
    auto file = impl_->dir / "play.raw";
    write_file(file, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t)));
    Child child({impl_->pacat_path, "--playback", "--device=speaker", "--format=s16le", "--rate=48000", "--channels=1",
                 "--raw", file.string()},
                impl_->env());
    // Playback runs in real time, so 48000 samples take about a second and a clip must stay well
    // under 20 s.
    auto status = child.wait_exit(20s);
    return status && *status == 0;
}

void PulseEnvironment::SetUp() {
    // Stored before the check, so `TearDown` also deletes a daemon that failed to start.
    g_daemon = new PulseDaemon();
    ASSERT_TRUE(g_daemon->ok()) << g_daemon->why();
}

void PulseEnvironment::TearDown() {
    delete g_daemon;
    g_daemon = nullptr;
}

// Null before `SetUp` and after `TearDown`.
PulseDaemon* PulseEnvironment::daemon() {
    return g_daemon;
}

}  // namespace zub::test
