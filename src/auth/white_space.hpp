#pragma once
// Unicode white space (the White_Space property) over UTF-8 text, for the identity code's
// readers: splitting a description into words and trimming a data line.
#include <string_view>
#include <vector>

namespace zub::auth {

/// The words of `text`: runs of white space separate, none at either end counts.
std::vector<std::string_view> split_white_space(std::string_view text);

/// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace zub::auth
