#pragma once
// Unpacking a verified engine package (.tar.gz) into its install folder with an entry loop of
// our own over libarchive: every entry is created beneath a staging folder without following a
// link; ".." entries are skipped; links must stay inside; devices, FIFOs and sockets are refused;
// modes lose setuid, setgid and the group and others' write bits; the entry count and the bytes
// unpacked have caps (a gzip bomb stops there). Only the final rename makes a version installed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_beneath.hpp"

namespace zub::plugins::motor {

inline constexpr std::size_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;
inline constexpr std::size_t kUnpackBuffer = 32'768;
inline constexpr std::string_view kMarcador = ".conferido";

/// An entry's path made relative ("/", a drive prefix and "." components dropped, "a//b" joined
/// as "a/b"); none when it has a ".." component or nothing is left (the entry is skipped).
std::optional<std::string> caminho_da_entrada(std::string_view path);

/// Unpacks the package read from `package` (from its first byte) into `install_folder` as told
/// above, checks `executavel` (a regular file its owner may execute), writes the marker and
/// renames the staging folder into place. "motor_indisponivel" on any failure (logged); the
/// staging folder is then deleted. Blocking: run it on the blocking pool.
std::expected<void, std::string> desempacotar_motor(platform::OpenFile& package,
                                                    const std::filesystem::path& install_folder,
                                                    std::string_view executavel, std::string_view marcador,
                                                    std::uint64_t max_unpacked = kMaxUnpackedBytes);

}  // namespace zub::plugins::motor
