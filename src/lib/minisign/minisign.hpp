#pragma once
// minisign public keys and signatures, and a streaming verifier of the prehashed kind ("ED":
// Ed25519 over the BLAKE2b-512 digest of the file). Legacy signatures ("Ed", over the whole file)
// are read but never verified. Built on OpenSSL 3 (EVP_blake2b512, EVP_PKEY_ED25519).
//
//   auto key = ZUB_TRY(minisign::read_public_key(key_text));
//   auto signature = ZUB_TRY(minisign::read_signature(signature_text));
//   auto verifier = ZUB_TRY(minisign::Verifier::start(key, signature));  // key id, kind, comment
//   for (chunk : body) verifier.update(chunk);
//   ZUB_TRY(verifier.finish());  // the file's signature
//
// Pure functions; a Verifier belongs to one thread at a time.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zub::minisign {

using KeyId = std::array<std::uint8_t, 8>;

/// Why a key, a signature or a file was refused.
enum class Fault {
    key_text,          ///< not a minisign public key (two lines, "Ed", 32-byte key)
    signature_text,    ///< not a minisign signature (four lines, 74 then 64 bytes)
    other_key,         ///< the signature's key id is not the key's
    legacy_signature,  ///< "Ed": not prehashed
    file_mismatch,     ///< the file does not match the signature
    global_mismatch,   ///< the trusted comment does not match the global signature
};

/// The fault's text for log lines ("the signature was made with another key", ...).
std::string_view fault_text(Fault fault);

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string untrusted_comment;  ///< after "untrusted comment: "
    std::string trusted_comment;    ///< after "trusted comment: " (signed by the global signature)
    std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key file: an "untrusted comment:" line and the key line (base64 of "Ed", the
/// key id and the key). LF or CR LF line ends; white space around the text is ignored.
std::expected<PublicKey, Fault> read_public_key(std::string_view text);

/// Reads a signature file: "untrusted comment:", the signature line, "trusted comment:" and
/// the global signature line. LF or CR LF line ends; white space around the text is ignored.
std::expected<Signature, Fault> read_signature(std::string_view text);

/// The value of the first white-space-separated "key=value" token of a trusted comment whose
/// key is `key` (Unicode white space; a token without "=" has no key); none when absent.
std::optional<std::string_view> comment_value(std::string_view trusted_comment, std::string_view key);

/// Checks one file against a prehashed signature while the file streams through `update`.
class Verifier {
public:
    /// Refuses another key's signature (`other_key`), a legacy one (`legacy_signature`) and a
    /// trusted comment the global signature does not cover (`global_mismatch`) before any byte
    /// of the file is read, so the comment's tokens may be trusted once this succeeds.
    static std::expected<Verifier, Fault> start(const PublicKey& key, const Signature& signature);

    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    ~Verifier();

    /// Hashes the next bytes of the file.
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    /// Checks the file's signature over the digest (`file_mismatch`). Call once.
    std::expected<void, Fault> finish();

private:
    struct State;
    explicit Verifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zub::minisign
