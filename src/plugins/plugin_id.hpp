#pragma once
// The plugin identifier rule every plugin command checks first, and the codes the plugin
// commands share.
#include <cstddef>
#include <string_view>

namespace zub::plugins {

/// A plugin's own refusal of its arguments, and the answer to any failure it cannot name.
inline constexpr std::string_view kParametroInvalido = "parametro_invalido";
inline constexpr std::string_view kInterno = "interno";

inline constexpr std::size_t kPluginIdMaxChars = 64;

/// 1 to 64 characters, each a lower-case ASCII letter, an ASCII digit, "-", "." or "_", and not
/// made of dots alone ("." and ".." would name a folder's parent wherever the id becomes a path).
bool valid_plugin_id(std::string_view id);

}  // namespace zub::plugins
