#pragma once
#include <string_view>

namespace zub::auth {

/// The self-contained HTML document answered to the sign-in redirect ("Login concluído", in
/// English when the browser's language is not Portuguese).
std::string_view callback_page_html();

}  // namespace zub::auth
