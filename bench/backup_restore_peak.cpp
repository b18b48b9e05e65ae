// The peak memory of a restore's local work (open, inflate, parse, import: `restore_local_blob`, as
// backup_restore runs it after the downloads) on a large document, and of a backup refused at the
// cap. The document is chat images of random bytes, ZUB_BENCH_RESTORE_MB megabytes of document
// text (default 256; 1000 for the figure near the 1 GiB cap). Counters: `document_MB`, `peak_MB`
// (the resident peak above the start, plus the blob, which is resident before and taken over) and
// `peak_per_document` (goal: about 2); for the refused backup (cap: half the document) the same
// without a blob (goal: about 1, the exported document alone).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/container.hpp"
#include "backup/local_work.hpp"
#include "storage/backup_document.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t kImageBytes = 8u << 20;

std::int64_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    }
    return -1;
}
// What malloc holds free goes back first (so memory freed before cannot hide what a step takes
// anew); then writing "5" to clear_refs drops the high-water mark to what is resident now.
std::int64_t reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_bytes("VmRSS:");
}

std::size_t document_megabytes() {
    const char* text = std::getenv("ZUB_BENCH_RESTORE_MB");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 256;
}

zub::backup::BackupKey key() {
    zub::backup::BackupKey k;
    k.bytes.assign(zub::kBackupKeySize, 0x42);
    k.version = 1;
    return k;
}

// Images of random bytes until the document's text (Base64 of the images) reaches the size asked.
struct Source {
    zub::test::TempDir dir;
    std::shared_ptr<zub::Store> store;
    std::size_t document = 0;

    Source() {
        store = zub::open_store(dir.path()).value();
        const std::size_t images = document_megabytes() * 1'000'000 * 3 / 4 / kImageBytes + 1;
        std::mt19937_64 rng(5);
        std::vector<std::uint8_t> image(kImageBytes);
        auto ok = store->with([&](zub::db::Connection& db) -> zub::StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            ZUB_TRY_VOID(db.run("INSERT INTO chats VALUES ('c', NULL, 'Conversa', 1, 1)"));
            for (std::size_t i = 0; i < images; ++i) {
                for (std::size_t b = 0; b + 8 <= image.size(); b += 8) {
                    const std::uint64_t word = rng();
                    std::memcpy(image.data() + b, &word, 8);
                }
                ZUB_TRY_VOID(
                    db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c', 'user', 'x', 1)"));
                ZUB_TRY_VOID(
                    db.run("INSERT INTO chat_images (message_id, name, mime, bytes) VALUES (?1, 'i.png', "
                           "'image/png', ?2)",
                           db.last_insert_rowid(), zub::db::Blob{image}));
            }
            return tx.commit();
        });
        if (!ok) throw std::runtime_error("fill");
        document = zub::backup_document_text(zub::export_local_tables(*store).value()).size();
    }
};

Source& source() {
    static Source s;
    return s;
}

void BM_restore_peak(benchmark::State& state) {
    auto& s = source();
    const std::size_t cap = std::max<std::size_t>(s.document, std::size_t{1} << 30);
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string blob =
            zub::lacrar_backup(zub::backup::compressed_local_document(*s.store, cap).value(), key().bytes, 1).value();
        const auto blob_size = static_cast<std::int64_t>(blob.size());
        zub::test::TempDir target_dir;
        auto target = zub::open_store(target_dir.path()).value();
        state.ResumeTiming();
        const std::int64_t start = reset_peak();
        if (!zub::backup::restore_local_blob(*target, std::move(blob), key(), cap)) state.SkipWithError("restore");
        peak = std::max(peak, static_cast<double>(status_bytes("VmHWM:") - start + blob_size));
    }
    state.counters["document_MB"] = static_cast<double>(s.document) / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_per_document"] = peak / static_cast<double>(s.document);
}
BENCHMARK(BM_restore_peak)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_backup_refused_at_the_cap_peak(benchmark::State& state) {
    auto& s = source();
    double peak = 0;
    for (auto _ : state) {
        const std::int64_t start = reset_peak();
        if (zub::backup::compressed_local_document(*s.store, s.document / 2)) state.SkipWithError("not refused");
        peak = std::max(peak, static_cast<double>(status_bytes("VmHWM:") - start));
    }
    state.counters["document_MB"] = static_cast<double>(s.document) / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_per_document"] = peak / static_cast<double>(s.document);
}
BENCHMARK(BM_backup_refused_at_the_cap_peak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
