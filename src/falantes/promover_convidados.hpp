#pragma once
// The people of a meeting: the active people of its project, then its own guests, each marked
// present or not. Listing them first merges into a project person every guest that has the same
// e-mail address, so a guest who joined the project is not shown twice.
#include <string_view>
#include <vector>

#include "meetings/records.hpp"
#include "storage/storage_error.hpp"

namespace zub {
class Store;
}

namespace zub::falantes {

/// The meeting's active project people (guest false) followed by its guests (guest true), after
/// merging each guest whose trimmed, lower-cased e-mail equals an active project person's into
/// that person. Present: with a recorded attendance list, exactly the ids in it; without one,
/// every guest, and a project person when the attendees carry no e-mail or when the person's
/// e-mail is among them (both trimmed and lower-cased). An unknown meeting gives []. Blocking
/// (several Store calls, each under the lock for its own length); the first storage failure is
/// the answer (merges already made stay).
StorageResult<std::vector<AttendanceEntry>> promover_convidados(Store& store, std::string_view meeting_id);

}  // namespace zub::falantes
