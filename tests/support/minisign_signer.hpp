#pragma once
// A minisign signer made inside a test (OpenSSL Ed25519 and BLAKE2b-512): its public key file and
// signature files of either kind, with any trusted comment. Also drives Debian's `minisign`
// program, when installed, for one outside check of the verifier.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zub::test {

class MinisignSigner {
public:
    enum class Kind { prehashed, legacy };

    /// A new key pair with a random key id.
    MinisignSigner();
    ~MinisignSigner();
    MinisignSigner(const MinisignSigner&) = delete;
    MinisignSigner& operator=(const MinisignSigner&) = delete;

    /// The two-line public key file.
    std::string public_key_file() const;
    /// The public key file base64-encoded as a whole (the form of the build settings).
    std::string public_key_base64() const;

    /// A signature file of `file` whose trusted comment is `trusted_comment`.
    std::string sign(std::string_view file, std::string_view trusted_comment, Kind kind = Kind::prehashed) const;
    /// The signature file base64-encoded as a whole (the release document's form).
    std::string sign_base64(std::string_view file, std::string_view trusted_comment) const;

private:
    struct Impl;
    Impl* impl_;
};

/// A key pair and a signature made by Debian's `minisign` program: the public key file and the
/// signature file of `file`; none when the program is not installed or fails.
struct ProgramSignature {
    std::string public_key_file;
    std::string signature_file;
};
std::optional<ProgramSignature> sign_with_minisign_program(const std::filesystem::path& work_folder,
                                                           std::string_view file, std::string_view trusted_comment);

}  // namespace zub::test
