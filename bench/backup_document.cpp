// Backup export and import with 50 MB of images (50 chat images and 50 whiteboard images of
// 512 KiB each, plus some text rows): time, and the peak memory above the starting point as a
// multiple of the document's size (goal: under 3x). Export counts building the document and
// writing it as text; import counts reading the text and replacing the tables.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "lib/json/strict.hpp"
#include "storage/backup_document.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kImages = 50;
constexpr std::size_t kImageBytes = 512 * 1024;

// Resident-set high-water mark (VmHWM) in bytes; writing "5" to clear_refs resets it to the
// current resident size, so each measured step starts from where it stands.
std::int64_t read_status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
    }
    return -1;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::int64_t peak_bytes() {
    return read_status_kb("VmHWM:") * 1024;
}
std::int64_t resident_bytes() {
    return read_status_kb("VmRSS:") * 1024;
}

std::vector<std::uint8_t> noise(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

struct Filled {
    zub::test::TempDir dir;
    std::shared_ptr<zub::Store> store;

    Filled() {
        store = zub::open_store(dir.path()).value();
        std::mt19937 rng(7);
        auto ok = store->with([&](zub::db::Connection& db) -> zub::StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            ZUB_TRY_VOID(db.run("INSERT INTO chats VALUES ('c', NULL, 'Conversa', 1, 1)"));
            for (int i = 0; i < kImages; ++i) {
                auto image = noise(rng, kImageBytes);
                ZUB_TRY_VOID(
                    db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c', 'user', ?1, 1)",
                           "mensagem " + std::to_string(i)));
                ZUB_TRY_VOID(
                    db.run("INSERT INTO chat_images (message_id, name, mime, bytes) VALUES (?1, 'i.png', "
                           "'image/png', ?2)",
                           db.last_insert_rowid(), zub::db::Blob{image}));
                auto drawing = noise(rng, kImageBytes);
                ZUB_TRY_VOID(db.run("INSERT INTO whiteboard_files VALUES ('nota:notebook:n', ?1, 'image/png', ?2, 1)",
                                    "arquivo" + std::to_string(i), zub::db::Blob{drawing}));
            }
            for (int i = 0; i < 2000; ++i) {
                ZUB_TRY_VOID(db.run("INSERT INTO notebook_notes VALUES (?1, NULL, 'Nota', ?2, 1, 1)",
                                    "n" + std::to_string(i), std::string(500, 'x')));
            }
            return tx.commit();
        });
        if (!ok) throw std::runtime_error("fill");
    }
};

Filled& filled() {
    static Filled f;
    return f;
}

void BM_backup_export(benchmark::State& state) {
    auto& f = filled();
    std::size_t document_size = 0;
    std::int64_t peak_above = 0;
    for (auto _ : state) {
        reset_peak();
        auto start = resident_bytes();
        std::string text;
        {
            auto document = zub::export_local_tables(*f.store).value();
            text = zub::backup_document_text(document);
        }
        peak_above = std::max(peak_above, peak_bytes() - start);
        document_size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["document_MB"] = static_cast<double>(document_size) / 1e6;
    state.counters["peak_above_start_MB"] = static_cast<double>(peak_above) / 1e6;
    state.counters["peak_per_document"] = static_cast<double>(peak_above) / static_cast<double>(document_size);
}
BENCHMARK(BM_backup_export)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_backup_import(benchmark::State& state) {
    auto& f = filled();
    std::string text = zub::backup_document_text(zub::export_local_tables(*f.store).value());
    const std::size_t document_size = text.size();
    std::int64_t peak_above = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;
        state.ResumeTiming();
        reset_peak();
        auto start = resident_bytes();
        {
            auto document = zub::json::parse_strict(copy).value();
            std::string().swap(copy);  // the caller lets go of the text once it is read
            if (!zub::import_local_tables(*f.store, std::move(document))) state.SkipWithError("import failed");
        }
        peak_above = std::max(peak_above, peak_bytes() - start);
    }
    state.counters["document_MB"] = static_cast<double>(document_size) / 1e6;
    state.counters["peak_above_start_MB"] = static_cast<double>(peak_above) / 1e6;
    // The text being read is part of what the import holds, so it counts in the peak but is
    // already resident at the start; the ratio below adds it back.
    state.counters["peak_per_document"] =
        static_cast<double>(peak_above + static_cast<std::int64_t>(document_size)) / static_cast<double>(document_size);
}
BENCHMARK(BM_backup_import)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
