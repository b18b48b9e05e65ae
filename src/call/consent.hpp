#pragma once
// The rule by which a record of the system's microphone consent store says that its application
// uses the microphone now. Pure; any thread. (On Linux the sound server answers the same question
// directly, see platform/mic_users.hpp; the rule stays for the stores that keep such records.)
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zub::call {

/// Value types of the store that carry an integer.
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

/// One stored value: its type and its bytes.
struct RegistryValue {
    std::uint32_t tipo = 0;
    std::vector<std::uint8_t> dados;
};

/// A value as an unsigned 64-bit integer: a 64-bit value of 8 bytes, or a 32-bit value of 4
/// bytes (widened), little-endian; none for a missing value or any other type or size.
std::optional<std::uint64_t> read_u64(const std::optional<RegistryValue>& valor);

/// In use now: the start time reads and is not zero, and the stop time reads and is zero.
bool usando_o_microfone(const std::optional<RegistryValue>& inicio, const std::optional<RegistryValue>& fim);

/// Whether a subkey is the folder of desktop applications ("NonPackaged", ASCII letters of any
/// case) rather than an application.
bool unpackaged_folder(std::string_view subchave);

}  // namespace zub::call
