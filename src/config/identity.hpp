#pragma once
// The application's identity, compiled in.
#include <string_view>

namespace zub {
inline constexpr std::string_view kProductName = "ZUB Desktop";
inline constexpr std::string_view kVersion = "1.0.27";
inline constexpr std::string_view kIdentifier = "com.orvaneit.zub.desktop";
inline constexpr std::string_view kPackageName = "zub-desktop";
}  // namespace zub
