/*
 * Turns bytes into Base64 text and back, for two alphabets that share one encoder and one decoder.
 * The public functions only pick the alphabet or its reverse table and the padding rule. Both
 * directions handle whole groups first, three bytes against four characters, through a pointer
 * into output that is already sized, and then treat the one or two bytes left over separately. The
 * decoder answers nullopt at the first broken rule, so no partial result gets out.
 */
#include "lib/base64.hpp"

#include <array>

#include "lib/large_buffer.hpp"

namespace zub::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { required, refused };

// The table has an entry for every byte value, so the decoder can index it with any input byte
// without a range check. Characters outside the alphabet hold -1: in the standard table "A" gives
// 0 and "/" gives 63, while "-" gives -1.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlReverse = reverse_table(kUrl);

std::string encode_with(const std::uint8_t* data, std::size_t size, std::string_view alphabet, Padding padding) {
    std::string out;
    // Rounds up to whole groups, so the tail appended later fits without reallocating: 4 bytes
    // reserve 8 characters, of which the resize below fills only 4.
    out.reserve((size + 2) / 3 * 4);
    // Whole groups of three bytes, four characters each, written in place.
    out.resize(size / 3 * 4);
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, to += 4) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, hence "TWFu".
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        to[0] = alphabet[(v >> 18) & 63];
        to[1] = alphabet[(v >> 12) & 63];
        to[2] = alphabet[(v >> 6) & 63];
        to[3] = alphabet[v & 63];
    }
    std::size_t rest = size - i;
    if (rest == 0) return out;
    // The missing bytes count as zero bits. A single "M" gives the indexes 19 and 16, so "TQ",
    // followed by "==" when padding is required.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padding == Padding::required) out.append(rest == 1 ? "==" : "=");
    return out;
}

std::optional<Bytes> decode_with(std::string_view text, const std::array<std::int8_t, 256>& reverse, Padding padding) {
    std::size_t pad = 0;
    if (padding == Padding::required) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        // At most two "=" are taken off. One further left stays in the text and is refused by the
        // table, where it holds -1.
        text.remove_suffix(pad);
    } else if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    // The characters left after the last whole group: 0, 2 or 3 (1 was refused above; with
    // padding, 4-character groups minus 1 or 2 "=" leave 3 or 2).
    std::size_t tail = text.size() % 4;
    if (padding == Padding::required && pad != 0 && tail != 4 - pad) return std::nullopt;

    // Whole groups of four characters first, three bytes each, written in place.
    const std::size_t whole = text.size() - tail;
    // A tail of 2 characters carries one byte and a tail of 3 carries two. "TWFuTQ==" has 6
    // characters once stripped: whole is 4, tail is 2, size is 3 + 1 = 4.
    const std::size_t size = whole / 4 * 3 + (tail == 0 ? 0 : tail - 1);
    Bytes out;
    out.reserve(size);
    // Comes between reserve, which allocates without writing the elements, and resize, which
    // writes zeros over them.
    prefer_huge_pages(out.data(), size);
    out.resize(size);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = out.data();
    for (std::size_t i = 0; i < whole; i += 4, to += 3) {
        const std::int32_t a = reverse[in[i]];
        const std::int32_t b = reverse[in[i + 1]];
        const std::int32_t c = reverse[in[i + 2]];
        const std::int32_t d = reverse[in[i + 3]];
        // Valid values are 0 to 63, so the OR is negative only if at least one of the four is -1;
        // one test covers the group.
        if ((a | b | c | d) < 0) return std::nullopt;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        to[0] = static_cast<std::uint8_t>(v >> 16);
        to[1] = static_cast<std::uint8_t>(v >> 8);
        to[2] = static_cast<std::uint8_t>(v);
    }
    text.remove_prefix(whole);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        auto v = reverse[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // "TQ" gives 1232 in 12 bits: the byte is 1232 >> 4 = 77, and the 4 bits left are zero.
        // "TR" gives 1233, the same byte with a bit left over, and is refused below.
        if (bits >= 8) {
            bits -= 8;
            *to++ = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
        }
    }
    // Canonical form: the bits left over after the last whole byte are zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), kStandard, Padding::required);
}
std::string encode(std::string_view bytes) {
    return encode_with(bytes_of(bytes), bytes.size(), kStandard, Padding::required);
}
std::optional<Bytes> decode(std::string_view text) {
    return decode_with(text, kStandardReverse, Padding::required);
}

// The "==" test must come before the "=" test, which would match it too. Subtracting cannot wrap:
// a text that ends in "=" and passes the length test has at least 4 characters, so size is at
// least 3.
std::size_t decoded_size(std::string_view text) {
    std::size_t size = text.size() / 4 * 3;
    if (text.size() % 4 != 0) return size;
    if (text.ends_with("==")) return size - 2;
    if (text.ends_with('=')) return size - 1;
    return size;
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), kUrl, Padding::refused);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(bytes_of(bytes), bytes.size(), kUrl, Padding::refused);
}
std::optional<Bytes> decode_url(std::string_view text) {
    return decode_with(text, kUrlReverse, Padding::refused);
}

}  // namespace zub::base64
