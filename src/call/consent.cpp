/*
 * Decides from stored start and stop times whether an application is using the microphone; a value
 * that cannot be decoded counts as not in use, never as zero.
 */
#include "call/consent.hpp"

#include <algorithm>

namespace zub::call {

std::optional<std::uint64_t> read_u64(const std::optional<RegistryValue>& valor) {
    if (!valor) return std::nullopt;
    std::size_t size = 0;
    if (valor->tipo == kRegQword) size = 8;
    if (valor->tipo == kRegDword) size = 4;
    if (size == 0 || valor->dados.size() != size) return std::nullopt;
    std::uint64_t out = 0;
    // Goes from the last byte to the first, so bytes 01 02 00 00 give 0x0201, which is 513.
    for (std::size_t i = size; i-- > 0;) out = (out << 8) | valor->dados[i];
    return out;
}

bool usando_o_microfone(const std::optional<RegistryValue>& inicio, const std::optional<RegistryValue>& fim) {
    auto start = read_u64(inicio);
    auto stop = read_u64(fim);
    return start && *start != 0 && stop && *stop == 0;
}

bool unpackaged_folder(std::string_view subchave) {
    constexpr std::string_view kNonPackaged = "nonpackaged";
    // Sizes are compared first because `std::equal` takes no end for the second range.
    return subchave.size() == kNonPackaged.size() &&
           std::equal(subchave.begin(), subchave.end(), kNonPackaged.begin(), [](char a, char b) {
               return ((a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace zub::call
