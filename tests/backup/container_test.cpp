// The backup container (AES-256-GCM under the backend's key) and its gzip member, on memory.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_error.hpp"
#include "backup/container.hpp"
#include "backup/records.hpp"
#include "support/processes.hpp"

namespace zub {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes key_of(std::uint8_t fill, std::size_t size = 32) {
    Bytes key(size);
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(fill + i);
    return key;
}

std::string sealed(const std::string& plain, const Bytes& key, std::uint8_t version = 7) {
    auto blob = lacrar_backup(plain, key, version);
    EXPECT_TRUE(blob.has_value());
    return blob.value_or("");
}

bool unreadable(const BackupResult<std::string>& r) {
    return !r && r.error() == BackupError::unreadable();
}

TEST(BackupContainer, a_sealed_blob_has_the_layout_and_opens_to_its_plaintext) {
    const auto key = key_of(1);
    const std::string plain = "the document";
    const auto blob = sealed(plain, key, 200);
    ASSERT_EQ(blob.size(), plain.size() + 35);
    EXPECT_EQ(blob.substr(0, 6), "ZUBBK1");
    EXPECT_EQ(static_cast<std::uint8_t>(blob[6]), 200);
    EXPECT_EQ(abrir_backup(key, blob).value(), plain);

    // Two seals of one plaintext differ (fresh nonces) and both open.
    const auto again = sealed(plain, key, 200);
    EXPECT_NE(blob, again);
    EXPECT_NE(blob.substr(7, 12), again.substr(7, 12));
    EXPECT_EQ(abrir_backup(key, again).value(), plain);

    // The empty plaintext seals to exactly 35 bytes.
    const auto empty = sealed("", key);
    EXPECT_EQ(empty.size(), 35u);
    EXPECT_EQ(abrir_backup(key, empty).value(), "");
}

TEST(BackupContainer, a_blob_built_from_the_layout_equals_the_sealed_one) {
    const auto key = key_of(9);
    BackupNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string plain = "conteúdo com acentos e um pouco mais de texto";
    auto blob = lacrar_backup_with_nonce(plain, key, 3, nonce);
    ASSERT_TRUE(blob.has_value());

    // The same cipher run by hand: header as associated data, ciphertext, then the tag.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    const std::string header = std::string("ZUBBK1") + char(3);
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()), 7), 1);
    std::string cipher(plain.size(), '\0');
    ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &n), 1);
    unsigned char tag[16];
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(ctx);
    const std::string expected =
        header + std::string(nonce.begin(), nonce.end()) + cipher + std::string(reinterpret_cast<const char*>(tag), 16);
    EXPECT_EQ(*blob, expected);
}

TEST(BackupContainer, every_damaged_or_short_blob_and_every_wrong_key_is_unreadable) {
    const auto key = key_of(1);
    const auto blob = sealed("some plaintext", key);
    const auto empty_blob = sealed("", key);

    struct Case {
        const char* name;
        std::string blob;
        Bytes key;
    };
    auto flipped = [&](std::size_t at) {
        std::string b = blob;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    const std::vector<Case> cases = {
        {"length 0", "", key},
        {"length 18", blob.substr(0, 18), key},
        {"length 19 with the magic", blob.substr(0, 19), key},
        {"length 34 with the magic", empty_blob.substr(0, 34), key},
        {"wrong magic", "ZUBBK2" + blob.substr(6), key},
        {"flipped version byte", flipped(6), key},
        {"flipped nonce byte", flipped(10), key},
        {"flipped ciphertext byte", flipped(20), key},
        {"flipped tag byte", flipped(blob.size() - 1), key},
        {"one byte cut", blob.substr(0, blob.size() - 1), key},
        {"one byte added", blob + "x", key},
        {"wrong key", blob, key_of(2)},
        {"16-byte key", blob, key_of(1, 16)},
        {"31-byte key", blob, key_of(1, 31)},
        {"33-byte key", blob, key_of(1, 33)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(unreadable(abrir_backup(c.key, c.blob))) << c.name;
        // Opened in its own buffer: unreadable too, and no decrypted byte is left in it.
        std::string owned = c.blob;
        EXPECT_TRUE(unreadable(abrir_backup(c.key, std::move(owned)))) << c.name;
        EXPECT_EQ(owned.find("plaintext"), std::string::npos) << c.name;
    }

    // The 35-byte empty blob opens; sealing refuses keys that are not 32 bytes.
    EXPECT_TRUE(abrir_backup(key, empty_blob).has_value());
    for (std::size_t size : {16u, 31u, 33u}) EXPECT_TRUE(unreadable(lacrar_backup("x", key_of(1, size), 1))) << size;
}

// Sizes around the 19 bytes of header and nonce the text moves by, and larger ones, seal to the
// same blob whether the plaintext's buffer has room for the blob (sealed in it) or not (sealed
// into a new one), and open the same from a view or in the blob's own buffer.
TEST(BackupContainer, sealing_and_opening_in_place_agree_with_the_layout_at_every_size) {
    const auto key = key_of(5);
    BackupNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
    constexpr std::size_t piece = 256 * 1024;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{18}, std::size_t{19}, std::size_t{20},
                             piece - 1, piece, piece + 1, piece + 19, piece + 20, 2 * piece + 5}) {
        std::string plain(size, '\0');
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 11);
        std::string roomy;
        roomy.reserve(size + 100);
        roomy = plain;
        std::string exact = plain;
        exact.shrink_to_fit();
        ASSERT_GE(roomy.capacity(), size + 35) << size;
        auto a = lacrar_backup_with_nonce(std::move(roomy), key, 4, nonce);
        auto b = lacrar_backup_with_nonce(std::move(exact), key, 4, nonce);
        ASSERT_TRUE(a && b) << size;
        EXPECT_EQ(*a, *b) << size;
        ASSERT_EQ(a->size(), size + 35) << size;
        EXPECT_EQ(a->substr(0, 7), std::string("ZUBBK1") + char(4)) << size;
        EXPECT_EQ(a->substr(7, 12), std::string(nonce.begin(), nonce.end())) << size;
        EXPECT_EQ(abrir_backup(key, std::string_view(*a)).value(), plain) << size;
        EXPECT_EQ(abrir_backup(key, std::move(*b)).value(), plain) << size;
    }
}

// --- gzip ----------------------------------------------------------------------------------------

std::string gz(std::string_view data) {
    return comprimir_backup(data).value();
}

TEST(BackupGzip, the_member_has_the_fixed_header_and_round_trips) {
    const std::string text(100'000, 'a');
    const auto member = gz(text);
    const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(member.substr(0, 10), std::string(reinterpret_cast<const char*>(header), 10));
    EXPECT_LT(member.size(), text.size() / 50);
    EXPECT_EQ(descomprimir_backup(member, 1 << 20).value(), text);
    EXPECT_EQ(descomprimir_backup(gz(""), 1 << 20).value(), "");
    // Bytes after the first member are ignored.
    EXPECT_EQ(descomprimir_backup(member + gz("second") + "junk", 1 << 20).value(), text);
}

TEST(BackupGzip, a_damaged_truncated_foreign_or_oversized_member_is_unreadable) {
    const std::string text = "{\"formato\":\"zub-backup\",\"versao\":1}";
    const auto member = gz(text);
    auto with = [&](std::size_t at, unsigned char value) {
        std::string m = member;
        m[at] = static_cast<char>(value);
        return m;
    };
    std::string zlib_stream(compressBound(text.size()), '\0');
    uLongf zlib_size = zlib_stream.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib_stream.data()), &zlib_size,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    zlib_stream.resize(zlib_size);

    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not gzip", "plain text that is not compressed"},
        {"a zlib stream", zlib_stream},
        {"bad CRC", with(member.size() - 8, static_cast<unsigned char>(member[member.size() - 8] ^ 0xFF))},
        {"bad length", with(member.size() - 4, static_cast<unsigned char>(member[member.size() - 4] ^ 0xFF))},
        {"truncated trailer", member.substr(0, member.size() - 1)},
        {"truncated deflate stream", member.substr(0, 14)},
        {"header only", member.substr(0, 10)},
    };
    for (const auto& c : cases) EXPECT_TRUE(unreadable(descomprimir_backup(c.data, 1 << 20))) << c.name;

    // A bomb: 4 MiB of zeros compress to a few KiB, and inflate past a 1 MiB cap.
    const auto bomb = gz(std::string(4u << 20, '\0'));
    EXPECT_LT(bomb.size(), 16'384u);
    EXPECT_TRUE(unreadable(descomprimir_backup(bomb, 1u << 20)));
    EXPECT_EQ(descomprimir_backup(bomb, 4u << 20).value().size(), 4u << 20);
}

// The trailer's stated length is only checked at the end: a blob that claims a gigabyte gets
// room for what it inflates to, not for its claim. Here the four bytes after the member read as
// a stated length of about 1 GiB.
TEST(BackupGzip, the_output_grows_with_what_is_inflated_not_with_the_stated_length) {
    const std::string text = "{\"formato\":\"zub-backup\",\"versao\":1}";
    const std::string claims_a_gigabyte = gz(text) + "\xff\xff\xff\x3f";
    auto out = descomprimir_backup(claims_a_gigabyte, std::size_t{1} << 30);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
    EXPECT_LT(out->capacity(), std::size_t{1} << 20);

    const std::string large(3u << 20, 'x');  // grows past its first room a few times
    auto grown = descomprimir_backup(gz(large), std::size_t{1} << 30);
    ASSERT_TRUE(grown);
    EXPECT_EQ(*grown, large);
    EXPECT_LE(grown->capacity(), 2 * large.size() + 2);
}

// The room grows to the cap plus one byte at most, whatever the string's own growth would make
// of it: a member of the cap, or just past a doubling below it, keeps no room beyond the cap;
// one that passes the cap is refused holding about the cap at its peak, never a full room and a
// copy of it in a new one twice its size.
TEST(BackupGzip, the_room_never_passes_the_cap_and_a_refused_member_peaks_near_it) {
    struct Case {
        std::size_t cap;
        std::size_t inflated;
    };
    const std::vector<Case> accepted = {
        {1u << 20, 1u << 20},
        {3u << 20, 3u << 20},
        {3u << 20, (2u << 20) + 1},
        {(5u << 20) + 3, (5u << 20) + 3},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(std::to_string(c.inflated) + " bytes under a cap of " + std::to_string(c.cap));
        auto out = descomprimir_backup(gz(std::string(c.inflated, 'z')), c.cap);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), c.inflated);
        EXPECT_LE(out->capacity(), c.cap + 1);
        EXPECT_TRUE(unreadable(descomprimir_backup(gz(std::string(c.cap + 1, 'z')), c.cap)));
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed blocks resident a while: the peak says nothing there.
#else
    const std::size_t cap = 64u << 20;
    const auto bomb = gz(std::string(cap + cap / 2, '\0'));
    test::reset_peak_rss();  // the peak starts again from what is resident
    const std::int64_t resident = std::int64_t{test::status_kib("VmRSS")} * 1024;
    ASSERT_LT(std::int64_t{test::status_kib("VmHWM")} * 1024 - resident, std::int64_t{8} << 20)
        << "the peak could not be reset";
    EXPECT_TRUE(unreadable(descomprimir_backup(bomb, cap)));
    const std::int64_t peak = std::int64_t{test::status_kib("VmHWM")} * 1024 - resident;
    EXPECT_LT(peak, static_cast<std::int64_t>(cap + cap / 4)) << "peak above the start: " << peak;
#endif
}

// --- errors and route records --------------------------------------------------------------------

TEST(BackupError, codes_and_log_texts) {
    struct Case {
        BackupError error;
        std::string code;
        std::string log;
    };
    const std::vector<Case> cases = {
        {BackupError::unauthorized(), "unauthorized", "sessão expirada"},
        {BackupError::network(), "network", "sem rede"},
        {BackupError::other("backup_outdated"), "backup_outdated", "o servidor recusou (backup_outdated)"},
        {BackupError::unreadable(), "backup_unreadable", "backup ilegível"},
        {BackupError::of_storage(StorageError::invalid), "invalid",
         std::string(StorageError(StorageError::invalid).log_text())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup_error_code(c.error), c.code);
        EXPECT_EQ(c.error.log_text(), c.log);
    }
}

TEST(BackupRecords, route_answers_read_strictly) {
    struct Case {
        const char* body;
        bool reads;
    };
    const std::vector<Case> chaves = {
        {R"({"key":"a","version":0})", true},
        {R"({"key":"a","version":255,"other":1}  )", true},
        {R"({"key":"a","version":256})", false},
        {R"({"key":"a","version":-1})", false},
        {R"({"key":"a","version":1.5})", false},
        {R"({"key":"a"})", false},
        {R"({"key":"a","key":"b","version":1})", false},
        {R"({"key":"a","version":1} x)", false},
        {R"({"key":5,"version":1})", false},
    };
    for (const auto& c : chaves) EXPECT_EQ(read_backup_answer<Chave>(c.body).has_value(), c.reads) << c.body;

    const std::vector<Case> listas = {
        {R"({"backups":[]})", true},
        {R"({"backups":[{"id":"a","createdAt":"t","sizeBytes":18446744073709551615}]})", true},
        {R"({"backups":[{"id":"a","createdAt":1,"sizeBytes":1}]})", false},
        {R"({"backups":[{"id":"a","createdAt":"t","sizeBytes":-1}]})", false},
        {R"({"backups":[{"id":"a","createdAt":"t","sizeBytes":1.5}]})", false},
        {R"({})", false},
    };
    for (const auto& c : listas) EXPECT_EQ(read_backup_answer<Lista>(c.body).has_value(), c.reads) << c.body;
    EXPECT_FALSE(read_backup_answer<Link>(R"({"other":"x"})").has_value());
    EXPECT_FALSE(read_backup_answer<Envio>(R"({"id":"x"})").has_value());
    EXPECT_EQ(read_backup_answer<Envio>(R"({"id":"x","uploadUrl":"u"})").value().uploadUrl, "u");
}

}  // namespace
}  // namespace zub
