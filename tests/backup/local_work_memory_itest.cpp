// The memory the local work of a restore and of a backup holds, measured as the process's peak
// resident memory (VmHWM) from a fresh start: a restore holds the blob, then the inflated text
// beside the parsed document, each let go when the next step has what it needs, so about twice
// its document at its peak; a backup whose text would pass the cap stops before building it.
// The document is chat images of random bytes (Base64 in the text, which gzip barely shrinks),
// large enough that every big buffer is mapped on its own and given back when freed.
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/container.hpp"
#include "backup/local_work.hpp"
#include "storage/backup_document.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

constexpr int kImages = 24;
constexpr std::size_t kImageBytes = 2u << 20;  // 48 MiB of images: a document of about 67 MB
constexpr std::size_t kCap = std::size_t{1} << 30;

void fill(Store& store) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> image(kImageBytes);
    auto ok = store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(db.run("INSERT INTO chats VALUES ('c', NULL, 'Conversa', 1, 1)"));
        for (int i = 0; i < kImages; ++i) {
            for (auto& b : image) b = static_cast<std::uint8_t>(rng());
            ZUB_TRY_VOID(db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c', 'user', ?1, 1)",
                                "imagem " + std::to_string(i)));
            ZUB_TRY_VOID(
                db.run("INSERT INTO chat_images (message_id, name, mime, bytes) VALUES (?1, 'i.png', "
                       "'image/png', ?2)",
                       db.last_insert_rowid(), db::Blob{image}));
        }
        return tx.commit();
    });
    ASSERT_TRUE(ok);
}

std::size_t document_size(Store& store) {
    return backup_document_text(export_local_tables(store).value()).size();
}

backup::BackupKey test_key() {
    backup::BackupKey key;
    key.bytes.assign(kBackupKeySize, 0x42);
    key.version = 1;
    return key;
}

// The peak resident memory above what was resident when it was reset. What malloc holds free is
// given back first, so memory freed before the window cannot hide what the step takes anew.
class PeakWindow {
public:
    PeakWindow() {
        malloc_trim(0);
        test::reset_peak_rss();
        start_ = resident();
    }
    std::int64_t above_start() const { return std::int64_t{test::status_kib("VmHWM")} * 1024 - start_; }
    static std::int64_t resident() { return std::int64_t{test::status_kib("VmRSS")} * 1024; }

private:
    std::int64_t start_ = 0;
};

class LocalWorkMemory : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks resident: the peak says nothing there";
#endif
        source = open_store(source_dir.path()).value();
        fill(*source);
        document = document_size(*source);
        ASSERT_GT(document, 60'000'000u);
    }

    test::TempDir source_dir;
    std::shared_ptr<Store> source;
    std::size_t document = 0;
};

// The blob counts as held by the restore from the start (it is resident before and taken over).
// Held at once: the plaintext and the text it inflates to, then that text and the parsed document;
// at most about 2x (1.76x measured). The decrypted blob and the text kept through the parse and
// the import, or the text grown by copies near a doubling, made it about 2.8x.
TEST_F(LocalWorkMemory, a_restore_holds_about_twice_its_document_at_its_peak) {
    std::string blob =
        lacrar_backup(backup::compressed_local_document(*source, kCap).value(), test_key().bytes, 1).value();
    const auto blob_size = static_cast<std::int64_t>(blob.size());
    test::TempDir target_dir;
    auto target = open_store(target_dir.path()).value();

    PeakWindow window;
    auto restored = backup::restore_local_blob(*target, std::move(blob), test_key(), kCap);
    const std::int64_t held = window.above_start() + blob_size;
    ASSERT_TRUE(restored) << backup_error_code(restored.error());
    EXPECT_EQ(export_local_tables(*target).value()["tabelas"], export_local_tables(*source).value()["tabelas"]);
    const double per_document = static_cast<double>(held) / static_cast<double>(document);
    RecordProperty("peak_per_document", std::to_string(per_document));
    EXPECT_LT(per_document, 2.25) << held << " bytes held at the peak for a document of " << document;
}

// The text is counted before it is written, and the count stops at the cap: the refused backup
// holds the exported document alone, not its whole text beside it as well.
TEST_F(LocalWorkMemory, a_backup_past_the_cap_stops_before_building_its_text) {
    const std::size_t cap = document / 2;
    PeakWindow window;
    auto gz = backup::compressed_local_document(*source, cap);
    const std::int64_t held = window.above_start();
    ASSERT_FALSE(gz);
    EXPECT_EQ(backup_error_code(gz.error()), "backup_too_large");
    const double per_document = static_cast<double>(held) / static_cast<double>(document);
    RecordProperty("peak_per_document", std::to_string(per_document));
    EXPECT_LT(per_document, 1.5) << held << " bytes held at the peak for a document of " << document;

    // At the cap exactly it is made.
    EXPECT_TRUE(backup::compressed_local_document(*source, document));
    EXPECT_FALSE(backup::compressed_local_document(*source, document - 1));
}

}  // namespace
}  // namespace zub
