/*
 * Draws 16 random bytes, overwrites the version and variant bits and prints them as 32 hex digits
 * with four hyphens.
 */
#include "lib/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace zub {

std::string new_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system's generator is the fall-back; an id needs uniqueness, not secrecy.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFFu);
    }
    // The high half becomes 4, the low half stays random: 0xAB gives 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);
    // The top two bits become 10: 0xFF gives 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0Fu]);
    }
    return out;
}

}  // namespace zub
