/*
 * Reads minisign key and signature text into fixed-size records, then checks a file against them
 * as it streams past. Text is split into lines, base64-decoded and cut at fixed byte offsets, and
 * whatever does not fit becomes a Fault. A Verifier goes through start, any number of update calls
 * and one finish. They share a running BLAKE2b-512 digest and a failed flag that, once set, stays
 * set. Both Ed25519 checks, the comment's in start and the file's in finish, go through
 * ed25519_verify.
 */
#include "lib/minisign/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "lib/base64.hpp"
#include "lib/unicode.hpp"

namespace zub::minisign {
namespace {

// Neither prefix includes the blank after the colon, so a line without that blank is still
// recognised; after_prefix drops it when present.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment:";

// Splits the trimmed text into lines at LF, each without a final CR.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Without this trim a final newline would add an empty last line, and the exact line counts
    // the readers demand would fail. Empty text still yields one empty line.
    text = trim_white_space(text);
    std::vector<std::string_view> lines;
    while (true) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The text after a comment prefix and one blank (minisign writes "prefix: text").
std::string_view after_prefix(std::string_view line, std::string_view prefix) {
    // The caller must have checked the prefix already. Only one blank goes: a second belongs to
    // the comment, and for the trusted comment every byte counts towards the global signature.
    line.remove_prefix(prefix.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest in OpenSSL, hence the null digest type, and the message is
    // passed whole in one EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::string_view fault_text(Fault fault) {
    switch (fault) {
        case Fault::key_text:
            return "not a minisign public key";
        case Fault::signature_text:
            return "not a minisign signature";
        case Fault::other_key:
            return "the signature was made with another key";
        case Fault::legacy_signature:
            return "legacy signature (not prehashed)";
        case Fault::file_mismatch:
            return "the file does not match its signature";
        case Fault::global_mismatch:
            return "the trusted comment does not match the global signature";
    }
    // Reached only by a value outside the enumerators.
    return "minisign";
}

std::expected<PublicKey, Fault> read_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(Fault::key_text);
    auto bytes = base64::decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the copy offsets 2 and
    // 10 below.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(Fault::key_text);
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<Signature, Fault> read_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(Fault::signature_text);
    auto main = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    // The first block is 2 + 8 + 64 = 74 bytes, the second a bare 64-byte signature. The sizes
    // must be checked before the fixed-length copies.
    if (!main || main->size() != 74 || !global || global->size() != 64) return std::unexpected(Fault::signature_text);
    Signature s;
    // The kinds differ only in the case of the second letter. Legacy is accepted here so that
    // Verifier::start can answer with its own fault.
    if ((*main)[0] == 'E' && (*main)[1] == 'D')
        s.algorithm = Algorithm::prehashed;
    else if ((*main)[0] == 'E' && (*main)[1] == 'd')
        s.algorithm = Algorithm::legacy;
    else
        return std::unexpected(Fault::signature_text);
    std::memcpy(s.key_id.data(), main->data() + 2, 8);
    std::memcpy(s.signature.data(), main->data() + 10, 64);
    std::memcpy(s.global_signature.data(), global->data(), 64);
    s.untrusted_comment = after_prefix(lines[0], kUntrusted);
    s.trusted_comment = after_prefix(lines[2], kTrusted);
    return s;
}

// The result is a view into `comment`, which must outlive it. For key "b" in "a=1 b=2", the token
// "a=1" is passed over and "2" is returned. Only the first "=" splits, so "k=x=y" gives "x=y".
std::optional<std::string_view> comment_value(std::string_view comment, std::string_view key) {
    std::size_t i = 0;
    while (i < comment.size()) {
        // Skip white space, then take one token up to the next white space.
        std::size_t start = i;
        if (is_white_space(next_code_point(comment, i))) continue;
        std::size_t end = i;
        while (end < comment.size()) {
            // Looks ahead on a copy, so `end` stays before the white space and the token excludes
            // it.
            std::size_t at = end;
            if (is_white_space(next_code_point(comment, at))) break;
            end = at;
        }
        std::string_view token = comment.substr(start, end - start);
        i = end;
        std::size_t eq = token.find('=');
        if (eq != std::string_view::npos && token.substr(0, eq) == key) return token.substr(eq + 1);
    }
    return std::nullopt;
}

struct Verifier::State {
    PublicKey key;
    Signature signature;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest{EVP_MD_CTX_new()};
    bool failed = false;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// State. A moved-from Verifier has a null state_, so update and finish must not be called on it.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

std::expected<Verifier, Fault> Verifier::start(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.key_id) return std::unexpected(Fault::other_key);
    if (signature.algorithm != Algorithm::prehashed) return std::unexpected(Fault::legacy_signature);
    // The trusted comment is checked before any byte of the file, so a caller may act on its
    // tokens (version, platform) knowing they were signed.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global)) return std::unexpected(Fault::global_mismatch);
    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = signature;
    // A context that cannot start hashing makes every file a mismatch rather than a crash.
    if (!state->digest || EVP_DigestInit_ex(state->digest.get(), EVP_blake2b512(), nullptr) != 1) state->failed = true;
    return Verifier(std::move(state));
}

void Verifier::update(std::span<const std::uint8_t> bytes) {
    if (state_->failed || bytes.empty()) return;
    if (EVP_DigestUpdate(state_->digest.get(), bytes.data(), bytes.size()) != 1) state_->failed = true;
}

void Verifier::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, Fault> Verifier::finish() {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    // The flag is tested first, so a null or unstarted context never reaches OpenSSL.
    if (state_->failed || EVP_DigestFinal_ex(state_->digest.get(), digest.data(), &length) != 1 || length != 64) {
        state_->failed = true;
        return std::unexpected(Fault::file_mismatch);
    }
    // Set even when the check below succeeds: a second finish answers file_mismatch and later
    // updates are ignored.
    state_->failed = true;  // finish is called once
    // The signed message is the 64-byte digest, not the file, so the contents need not be kept in
    // memory.
    if (!ed25519_verify(state_->key.key, state_->signature.signature, digest))
        return std::unexpected(Fault::file_mismatch);
    return {};
}

}  // namespace zub::minisign
