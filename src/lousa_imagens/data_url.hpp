#pragma once
// Images as data URLs: "data:" + media type + ";base64," + standard base64 with its "=" fill.
// Pure text work.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base64.hpp"

namespace zub::lousa_imagens {

/// The most bytes an image may have to be stored or uploaded (10 MiB).
inline constexpr std::size_t kMaxImageBytes = 10'485'760;

struct DataUrl {
    std::string mime;  ///< as written, parameters included ("image/png;name=a")
    base64::Bytes bytes;
    bool operator==(const DataUrl&) const = default;
};

/// Reads a data URL of an image: "data:" (lower case), then a media type that begins with
/// "image/" (lower case), ";base64" right before the first comma, then strict base64 (may be
/// empty). None for anything else.
std::optional<DataUrl> ler_data_url(std::string_view text);

/// Writes the data URL of `mime` and `bytes`.
std::string escrever_data_url(std::string_view mime, std::span<const std::uint8_t> bytes);

}  // namespace zub::lousa_imagens
