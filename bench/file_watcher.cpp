// The inotify watcher: from a write of a file in a watched folder to the callback (goal: median
// under 5 ms). The idle CPU of a watch is checked by "idle_cpu_ms": the process's CPU time over
// 200 ms of a watch with nothing happening.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/file_watcher.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub::platform;
namespace fs = std::filesystem;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_WriteToCallback(benchmark::State& state) {
    zub::test::TempDir dir;
    const auto file = dir / "Ata.docx";
    std::mutex mutex;
    std::condition_variable seen;
    bool modified = false;
    auto watcher = make_system_file_watcher();
    auto watch = watcher->watch(dir.path(), [&](const FileEvent& e) {
        if (e.kind != FileEventKind::modify || e.change != FileChange::data) return;
        std::lock_guard lock(mutex);
        modified = true;
        seen.notify_one();
    });
    if (!watch) {
        state.SkipWithError("watch failed");
        return;
    }
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            modified = false;
        }
        [[maybe_unused]] auto wrote = ::write(fd, "x", 1);
        std::unique_lock lock(mutex);
        seen.wait(lock, [&] { return modified; });
    }
    ::close(fd);
    const double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["idle_cpu_ms"] = cpu_ms() - before;
}
BENCHMARK(BM_WriteToCallback)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
