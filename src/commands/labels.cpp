/*
 * Trims a label before cutting it, so leading blanks use up none of the 300 characters.
 */
#include "commands/labels.hpp"

#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::commands {

std::string clean_label(std::string_view text) {
    auto cut = take_chars(trim_white_space(text), kMaxLabelChars);
    return std::string(trim_white_space(cut));
}

}  // namespace zub::commands
