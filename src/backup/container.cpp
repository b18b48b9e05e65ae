#include "backup/container.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace zub {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

unsigned char* bytes(std::string& s, std::size_t offset = 0) {
    return reinterpret_cast<unsigned char*>(s.data() + offset);
}
const unsigned char* bytes(std::string_view s, std::size_t offset = 0) {
    return reinterpret_cast<const unsigned char*>(s.data() + offset);
}

// EVP lengths are ints: large buffers go through in pieces.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;

bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in, std::size_t size) {
    while (size > 0) {
        const int piece = static_cast<int>(std::min(size, kCipherPiece));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, piece)
                               : EVP_DecryptUpdate(ctx, out, &written, in, piece);
        if (ok != 1 || written != piece) return false;
        out += piece;
        in += piece;
        size -= static_cast<std::size_t>(piece);
    }
    return true;
}

// The cipher set up with key and nonce and fed the associated data.
Cipher start_cipher(bool encrypt, std::span<const std::uint8_t> key, const unsigned char* nonce,
                    const unsigned char* header) {
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1)
        return nullptr;
    if (init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) return nullptr;
    int aad = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &aad, header, kBackupHeaderSize)
                           : EVP_DecryptUpdate(ctx.get(), nullptr, &aad, header, kBackupHeaderSize);
    if (ok != 1) return nullptr;
    return ctx;
}

constexpr std::size_t kBody = kBackupHeaderSize + kBackupNonceSize;  // where the ciphertext starts

// The plaintext size of a blob that passes the layout checks, in the Part's order.
std::optional<std::size_t> plaintext_size(std::span<const std::uint8_t> key, std::string_view blob) {
    if (blob.size() < kBody || blob.substr(0, kBackupMagic.size()) != kBackupMagic) return std::nullopt;
    if (key.size() != kBackupKeySize) return std::nullopt;
    if (blob.size() < kBackupOverhead) return std::nullopt;
    return blob.size() - kBackupOverhead;
}

// The least room the inflated text starts with (it grows by doubling).
constexpr std::size_t kInflateBuffer = 32 * 1024;
// deflate's counters are uInt: the input goes in pieces below that.
constexpr std::size_t kZlibPiece = std::size_t{1} << 30;

// The most a deflate stream inflates to per byte it holds (zlib's figure is about 1032 to 1).
constexpr std::size_t kMostInflatedPerByte = 1032;

// The room the output starts with: the length the member states in its trailer (its last four
// bytes, when nothing follows the member), plus the one byte that lets the stream end inside the
// room. An honest backup then inflates into one buffer of its size, never copied to a bigger one
// on the way (a copy holds the old room and the new one at once: near a doubling, more than
// twice the text). The figure is only a start: it is bounded by what a stream of this length can
// inflate to and by the limit, and the room still grows when the output passes it; a wrong one
// (bytes after the member, a length past 4 GiB) costs only a room that was not needed.
std::size_t first_room(std::string_view data, std::size_t limit) {
    constexpr std::size_t kSmallestMember = 18;  // gzip header, an empty deflate block, trailer
    if (data.size() < kSmallestMember) return kInflateBuffer;
    const auto* tail = bytes(data, data.size() - 4);
    const std::size_t stated =
        std::size_t{tail[0]} | std::size_t{tail[1]} << 8 | std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
    const std::size_t most =
        data.size() > SIZE_MAX / kMostInflatedPerByte ? SIZE_MAX : data.size() * kMostInflatedPerByte;
    return std::max(kInflateBuffer, std::min({stated + 1, most, limit}));
}

// Moves `text` into a buffer of `size` bytes of room and no more. Growing the string itself
// would let the library round the room up (to twice the old one), past the inflate limit.
void grow_exactly(std::string& text, std::size_t size) {
    std::string bigger;
    bigger.reserve(size);
    bigger.append(text);
    text = std::move(bigger);
}

}  // namespace

BackupResult<std::string> lacrar_backup(std::string plaintext, std::span<const std::uint8_t> key,
                                        std::uint8_t key_version) {
    BackupNonce nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return std::unexpected(BackupError::unreadable());
    return lacrar_backup_with_nonce(std::move(plaintext), key, key_version, nonce);
}

BackupResult<std::string> lacrar_backup_with_nonce(std::string plaintext, std::span<const std::uint8_t> key,
                                                   std::uint8_t key_version, const BackupNonce& nonce) {
    if (key.size() != kBackupKeySize) return std::unexpected(BackupError::unreadable());
    const std::size_t n = plaintext.size();
    std::array<unsigned char, kBody> head{};
    std::memcpy(head.data(), kBackupMagic.data(), kBackupMagic.size());
    head[kBackupMagic.size()] = key_version;
    std::memcpy(head.data() + kBackupHeaderSize, nonce.data(), nonce.size());

    // When the plaintext's buffer has room for the blob (gzip's output does: it is sized for the
    // worst case), it becomes the blob: the text moved behind header and nonce and encrypted
    // where it lies. Otherwise the text is encrypted straight into one buffer of the blob's
    // size: growing a full string by 35 bytes would double its capacity and copy it.
    auto ctx = start_cipher(true, key, nonce.data(), head.data());
    std::string blob;
    bool ok = ctx != nullptr;
    if (ok && plaintext.capacity() >= n + kBackupOverhead) {
        plaintext.resize(n + kBackupOverhead);
        blob = std::move(plaintext);
        std::memmove(blob.data() + kBody, blob.data(), n);
        ok = cipher_update(ctx.get(), true, bytes(blob, kBody), bytes(blob, kBody), n);
    } else if (ok) {
        blob.resize_and_overwrite(n + kBackupOverhead, [n](char*, std::size_t) { return n + kBackupOverhead; });
        ok = cipher_update(ctx.get(), true, bytes(blob, kBody), bytes(std::string_view(plaintext)), n);
    }
    int last = 0;
    if (!ok || EVP_EncryptFinal_ex(ctx.get(), bytes(blob, kBody + n), &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize),
                            bytes(blob, kBody + n)) != 1) {
        OPENSSL_cleanse(blob.data(), blob.size());
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(BackupError::unreadable());
    }
    std::memcpy(blob.data(), head.data(), head.size());
    return blob;
}

BackupResult<std::string> abrir_backup(std::span<const std::uint8_t> key, std::string_view blob) {
    const auto n = plaintext_size(key, blob);
    if (!n) return std::unexpected(BackupError::unreadable());
    auto ctx = start_cipher(false, key, bytes(blob, kBackupHeaderSize), bytes(blob));
    if (!ctx) return std::unexpected(BackupError::unreadable());
    // Every byte is written by the cipher below: the buffer is not zeroed first.
    std::string plaintext;
    // (The count asked for is answered, not the one handed to the callback: libstdc++ 12 hands
    // over the grown capacity when a short string grows.)
    plaintext.resize_and_overwrite(*n, [n](char*, std::size_t) { return *n; });
    unsigned char tag[kBackupTagSize];
    std::memcpy(tag, blob.data() + kBody + *n, sizeof tag);
    int last = 0;
    if (!cipher_update(ctx.get(), false, bytes(plaintext), bytes(blob, kBody), *n) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + *n, &last) != 1) {
        // Text decrypted under a tag that does not verify is never handed on.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(BackupError::unreadable());
    }
    return plaintext;
}

BackupResult<std::string> abrir_backup(std::span<const std::uint8_t> key, std::string&& blob) {
    const auto n = plaintext_size(key, blob);
    if (!n) return std::unexpected(BackupError::unreadable());
    auto ctx = start_cipher(false, key, bytes(blob, kBackupHeaderSize), bytes(blob));
    if (!ctx) return std::unexpected(BackupError::unreadable());
    unsigned char tag[kBackupTagSize];
    std::memcpy(tag, blob.data() + kBody + *n, sizeof tag);
    int last = 0;
    if (!cipher_update(ctx.get(), false, bytes(blob, kBody), bytes(blob, kBody), *n) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(blob) + *n, &last) != 1) {
        OPENSSL_cleanse(blob.data(), blob.size());
        return std::unexpected(BackupError::unreadable());
    }
    std::memmove(blob.data(), blob.data() + kBody, *n);
    blob.resize(*n);
    return std::move(blob);
}

BackupResult<std::string> comprimir_backup(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(BackupError::unreadable());
    gz_header header{};
    header.time = 0;
    header.os = 255;
    if (deflateSetHeader(&z, &header) != Z_OK) {
        deflateEnd(&z);
        return std::unexpected(BackupError::unreadable());
    }
    // deflateBound's figure fits the whole member, so the output is allocated once; input beyond
    // its uLong range (never reached under the size cap) grows the buffer as it goes.
    std::string out;
    out.resize(
        static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX)))));
    std::size_t in_left = data.size();
    z.next_in = const_cast<Bytef*>(bytes(data));
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.total_out >= out.size()) out.resize(out.size() * 2 + 64);
        const std::size_t in_piece = std::min(in_left, kZlibPiece);
        const std::size_t out_room = std::min(out.size() - z.total_out, kZlibPiece);
        z.avail_in = static_cast<uInt>(in_piece);
        z.next_out = bytes(out, z.total_out);
        z.avail_out = static_cast<uInt>(out_room);
        status = deflate(&z, in_piece == in_left ? Z_FINISH : Z_NO_FLUSH);
        in_left -= in_piece - z.avail_in;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&z);
            return std::unexpected(BackupError::unreadable());
        }
    }
    out.resize(z.total_out);
    if (deflateEnd(&z) != Z_OK) return std::unexpected(BackupError::unreadable());
    return out;
}

BackupResult<std::string> descomprimir_backup(std::string_view data, std::size_t max_bytes) {
    z_stream z{};
    // 15 + 16: gzip only (a zlib or raw stream is not a backup).
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(BackupError::unreadable());
    // inflate writes straight into the result, which grows as needed: no bounce buffer to copy
    // out of, and zlib keeps its window from the output itself. One byte of room beyond the cap
    // tells an output that passes it.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    // The room starts at the stated length (see first_room) and doubles as the inflated bytes fill
    // it: the length the member states in its trailer is not checked before the end, so it is
    // trusted only as far as the stream's own size allows (a blob of a hundred bytes cannot claim
    // a gigabyte). Once a doubled room would pass a quarter of the limit, the next room is the
    // limit itself: the last growth then copies at most half the limit, so a member refused at
    // the cap holds about the cap at its peak, not the old room and a copy of it beside a new one.
    std::size_t room = first_room(data, limit);
    std::string out;
    std::size_t produced = 0;
    std::size_t in_left = data.size();
    z.next_in = const_cast<Bytef*>(bytes(data));
    int status = Z_OK;
    while (status == Z_OK && produced < limit) {
        if (!out.empty()) room = out.size() > limit / 4 ? limit : out.size() * 2;  // full, not done
        const std::size_t size = std::min(room, limit);
        if (size > out.capacity()) grow_exactly(out, size);
        out.resize_and_overwrite(size, [&](char* p, std::size_t) {
            while (produced < size && status == Z_OK) {
                if (z.avail_in == 0 && in_left > 0) {
                    const std::size_t piece = std::min(in_left, kZlibPiece);
                    z.avail_in = static_cast<uInt>(piece);
                    in_left -= piece;
                }
                const std::size_t step = std::min(size - produced, kZlibPiece);
                z.next_out = reinterpret_cast<Bytef*>(p + produced);
                z.avail_out = static_cast<uInt>(step);
                // Z_BUF_ERROR: no input left before the member ended (a cut blob).
                status = inflate(&z, Z_NO_FLUSH);
                produced += step - z.avail_out;
            }
            return produced;
        });
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END || produced > max_bytes) return std::unexpected(BackupError::unreadable());
    return out;
}

}  // namespace zub
