#pragma once
// SipHash with c compression and d finalisation rounds, in its 64-bit and 128-bit output forms.
// Header-only: the build-time table generator and the runtime lookup must hash alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zub::config {

struct SipHash128 {
    std::uint64_t h1 = 0;  ///< first output word
    std::uint64_t h2 = 0;  ///< second output word
};

namespace siphash_detail {

inline constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

inline std::uint64_t load_le(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <int C, int D, bool Wide>
inline State absorb(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t size) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    if constexpr (Wide) s.v1 ^= 0xee;
    std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = load_le(data + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    std::uint64_t b = static_cast<std::uint64_t>(size & 0xff) << 56;
    for (std::size_t i = 0; i < size % 8; ++i) b |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= b;
    s.v2 ^= Wide ? 0xee : 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s;
}

}  // namespace siphash_detail

/// SipHash-C-D with a 64-bit output.
template <int C, int D>
inline std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
    return siphash_detail::absorb<C, D, false>(k0, k1, static_cast<const unsigned char*>(data), size).sum();
}

/// SipHash-C-D with a 128-bit output.
template <int C, int D>
inline SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
    auto s = siphash_detail::absorb<C, D, true>(k0, k1, static_cast<const unsigned char*>(data), size);
    SipHash128 out;
    out.h1 = s.sum();
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.h2 = s.sum();
    return out;
}

/// SipHash-1-3, 128-bit output, over the bytes of `text` (no length prefix, no terminator).
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
    return siphash128<1, 3>(k0, k1, text.data(), text.size());
}

}  // namespace zub::config
