/*
 * Splits an image data URL into its media type and decoded bytes, and joins the two back into
 * text. The reader works on views of the caller's text and copies the media type only once all
 * checks have passed.
 */
#include "lousa_imagens/data_url.hpp"

namespace zub::lousa_imagens {
namespace {

constexpr std::string_view kScheme = "data:";
constexpr std::string_view kBase64Mark = ";base64";
constexpr std::string_view kImage = "image/";

}  // namespace

std::optional<DataUrl> ler_data_url(std::string_view text) {
    if (!text.starts_with(kScheme)) return std::nullopt;
    auto comma = text.find(',', kScheme.size());
    if (comma == std::string_view::npos) return std::nullopt;
    // For "data:image/png;base64,AA==" the comma is at 21, so the header is the 16 characters
    // after "data:", and cutting ";base64" leaves "image/png".
    auto header = text.substr(kScheme.size(), comma - kScheme.size());
    if (!header.ends_with(kBase64Mark)) return std::nullopt;
    auto mime = header.substr(0, header.size() - kBase64Mark.size());
    if (!mime.starts_with(kImage)) return std::nullopt;
    auto bytes = base64::decode(text.substr(comma + 1));
    if (!bytes) return std::nullopt;
    return DataUrl{std::string(mime), std::move(*bytes)};
}

std::string escrever_data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
    auto encoded = base64::encode(bytes);
    std::string out;
    out.reserve(kScheme.size() + mime.size() + kBase64Mark.size() + 1 + encoded.size());
    out.append(kScheme).append(mime).append(kBase64Mark).append(",").append(encoded);
    return out;
}

}  // namespace zub::lousa_imagens
