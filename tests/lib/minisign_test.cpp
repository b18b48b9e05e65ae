/*
 * Checks the minisign reader and verifier with signatures made by a test signer and by the
 * minisign program itself. A helper runs the whole sequence: read the key, read the signature,
 * start a verifier, feed it the file in pieces, finish. Two line helpers edit single lines of good
 * texts, so each refusal case differs from a valid one in a known way and must give its own fault.
 * A separate test looks up key=value tokens in the trusted comment.
 */
#include "lib/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base64.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

using minisign::Fault;

// Verifies `file` against `signature_text` with `key_text`, streaming it in pieces of `piece`.
std::expected<void, Fault> verify(std::string_view key_text, std::string_view signature_text, std::string_view file,
                                  std::size_t piece = 7) {
    // Each stage runs only if the one before succeeded, so the caller gets the first fault met: a
    // bad key text is reported even when the signature is bad too.
    auto key = minisign::read_public_key(key_text);
    if (!key) return std::unexpected(key.error());
    auto signature = minisign::read_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    auto verifier = minisign::Verifier::start(*key, *signature);
    if (!verifier) return std::unexpected(verifier.error());
    // The last piece may be shorter, since substr stops at the end: 1019 bytes in pieces of 7 are
    // 145 full pieces and one of 4. An empty file makes no update call at all. The piece size must
    // be above zero or the loop would not advance.
    for (std::size_t i = 0; i < file.size(); i += piece) verifier->update(file.substr(i, piece));
    return verifier->finish();
}

// The index counts from 0 and must name an existing line: past the last newline, find gives npos,
// and adding 1 wraps back to the start of the text. The line's own newline is kept. A last line
// without one also works, because replace clamps the length.
std::string replace_line(std::string text, std::size_t index, const std::string& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    std::size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

// Uses the same 0-based index and the same need for an existing line as replace_line, and returns
// the line without its newline.
std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// The signature line with its algorithm bytes replaced.
std::string with_algorithm(const std::string& signature_text, char a, char b) {
    auto bytes = *base64::decode(line_of(signature_text, 1));
    bytes[0] = static_cast<std::uint8_t>(a);
    bytes[1] = static_cast<std::uint8_t>(b);
    return replace_line(signature_text, 1, base64::encode(bytes));
}

// 19 bytes of text and 1000 of filler make 1019, long enough to need many small pieces yet fit
// whole in one of 4096.
const std::string kFile = "the update's bytes\n" + std::string(1000, 'x');
// Has both a tab and a space between tokens, and ends in a 4 that a refusal case changes to a 5.
const std::string kComment = "timestamp:1700000000\tversao=1.0.28 plataforma=linux-x86_64";

TEST(Minisign, a_prehashed_signature_verifies_in_any_piece_size_and_with_crlf_line_ends) {
    test::MinisignSigner signer;
    auto signature = signer.sign(kFile, kComment);
    for (std::size_t piece : {1u, 7u, 4096u}) EXPECT_TRUE(verify(signer.public_key_file(), signature, kFile, piece));
    std::string crlf;
    // Every line end becomes CR LF. The CR must not be taken as part of the trusted comment,
    // because the global signature covers that comment and would no longer match. The blank space
    // added around the text must be ignored too.
    for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify(signer.public_key_file(), "\n  " + crlf + "\n\n", kFile));
    auto read = minisign::read_signature(signature);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->trusted_comment, kComment);
    EXPECT_EQ(read->untrusted_comment, "signature from a test key");
    // With an empty file, finish alone has to reach the right result.
    EXPECT_TRUE(verify(signer.public_key_file(), signer.sign("", kComment), ""));
}

TEST(Minisign, refusals_name_what_failed) {
    test::MinisignSigner signer;
    test::MinisignSigner other;
    const std::string key = signer.public_key_file();
    const std::string good = signer.sign(kFile, kComment);
    std::string flipped = kFile;
    // Turns the space after "the" into an exclamation mark, leaving the length the same, so only
    // the content differs.
    flipped[3] ^= 0x01;
    auto sig_bytes = *base64::decode(line_of(good, 1));
    // In minisign's layout two algorithm bytes and an eight-byte key id come first, so byte 20
    // lies in the signature proper. A change in the id would be reported as another key instead.
    sig_bytes[20] ^= 0x80;
    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        std::string file;
        Fault fault;
    };
    // Each row spoils one input and keeps the others valid, so the fault can have one cause only.
    // For "three lines", the search starts before the final newline, finds the one that ends the
    // third line, and cuts the fourth off. The short global signature has 63 bytes where 64 are
    // needed, and the short key 41 where 42 are.
    const Case cases[] = {
        {"another key", key, other.sign(kFile, kComment), kFile, Fault::other_key},
        {"legacy kind", key, signer.sign(kFile, kComment, test::MinisignSigner::Kind::legacy), kFile,
         Fault::legacy_signature},
        {"legacy bytes on a prehashed signature", key, with_algorithm(good, 'E', 'd'), kFile, Fault::legacy_signature},
        {"unknown algorithm", key, with_algorithm(good, 'X', 'D'), kFile, Fault::signature_text},
        {"edited trusted comment", key,
         replace_line(good, 2, "trusted comment: " + kComment.substr(0, kComment.size() - 1) + "5"), kFile,
         Fault::global_mismatch},
        {"a flipped bit in the file", key, good, flipped, Fault::file_mismatch},
        // The global signature covers the signature bytes too: it fails first, before the file.
        {"a flipped bit in the signature", key, replace_line(good, 1, base64::encode(sig_bytes)), kFile,
         Fault::global_mismatch},
        {"a byte more", key, good, kFile + "!", Fault::file_mismatch},
        {"three lines", key, good.substr(0, good.rfind('\n', good.size() - 2)), kFile, Fault::signature_text},
        {"no trusted comment prefix", key, replace_line(good, 2, "comment: x"), kFile, Fault::signature_text},
        {"signature line not base64", key, replace_line(good, 1, "not base64!"), kFile, Fault::signature_text},
        {"short global signature", key, replace_line(good, 3, base64::encode(std::string(63, 'a'))), kFile,
         Fault::signature_text},
        {"key of one line", line_of(key, 1), good, kFile, Fault::key_text},
        {"key with the prehashed word", replace_line(key, 1, "RUQ" + line_of(key, 1).substr(3)), good, kFile,
         Fault::key_text},
        {"key too short", replace_line(key, 1, base64::encode(std::string(41, 'E'))), good, kFile, Fault::key_text},
        {"empty key", "", good, kFile, Fault::key_text},
    };
    for (const auto& c : cases) {
        auto result = verify(c.key, c.signature, c.file);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.fault) << c.name << ": " << minisign::fault_text(result.error());
    }
}

TEST(Minisign, comment_values_come_from_the_first_token_with_that_key) {
    struct Case {
        std::string comment;
        std::string key;
        std::optional<std::string> value;
    };
    // The key runs to the first equals sign and must match in full: xversao does not count, and
    // versao=a=b gives a=b. A token with nothing after the sign gives an empty value, while one
    // without the sign gives none.
    const Case cases[] = {
        {"versao=1.0.28 plataforma=linux-x86_64", "versao", "1.0.28"},
        {"versao=1.0.28 plataforma=linux-x86_64", "plataforma", "linux-x86_64"},
        {"versao=1 versao=2", "versao", "1"},
        {"timestamp:1\tfile:x\n versao=2", "versao", "2"},
        {"a=b\u00a0versao=3", "versao", "3"},  // NO-BREAK SPACE is white space
        {"\u2003versao=4\u2003", "versao", "4"},
        {"versao= plataforma=x", "versao", ""},
        {"versao", "versao", std::nullopt},
        {"xversao=1", "versao", std::nullopt},
        {"versao=a=b", "versao", "a=b"},
        {"", "versao", std::nullopt},
        {"=1 versao=5", "", "1"},
    };
    for (const auto& c : cases) {
        // The result is turned into an optional string so that "no value" and "empty value" stay
        // distinct in the comparison.
        auto value = minisign::comment_value(c.comment, c.key);
        EXPECT_EQ(value ? std::optional<std::string>(std::string(*value)) : std::nullopt, c.value) << c.comment;
    }
}

TEST(Minisign, a_signature_made_by_the_minisign_program_verifies) {
    // A machine without the program fails this test instead of skipping it, so the check against
    // real signatures cannot drop out unnoticed.
    ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0) << "Debian's minisign is needed";
    test::TempDir dir;
    auto made = test::sign_with_minisign_program(dir.path(), kFile, kComment);
    ASSERT_TRUE(made);
    EXPECT_TRUE(verify(made->public_key_file, made->signature_file, kFile));
    EXPECT_EQ(minisign::read_signature(made->signature_file)->trusted_comment, kComment);
    std::string other = kFile;
    // The last x becomes a y: same length, one byte different.
    other.back() = 'y';
    EXPECT_EQ(verify(made->public_key_file, made->signature_file, other).error(), Fault::file_mismatch);
}

}  // namespace
}  // namespace zub
