/*
 * Writes a zero-based number as letters: 0 is A, 25 is Z, 26 is AA, 702 is AAA.
 */
#include <algorithm>

#include "storage/speakers.hpp"

namespace zub {

std::string voice_label(std::uint64_t n) {
    std::string letters;
    while (true) {
        letters.push_back(static_cast<char>('A' + n % 26));
        if (n < 26) break;
        // Less one because A also leads: 26 leaves 0, another A.
        n = n / 26 - 1;
    }
    std::reverse(letters.begin(), letters.end());
    return letters;
}

}  // namespace zub
