#pragma once
// The meeting search as its plain definition: one statement per field over every row, with
// sem_acento and LIKE, merged as the search merges. Tests and benchmarks compare the search with
// it: whatever the search reads, its answer must be this one.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/meeting_search.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"

namespace zub {
/// A hit as a failed comparison prints it: id, field and start.
void PrintTo(const MeetingHit& hit, std::ostream* os);
}  // namespace zub

namespace zub::test {

/// The newest `limit` meetings of each field whose text holds every word of `query` (for the
/// transcript: one segment holding them all, the newest such segment standing for its meeting),
/// equal start times the larger id first, merged and cut like search_meeting_texts. Blocks (a scan
/// of every row); Query when a statement fails.
StorageResult<std::vector<MeetingHit>> scan_meeting_texts(Store& store, std::string_view query, std::uint32_t limit);

/// SQL that takes a file back to before the meeting search index: its triggers and its tables, of
/// this layout and of the older one, dropped where they exist. Run it with the store closed.
std::string forget_meeting_search_index_sql();
/// Closes the fixture's store, takes its file back to before the meeting search index and opens
/// it again: the index is then filled step by step. Fails the test when the file does not open.
void forget_meeting_search_index(StoreFixture& db);
/// One step of the index's background fill over at most `meetings` meetings; true while more are
/// needed. Fails the test (and answers false) on a storage failure.
bool meeting_search_fill_step(StoreFixture& db, int meetings);

}  // namespace zub::test
