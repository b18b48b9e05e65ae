#include "backup/container.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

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

constexpr std::size_t kInflateBuffer = 32 * 1024;
// deflate's counters are uInt: the input goes in pieces below that.
constexpr std::size_t kZlibPiece = std::size_t{1} << 30;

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
    constexpr std::size_t body = kBackupHeaderSize + kBackupNonceSize;
    // The plaintext's own buffer becomes the blob: grown once to its final size, the text moved
    // behind the header and nonce, then encrypted where it lies.
    plaintext.resize(n + kBackupOverhead);
    std::memmove(plaintext.data() + body, plaintext.data(), n);
    std::memcpy(plaintext.data(), kBackupMagic.data(), kBackupMagic.size());
    plaintext[kBackupMagic.size()] = static_cast<char>(key_version);
    std::memcpy(plaintext.data() + kBackupHeaderSize, nonce.data(), nonce.size());

    auto ctx = start_cipher(true, key, nonce.data(), bytes(plaintext));
    int last = 0;
    if (!ctx || !cipher_update(ctx.get(), true, bytes(plaintext, body), bytes(plaintext, body), n) ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(plaintext, body + n), &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize),
                            bytes(plaintext, body + n)) != 1) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(BackupError::unreadable());
    }
    return plaintext;
}

BackupResult<std::string> abrir_backup(std::span<const std::uint8_t> key, std::string_view blob) {
    constexpr std::size_t body = kBackupHeaderSize + kBackupNonceSize;
    if (blob.size() < body || blob.substr(0, kBackupMagic.size()) != kBackupMagic)
        return std::unexpected(BackupError::unreadable());
    if (key.size() != kBackupKeySize) return std::unexpected(BackupError::unreadable());
    if (blob.size() < kBackupOverhead) return std::unexpected(BackupError::unreadable());

    const std::size_t n = blob.size() - kBackupOverhead;
    auto ctx = start_cipher(false, key, bytes(blob, kBackupHeaderSize), bytes(blob));
    if (!ctx) return std::unexpected(BackupError::unreadable());
    std::string plaintext(n, '\0');
    unsigned char tag[kBackupTagSize];
    std::memcpy(tag, blob.data() + body + n, sizeof tag);
    int last = 0;
    if (!cipher_update(ctx.get(), false, bytes(plaintext), bytes(blob, body), n) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + n, &last) != 1) {
        // Text decrypted under a tag that does not verify is never handed on.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(BackupError::unreadable());
    }
    return plaintext;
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
    std::string out;
    // The member's stated length (its last four bytes, when nothing follows it) sizes the output
    // once; it is only a hint, the inflated bytes decide.
    if (data.size() >= 18) {
        const auto* tail = bytes(data, data.size() - 4);
        const std::size_t stated =
            std::size_t{tail[0]} | std::size_t{tail[1]} << 8 | std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
        out.reserve(std::min(stated, max_bytes));
    }
    unsigned char buffer[kInflateBuffer];
    std::size_t in_left = data.size();
    z.next_in = const_cast<Bytef*>(bytes(data));
    int status = Z_OK;
    bool output_full = false;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0 && in_left > 0) {
            const std::size_t piece = std::min(in_left, kZlibPiece);
            z.avail_in = static_cast<uInt>(piece);
            in_left -= piece;
        }
        // No input left and nothing held back by zlib: the member ends early.
        if (z.avail_in == 0 && !output_full) break;
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        const std::size_t produced = sizeof buffer - z.avail_out;
        output_full = z.avail_out == 0;
        if (produced > max_bytes - out.size()) {
            status = Z_MEM_ERROR;
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer), produced);
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::unexpected(BackupError::unreadable());
    return out;
}

}  // namespace zub
