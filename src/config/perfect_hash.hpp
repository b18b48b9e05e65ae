#pragma once
// The compress-hash-displace perfect hash of the embedded tables: one SipHash-1-3 (128-bit) of a
// key gives the bucket and two mixing values; the bucket's displacement pair picks the slot.
// There is no probing: a key is found in its one slot or not at all.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zub::config {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PhfHashes {
    std::uint32_t g = 0;   ///< upper 32 bits of the first word: selects the displacement pair
    std::uint32_t f1 = 0;  ///< lower 32 bits of the first word
    std::uint32_t f2 = 0;  ///< lower 32 bits of the second word
};

/// Keys per displacement pair (one pair per five entries, rounded up).
inline constexpr std::size_t kKeysPerDisplacement = 5;

/// SipHash-1-3 (128-bit) of the key's bytes keyed with (0, hash_key), split as above.
PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key);

/// The slot of a key: (d2 + f1 * d1 + f2) mod 2^32, then mod the entry count. `displacements`
/// and `entry_count` must both be non-zero.
inline std::size_t phf_slot(const PhfHashes& h, std::span<const Displacement> displacements, std::size_t entry_count) {
    const Displacement& d = displacements[h.g % displacements.size()];
    std::uint32_t i = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32
    return i % entry_count;
}

/// A placement of keys: `order[slot]` is the index (in the caller's key list) of the key that
/// sits in `slot`.
struct PhfLayout {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> order;
};

/// Places `keys` (distinct) under `hash_key`; none when some bucket finds no displacement pair
/// (try another key). An empty key list gives an empty layout.
std::optional<PhfLayout> place_keys(std::span<const std::string_view> keys, std::uint64_t hash_key);

/// Tries hash keys from a fixed sequence (deterministic output) until `place_keys` succeeds for
/// every list in `key_sets` with the same key. None only when the keys are not distinct.
std::optional<std::vector<PhfLayout>> place_key_sets(std::span<const std::vector<std::string_view>> key_sets);

}  // namespace zub::config
