/*
 * Checks that the base64 encoder and decoder are exact inverses in the standard and the url
 * alphabet, and that decoding accepts just one spelling for given bytes. Known vectors fix the
 * output, a list of near misses fixes what is refused, and two generated tests cover the byte
 * values and the lengths from 0 to 39.
 */
#include <gtest/gtest.h>

#include "lib/base64.hpp"

namespace zub {
namespace {

std::string text_of(const base64::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, encodes_the_rfc_4648_vectors_in_both_alphabets) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64::encode(plain), encoded);
        auto back = base64::decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(text_of(*back), plain);
        // Cuts the padding off for the url form: "Zg==" becomes "Zg". Without any '=' find returns
        // npos, and substr then keeps the whole text.
        auto url = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(base64::encode_url(plain), url);
        ASSERT_TRUE(base64::decode_url(url)) << url;
        EXPECT_EQ(text_of(*base64::decode_url(url)), plain);
        EXPECT_EQ(base64::decoded_size(encoded), plain.size()) << encoded;
    }
    // The bits of these two bytes split into 62, 63 and 60, which reaches the two characters that
    // differ between the alphabets.
    EXPECT_EQ(base64::encode(std::string("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(base64::encode_url(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Base64, refuses_every_text_that_is_not_canonical) {
    // A trailing bit case: "Zg==" ends in 32 (100000), whose four spare bits are zero, while
    // "Zh==" ends in 33 (100001). Both would give the byte "f" if the spare bits were ignored.
    const char* standard[] = {
        "Zg",     // padding missing
        "Zg=",    // padding short
        "Zh==",   // trailing bits not zero
        "Zm9=",   // trailing bits not zero
        "Zm9v=",  // length not a multiple of four
        "Z===",   // too much padding
        "====",
        "Zg==Zg==",  // padding inside
        "Zm9 v",     // white space
        "Zm-v",      // url alphabet
        "Zm9v\n",
    };
    for (const char* text : standard) EXPECT_FALSE(base64::decode(text)) << text;
    // A lone "Z" holds 6 bits, too few for a byte.
    const char* url[] = {"Zg==", "Z", "Zh", "Zm+v", "Zm/v"};
    for (const char* text : url) EXPECT_FALSE(base64::decode_url(text)) << text;
}

TEST(Base64, every_byte_value_survives_a_round_trip) {
    base64::Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
    EXPECT_EQ(base64::decode_url(base64::encode_url(all)), all);
}

TEST(Base64, texts_of_every_length_decode_and_a_stray_character_anywhere_is_refused) {
    std::string plain;
    for (int n = 0; n < 40; ++n) {
        const auto encoded = base64::encode(plain);
        auto back = base64::decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(text_of(*back), plain);
        const auto url = base64::encode_url(plain);
        ASSERT_TRUE(base64::decode_url(url)) << url;
        EXPECT_EQ(text_of(*base64::decode_url(url)), plain);
        for (std::size_t at = 0; at < encoded.size(); ++at) {
            if (encoded[at] == '=') continue;
            auto broken = encoded;
            broken[at] = '*';
            EXPECT_FALSE(base64::decode(broken)) << broken;
        }
        // Adds a byte for the next round, so round n tests n bytes; round 0 tests the empty text.
        // The values wrap past 255.
        plain.push_back(static_cast<char>(n * 37 + 11));
    }
}

}  // namespace
}  // namespace zub
