#pragma once
// The backup container and its compression: pure routines on memory (sealing also draws random
// bytes), callable from any thread.
//
//   blob = "ZUBBK1" | key version (1 byte) | nonce (12 bytes) | ciphertext | tag (16 bytes)
//
// AES-256-GCM with the seven header bytes as associated data (authenticated, not encrypted);
// the 32-byte key is used as it comes from the backend, without any derivation. The plaintext
// is one gzip member holding the backup document's JSON text. Every failure is `unreadable`.
//
// Bytes travel in std::string buffers, the type the HTTP client sends and receives, so a blob is
// never copied between the two.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_error.hpp"

namespace zub {

inline constexpr std::string_view kBackupMagic = "ZUBBK1";
inline constexpr std::size_t kBackupHeaderSize = 7;
inline constexpr std::size_t kBackupNonceSize = 12;
inline constexpr std::size_t kBackupTagSize = 16;
inline constexpr std::size_t kBackupKeySize = 32;
/// Header, nonce and tag: a blob is this much longer than its plaintext.
inline constexpr std::size_t kBackupOverhead = kBackupHeaderSize + kBackupNonceSize + kBackupTagSize;

using BackupNonce = std::array<std::uint8_t, kBackupNonceSize>;

/// Seals `plaintext` (taken over: encrypted in place, its buffer grown once to n + 35 and
/// returned as the blob) under `key` with a fresh nonce from the system's secure source.
/// Unreadable when the key is not 32 bytes, no nonce can be drawn or the cipher fails.
BackupResult<std::string> lacrar_backup(std::string plaintext, std::span<const std::uint8_t> key,
                                        std::uint8_t key_version);
/// `lacrar_backup` with the nonce given (tests that compare a blob with its layout).
BackupResult<std::string> lacrar_backup_with_nonce(std::string plaintext, std::span<const std::uint8_t> key,
                                                   std::uint8_t key_version, const BackupNonce& nonce);

/// Opens a blob, checking in order: at least 19 bytes starting with "ZUBBK1", a 32-byte key, at
/// least 35 bytes, then the tag. Answers the plaintext (blob size - 35 bytes); a bad tag wipes
/// what was decrypted. The key version byte is authenticated but never compared: a blob sealed
/// under another key fails the tag. Every failure is Unreadable.
BackupResult<std::string> abrir_backup(std::span<const std::uint8_t> key, std::string_view blob);
/// The same, decrypting in the blob's own buffer (no second buffer of its size); the blob's
/// bytes are wiped when the tag fails.
BackupResult<std::string> abrir_backup(std::span<const std::uint8_t> key, std::string&& blob);

/// One gzip member of `data` at level 6: header 1F 8B 08 00 00000000 00 FF (no name, time 0,
/// system unknown), the deflate stream, CRC-32 and length. Unreadable on any zlib failure.
BackupResult<std::string> comprimir_backup(std::string_view data);

/// The content of the first gzip member of `data` (header, CRC-32 and length checked; bytes
/// after the member are ignored), inflated straight into the result. Unreadable for anything
/// that is not a whole valid member, or when the content would pass `max_bytes` (a gzip bomb).
BackupResult<std::string> descomprimir_backup(std::string_view data, std::size_t max_bytes);

}  // namespace zub
