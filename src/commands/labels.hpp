#pragma once
// The labels the user gives notes and folders (notebook, boards): trimmed of white space, cut
// to 300 characters, trimmed again (the cut can leave white space at its end).
#include <cstddef>
#include <string>
#include <string_view>

namespace zub::commands {

inline constexpr std::size_t kMaxLabelChars = 300;

/// The label as it is stored; empty when the text is blank.
std::string clean_label(std::string_view text);

}  // namespace zub::commands
