/*
 * Pins the SipHash functions to fixed vectors, then checks the perfect hash tables built on them.
 * place_key_sets takes several key sets and answers one layout per set, or nothing when it cannot
 * place them. A layout's hash_key and displacements feed phf_hashes and phf_slot, and the slot
 * they give indexes order, which leads back to the key's position in its set.
 */
#include "config/perfect_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/siphash.hpp"

namespace zub::config {
namespace {

std::vector<unsigned char> counting_bytes(std::size_t n) {
    std::vector<unsigned char> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i);
    return m;
}

// Reference vectors: key 00..0f, message 00 01 .. (len - 1).
TEST(SipHash, matches_the_reference_vectors) {
    // The key bytes 00..0f are read as two little-endian words, so byte 00 is the lowest of k0 and
    // byte 08 the lowest of k1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case64 {
        std::size_t len;
        std::uint64_t want;
    };
    // Lengths 0, 1 and 2 leave only the final block; 15 adds one full 8-byte block and the longest
    // possible tail, 7 bytes.
    for (auto c : {Case64{0, 0x726fdb47dd0e0e31ULL}, Case64{1, 0x74f839c593dc67fdULL}, Case64{2, 0x0d6c8009d9a94f5aULL},
                   Case64{15, 0xa129ca6149be45e5ULL}}) {
        auto m = counting_bytes(c.len);
        // The extra parentheses keep the comma in <2, 4> from splitting the macro's arguments.
        EXPECT_EQ((siphash64<2, 4>(k0, k1, m.data(), m.size())), c.want) << "len " << c.len;
    }
    struct Case128 {
        std::size_t len;
        std::uint64_t h1, h2;
    };
    // Output bytes a3 81 7f 04 ba 25 a8 e6 | 6d f6 72 14 c7 55 02 93 read as two little-endian words.
    for (auto c : {Case128{0, 0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL},
                   Case128{1, 0x44af996bd8c187daULL, 0x45fc229b11597634ULL}}) {
        auto m = counting_bytes(c.len);
        auto h = siphash128<2, 4>(k0, k1, m.data(), m.size());
        EXPECT_EQ(h.h1, c.h1) << "len " << c.len;
        EXPECT_EQ(h.h2, c.h2) << "len " << c.len;
    }
}

TEST(PerfectHash, hashes_split_the_two_words_as_the_lookup_rule_says) {
    auto raw = siphash13_128(0, 42, "/index.html");
    auto h = phf_hashes("/index.html", 42);
    EXPECT_EQ(h.g, static_cast<std::uint32_t>(raw.h1 >> 32));
    EXPECT_EQ(h.f1, static_cast<std::uint32_t>(raw.h1));
    EXPECT_EQ(h.f2, static_cast<std::uint32_t>(raw.h2));
}

TEST(PerfectHash, places_every_key_where_the_lookup_finds_it) {
    // Sizes 5 and 6 straddle a bucket boundary: (5 + 4) / 5 is 1 displacement, (6 + 4) / 5 is 2.
    for (std::size_t n : {1u, 2u, 5u, 6u, 240u, 2000u}) {
        std::vector<std::string> owned;
        for (std::size_t i = 0; i < n; ++i) owned.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
        // The views point into owned, so they are taken only after its last push_back; growth
        // could move the strings.
        std::vector<std::string_view> keys(owned.begin(), owned.end());
        std::vector<std::vector<std::string_view>> sets = {keys};
        auto layouts = place_key_sets(sets);
        ASSERT_TRUE(layouts) << n;
        const auto& layout = (*layouts)[0];
        EXPECT_EQ(layout.displacements.size(), (n + 4) / 5) << n;
        ASSERT_EQ(layout.order.size(), n);
        std::set<std::size_t> used(layout.order.begin(), layout.order.end());
        EXPECT_EQ(used.size(), n) << "every key has a slot of its own";
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t slot = phf_slot(phf_hashes(keys[i], layout.hash_key), layout.displacements, n);
            // Looking up an absent key would also give some slot, so the table proves membership
            // only by comparing the key found through order.
            EXPECT_EQ(layout.order[slot], i) << keys[i];
        }
    }
}

TEST(PerfectHash, an_empty_key_list_has_no_displacements_and_duplicates_are_refused) {
    std::vector<std::vector<std::string_view>> empty = {{}};
    auto layouts = place_key_sets(empty);
    ASSERT_TRUE(layouts);
    EXPECT_TRUE((*layouts)[0].displacements.empty());

    // Equal keys hash alike under any hash key, so no displacement can part the two "/a".
    std::vector<std::vector<std::string_view>> twice = {{"/a", "/b", "/a"}};
    EXPECT_FALSE(place_key_sets(twice));
}

TEST(PerfectHash, the_same_keys_always_give_the_same_layout) {
    std::vector<std::vector<std::string_view>> sets = {{"/index.html", "/assets/a.js", "/assets/b.css"},
                                                       {"/index.html"}};
    auto a = place_key_sets(sets);
    auto b = place_key_sets(sets);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)[0].hash_key, (*b)[0].hash_key);
    EXPECT_EQ((*a)[0].order, (*b)[0].order);
    EXPECT_EQ((*a)[0].hash_key, (*a)[1].hash_key) << "both maps share one hash key";
}

}  // namespace
}  // namespace zub::config
