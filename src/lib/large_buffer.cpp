#include "lib/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zub {

void prefer_huge_pages(const void* data, std::size_t size) {
    if (data == nullptr || size < kLargeBufferBytes) return;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (start + page - 1) / page * page;
    const auto end = (start + size) / page * page;
    if (end <= first) return;
    // Refused (no transparent huge pages, an old kernel): the ordinary pages serve.
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zub
