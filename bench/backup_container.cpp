// The backup container's routines on their own (AES-256-GCM sealing and opening, gzip level 6 and
// inflating, each beside the bare library call on this machine) and the whole local work of a backup and of a restore
// over a 70 MB document (2,000 notes, 10,000 chat messages, 300 images): time, the time the Store lock is held (export,
// import) and the peak memory above the starting point as a multiple of the document's size; and
// a member refused at the restore's cap, with its peak memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "backup/container.hpp"
#include "lib/json/strict.hpp"
#include "storage/backup_document.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::vector<std::uint8_t>& key() {
    static const std::vector<std::uint8_t> k(32, 0x42);
    return k;
}

// 64 MB shaped like a backup document: JSON text with Base64 runs (images) and prose.
const std::string& sample_text() {
    static const std::string text = [] {
        std::mt19937 rng(3);
        std::string out;
        out.reserve(64u << 20);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        while (out.size() < (64u << 20)) {
            out += R"(["n1","f","Título da nota","corpo da nota com palavras que se repetem bastante",1,2],{"$b64":")";
            for (int i = 0; i < 4096; ++i) out += alphabet[rng() % 64];
            out += "\"}";
        }
        return out;
    }();
    return text;
}

// As backup_create seals: the gzip output is handed over, and its buffer (sized by deflateBound)
// has room for the blob. The copy that stands for it is made outside the timing.
void BM_seal(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        state.PauseTiming();
        std::string plain;
        plain.reserve(text.size() + 1024);
        plain = text;
        state.ResumeTiming();
        auto blob = zub::lacrar_backup(std::move(plain), key(), 1);
        benchmark::DoNotOptimize(blob->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_seal)->Unit(benchmark::kMillisecond)->Iterations(5);

// A plaintext handed over without room to spare: encrypted into a new buffer of the blob's size.
void BM_seal_exact_size(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        state.PauseTiming();
        std::string plain(text);
        plain.shrink_to_fit();
        state.ResumeTiming();
        auto blob = zub::lacrar_backup(std::move(plain), key(), 1);
        benchmark::DoNotOptimize(blob->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_seal_exact_size)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_open(benchmark::State& state) {
    const auto blob = zub::lacrar_backup(sample_text(), key(), 1).value();
    for (auto _ : state) {
        auto plain = zub::abrir_backup(key(), blob);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_open)->Unit(benchmark::kMillisecond)->Iterations(5);

// As backup_restore opens: the downloaded blob is handed over and decrypted in its own buffer
// (the copy that stands for the download is made outside the timing).
void BM_open_in_place(benchmark::State& state) {
    const auto blob = zub::lacrar_backup(sample_text(), key(), 1).value();
    for (auto _ : state) {
        state.PauseTiming();
        std::string downloaded = blob;
        state.ResumeTiming();
        auto plain = zub::abrir_backup(key(), std::move(downloaded));
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_open_in_place)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bare cipher on this machine: OpenSSL's AES-256-GCM over the 64 MB in place, no allocation.
void aes_gcm_bare(benchmark::State& state, bool encrypt) {
    std::string buffer = sample_text();
    const unsigned char nonce[12] = {};
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
        auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
        init(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
        int written = 0;
        auto* p = reinterpret_cast<unsigned char*>(buffer.data());
        update(ctx, p, &written, p, static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(written);
        EVP_CIPHER_CTX_free(ctx);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
void BM_aes_gcm_encrypt_bare(benchmark::State& state) {
    aes_gcm_bare(state, true);
}
void BM_aes_gcm_decrypt_bare(benchmark::State& state) {
    aes_gcm_bare(state, false);
}
BENCHMARK(BM_aes_gcm_encrypt_bare)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_aes_gcm_decrypt_bare)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_gzip(benchmark::State& state) {
    const auto& text = sample_text();
    for (auto _ : state) {
        auto gz = zub::comprimir_backup(text);
        benchmark::DoNotOptimize(gz->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_gzip)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_gunzip(benchmark::State& state) {
    const auto gz = zub::comprimir_backup(sample_text()).value();
    for (auto _ : state) {
        auto text = zub::descomprimir_backup(gz, 1u << 30);
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_gunzip)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bare inflater on this machine: zlib over the whole member in one call, into a buffer
// allocated and touched beforehand.
void BM_gunzip_bare(benchmark::State& state) {
    auto gz = zub::comprimir_backup(sample_text()).value();
    std::string out(sample_text().size() + 1, '\0');
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = reinterpret_cast<Bytef*>(gz.data());
        z.avail_in = static_cast<uInt>(gz.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_gunzip_bare)->Unit(benchmark::kMillisecond)->Iterations(3);

// A member of 1.5 GiB of zeros (about 1.5 MB of gzip), deflated in pieces so the bench never
// holds its content.
std::string zeros_member(std::size_t size) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1u << 20, '\0');
    std::string out;
    char buffer[1u << 16];
    for (std::size_t left = size; true;) {
        const std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(piece);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && status == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// A member that inflates past the restore's cap (1 GiB): how long until it is refused, and the
// peak memory above the starting point as a multiple of the cap (the inflated room never passes
// the cap plus one byte, and its last growth copies at most half of it).
void BM_gunzip_refused_at_the_cap(benchmark::State& state) {
    const std::size_t cap = std::size_t{1} << 30;
    const auto member = zeros_member(cap + cap / 2);
    std::int64_t peak_above = 0;
    for (auto _ : state) {
        reset_peak();
        const auto start = resident_bytes();
        if (zub::descomprimir_backup(member, cap)) state.SkipWithError("a member past the cap was accepted");
        peak_above = std::max(peak_above, peak_bytes() - start);
    }
    state.counters["member_MB"] = static_cast<double>(member.size()) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak_above) / 1e6;
    state.counters["peak_per_cap"] = static_cast<double>(peak_above) / static_cast<double>(cap);
}
BENCHMARK(BM_gunzip_refused_at_the_cap)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<std::uint8_t> noise(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// 2,000 notes, 10,000 chat messages and 300 images of 160 KiB: a document of about 70 MB.
struct Filled {
    zub::test::TempDir dir;
    std::shared_ptr<zub::Store> store;

    Filled() {
        store = zub::open_store(dir.path()).value();
        std::mt19937 rng(7);
        auto ok = store->with([&](zub::db::Connection& db) -> zub::StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            ZUB_TRY_VOID(db.run("INSERT INTO chats VALUES ('c', NULL, 'Conversa', 1, 1)"));
            for (int i = 0; i < 10'000; ++i) {
                ZUB_TRY_VOID(
                    db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c', 'user', ?1, 1)",
                           "mensagem " + std::to_string(i) + " " + std::string(300, 'm')));
                if (i < 300) {
                    ZUB_TRY_VOID(
                        db.run("INSERT INTO chat_images (message_id, name, mime, bytes) VALUES (?1, "
                               "'i.png', 'image/png', ?2)",
                               db.last_insert_rowid(), zub::db::Blob{noise(rng, 160 * 1024)}));
                }
            }
            for (int i = 0; i < 2000; ++i) {
                ZUB_TRY_VOID(db.run("INSERT INTO notebook_notes VALUES (?1, NULL, 'Nota', ?2, 1, 1)",
                                    "n" + std::to_string(i), std::string(1500, 'x')));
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

// export (Store lock) → text → gzip → seal: what backup_create does before the network.
void BM_create_local_work(benchmark::State& state) {
    auto& f = filled();
    std::size_t document_size = 0, blob_size = 0;
    double lock_s = 0;
    std::int64_t peak_above = 0;
    for (auto _ : state) {
        reset_peak();
        const auto start = resident_bytes();
        std::string gz;
        {
            const auto t0 = Clock::now();
            auto document = zub::export_local_tables(*f.store).value();
            lock_s = seconds_since(t0);
            std::string text = zub::backup_document_text(document);
            document = nlohmann::json();
            document_size = text.size();
            gz = zub::comprimir_backup(text).value();
        }
        auto blob = zub::lacrar_backup(std::move(gz), key(), 1).value();
        blob_size = blob.size();
        peak_above = std::max(peak_above, peak_bytes() - start);
        benchmark::DoNotOptimize(blob.data());
    }
    state.counters["document_MB"] = static_cast<double>(document_size) / 1e6;
    state.counters["blob_MB"] = static_cast<double>(blob_size) / 1e6;
    state.counters["store_lock_s"] = lock_s;
    state.counters["peak_per_document"] = static_cast<double>(peak_above) / static_cast<double>(document_size);
}
BENCHMARK(BM_create_local_work)->Unit(benchmark::kMillisecond)->Iterations(2);

// open → gunzip → parse → import (Store lock): what backup_restore does after the downloads.
void BM_restore_local_work(benchmark::State& state) {
    auto& f = filled();
    std::string text = zub::backup_document_text(zub::export_local_tables(*f.store).value());
    const std::size_t document_size = text.size();
    const std::string blob = zub::lacrar_backup(zub::comprimir_backup(text).value(), key(), 1).value();
    std::string().swap(text);
    double lock_s = 0;
    std::int64_t peak_above = 0;
    for (auto _ : state) {
        reset_peak();
        const auto start = resident_bytes();
        {
            // As backup_restore: the downloaded blob (a copy here, outside the timing but inside
            // the memory figure) is handed over and opened in its own buffer.
            state.PauseTiming();
            std::string downloaded = blob;
            state.ResumeTiming();
            auto plain = zub::abrir_backup(key(), std::move(downloaded)).value();
            auto inflated = zub::descomprimir_backup(plain, 1u << 30).value();
            std::string().swap(plain);
            auto document = zub::json::parse_strict(inflated).value();
            std::string().swap(inflated);
            const auto t0 = Clock::now();
            if (!zub::import_local_tables(*f.store, std::move(document))) state.SkipWithError("import failed");
            lock_s = seconds_since(t0);
        }
        peak_above = std::max(peak_above, peak_bytes() - start);
    }
    state.counters["document_MB"] = static_cast<double>(document_size) / 1e6;
    state.counters["import_s"] = lock_s;
    state.counters["peak_per_document"] = static_cast<double>(peak_above) / static_cast<double>(document_size);
}
BENCHMARK(BM_restore_local_work)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
