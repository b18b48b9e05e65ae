/*
 * Generates an Ed25519 key pair in memory and writes its public key and signatures in minisign's
 * text format. The constructor fills the key, the raw public key and the key id, which the later
 * calls only read. Signing runs twice per file: over the content or its digest, then over that
 * signature joined with the trusted comment. The free function at the end gets the same two kinds
 * of file from the installed `minisign` program instead.
 */
#include "support/minisign_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "lib/base64.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

struct MinisignSigner::Impl {
    EVP_PKEY* key = nullptr;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};

    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
        std::array<std::uint8_t, 64> out{};
        std::size_t length = out.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument is null because Ed25519 does its own hashing, and OpenSSL offers it
        // only through the one-shot `EVP_DigestSign`. `length` goes in as the buffer's capacity
        // and comes back as the signature's size.
        bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()) == 1;
        // Freed before the check, so the throw below does not leak the context.
        EVP_MD_CTX_free(ctx);
        if (!ok || length != 64) throw std::runtime_error("Ed25519 signing failed");
        return out;
    }
};

MinisignSigner::MinisignSigner() : impl_(new Impl) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl_->key) throw std::runtime_error("Ed25519 key generation failed");
    std::size_t length = impl_->public_key.size();
    EVP_PKEY_get_raw_public_key(impl_->key, impl_->public_key.data(), &length);
    RAND_bytes(impl_->key_id.data(), static_cast<int>(impl_->key_id.size()));
}

MinisignSigner::~MinisignSigner() {
    EVP_PKEY_free(impl_->key);
    delete impl_;
}

std::string MinisignSigner::public_key_file() const {
    // Two algorithm letters, 8 bytes of key id and 32 of key make 42 bytes, or 56 characters of
    // base64. With its newline and the 57-byte comment line the file has 114 bytes, which
    // `public_key_base64` turns into 152 characters.
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), impl_->key_id.begin(), impl_->key_id.end());
    line.insert(line.end(), impl_->public_key.begin(), impl_->public_key.end());
    // 16 characters of key id keep the base64 form at 152 characters, as the build setting wants.
    return "untrusted comment: minisign public key: 0123456789ABCDEF\n" + base64::encode(line) + "\n";
}

std::string MinisignSigner::public_key_base64() const {
    return base64::encode(public_key_file());
}

std::string MinisignSigner::sign(std::string_view file, std::string_view trusted_comment, Kind kind) const {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    // Declared outside the branch because `message` may point into it until the signing below.
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = bytes;
    if (kind == Kind::prehashed) {
        unsigned int length = 0;
        EVP_Digest(file.data(), file.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
        message = digest;
    }
    auto signature = impl_->sign(message);
    // The second letter tells a verifier what was signed: 'D' for the BLAKE2b-512 digest, 'd' for
    // the file's own bytes. The key id must match the one in the public key file.
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(kind == Kind::prehashed ? 'D' : 'd')};
    line.insert(line.end(), impl_->key_id.begin(), impl_->key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The second signature covers the 64 raw signature bytes and the comment's text, without the
    // "trusted comment: " label or the newline. It ties the comment to this one signature.
    std::vector<std::uint8_t> global(signature.begin(), signature.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    auto global_signature = impl_->sign(global);
    return "untrusted comment: signature from a test key\n" + base64::encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64::encode(global_signature) + "\n";
}

std::string MinisignSigner::sign_base64(std::string_view file, std::string_view trusted_comment) const {
    return base64::encode(sign(file, trusted_comment));
}

std::optional<ProgramSignature> sign_with_minisign_program(const std::filesystem::path& folder, std::string_view file,
                                                           std::string_view trusted_comment) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return std::nullopt;
    auto pub = folder / "minisign.pub";
    auto sec = folder / "minisign.key";
    auto message = folder / "signed-file";
    write_file(message, std::string(file));
    // The trusted comment goes through a file so no shell quoting touches it.
    write_file(folder / "comment", std::string(trusted_comment));
    // `-W` makes a key without a password, so neither step stops at a prompt, and `-f` overwrites
    // keys left in the folder. The shell's `$(cat comment)` drops newlines at the end of the
    // comment.
    std::string cmd = "cd '" + folder.string() +
                      "' && minisign -G -W -f -p minisign.pub -s minisign.key >/dev/null 2>&1" +
                      " && minisign -S -s minisign.key -m signed-file -x signed-file.minisig -t \"$(cat comment)\"" +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return ProgramSignature{read_file(pub), read_file(folder / "signed-file.minisig")};
}

}  // namespace zub::test
