#pragma once
// Buffers of many megabytes that are filled once (decoded attachments, request bodies): their
// memory is asked for in huge pages where the system grants them on request, so the first touch
// of 8 MiB costs a few faults instead of two thousand. A hint only: nothing else changes, and
// where it is refused the pages are the ordinary ones.
#include <cstddef>

namespace zub {

/// The size from which `prefer_huge_pages` asks.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

/// Asks for huge pages for the whole pages of [data, data + size) that no one has touched yet
/// (call it between the allocation and the first write). Smaller buffers are left alone.
void prefer_huge_pages(const void* data, std::size_t size);

}  // namespace zub
