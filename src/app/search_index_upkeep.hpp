#pragma once
// The background upkeep of the meeting search index: the fill of a database from before the index
// (in batches, so the app is usable at once and the search scans until it is complete) and the
// merges of the index's segments after it and at quiet times.

namespace zub {
class App;
}

namespace zub::startup {

/// Starts the upkeep task (detached, on the runtime; its steps run on the blocking pool, each one
/// a short hold of the Store lock). Call once, after the Store is registered, only with the App's
/// background work on.
void start_search_index_upkeep(App& app);

}  // namespace zub::startup
