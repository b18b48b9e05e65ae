#pragma once
// The meeting search as its plain definition: one statement per field over every row, with
// sem_acento and LIKE, merged as the search merges. Tests and benchmarks compare the search with
// it: whatever the search reads, its answer must be this one.
#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/meeting_search.hpp"
#include "storage/store.hpp"

namespace zub::test {

/// The newest `limit` meetings of each field whose text holds every word of `query` (for the
/// transcript: one segment holding them all, the newest such segment standing for its meeting),
/// equal start times the larger id first, merged and cut like search_meeting_texts. Blocks (a scan
/// of every row); Query when a statement fails.
StorageResult<std::vector<MeetingHit>> scan_meeting_texts(Store& store, std::string_view query, std::uint32_t limit);

}  // namespace zub::test
