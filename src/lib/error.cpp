/*
 * Ends the process when a ZUB_MUST check fails, printing expression and error code first.
 */
#include "lib/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zub::detail {

void must_failed(const char* expression, const Error& error) {
    std::fprintf(stderr, "ZUB_MUST(%s) failed: %s\n", expression, error.code.c_str());
    std::abort();
}

}  // namespace zub::detail
