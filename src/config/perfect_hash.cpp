/*
 * Searches for displacement pairs that give each key of a fixed set a slot of its own.
 * `place_key_sets` draws hash keys from a repeatable sequence and hands each to `place_keys`,
 * which groups the keys into buckets by hash and looks for one pair per bucket. Lookups through
 * `phf_slot` repeat the same arithmetic on the stored pairs, so the two must change together.
 */
#include "config/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "config/siphash.hpp"

namespace zub::config {

PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key) {
    SipHash128 h = siphash13_128(0, hash_key, key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// There are as many slots as keys, so on success `order` is a permutation with no free entry left.
std::optional<PhfLayout> place_keys(std::span<const std::string_view> keys, std::uint64_t hash_key) {
    PhfLayout layout;
    layout.hash_key = hash_key;
    const std::size_t n = keys.size();
    if (n == 0) return layout;
    // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets.
    const std::size_t buckets_count = (n + kKeysPerDisplacement - 1) / kKeysPerDisplacement;

    std::vector<PhfHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(buckets_count);
    for (std::size_t k = 0; k < n; ++k) {
        hashes[k] = phf_hashes(keys[k], hash_key);
        buckets[hashes[k].g % buckets_count].push_back(k);
    }
    // Largest buckets first: they are the hardest to place while the table is empty.
    std::vector<std::size_t> bucket_order(buckets_count);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    layout.displacements.assign(buckets_count, Displacement{});
    layout.order.assign(n, kFree);
    // `tried[slot] == generation` marks a slot taken by the pair being tried right now.
    std::vector<std::uint64_t> tried(n, 0);
    // Raised before each pair is tried, so the initial zeros in `tried` never match and the marks
    // of a failed pair go stale without being cleared.
    std::uint64_t generation = 0;
    std::vector<std::size_t> slots;

    for (std::size_t b : bucket_order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                slots.clear();
                bool fits = true;
                for (std::size_t k : bucket) {
                    const PhfHashes& h = hashes[k];
                    // Same formula as `phf_slot`: the sum wraps at 32 bits before the modulo. With
                    // n = 7, d1 = 1, d2 = 2, f1 = 10 and f2 = 4 the slot is 16 % 7 = 2.
                    std::size_t slot = static_cast<std::uint32_t>(d2 + h.f1 * d1 + h.f2) % n;
                    if (layout.order[slot] != kFree || tried[slot] == generation) {
                        fits = false;
                        break;
                    }
                    tried[slot] = generation;
                    slots.push_back(slot);
                }
                if (!fits) continue;
                // Written only once the whole bucket fits, so a rejected pair leaves nothing to
                // undo.
                for (std::size_t i = 0; i < bucket.size(); ++i) layout.order[slots[i]] = bucket[i];
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return layout;
}

std::optional<std::vector<PhfLayout>> place_key_sets(std::span<const std::vector<std::string_view>> key_sets) {
    for (const auto& keys : key_sets) {
        std::set<std::string_view> distinct(keys.begin(), keys.end());
        // Equal keys hash alike under every hash key, so without this check a duplicate would use
        // up all the attempts.
        if (distinct.size() != keys.size()) return std::nullopt;
    }
    // SplitMix64 from a fixed start: the same input always gives the same table.
    std::uint64_t state = 0x5a0b2d3c1e4f6071ULL;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        std::uint64_t hash_key = z ^ (z >> 31);
        std::vector<PhfLayout> layouts;
        for (const auto& keys : key_sets) {
            auto layout = place_keys(keys, hash_key);
            if (!layout) break;
            layouts.push_back(std::move(*layout));
        }
        // A shorter list means that some set failed. All sets share one hash key, so the partial
        // result is dropped and the next key is tried.
        if (layouts.size() == key_sets.size()) return layouts;
    }
    return std::nullopt;
}

}  // namespace zub::config
