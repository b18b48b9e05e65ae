#pragma once
// The background upkeep of the search indexes: the fills of a database from before them (in
// batches, so the app is usable at once: first the full-text index, then the meeting search
// index) and, after it and at quiet times, the pruning of the meeting search index's vocabulary and
// the merges of its segments.

namespace zub {
class App;
}

namespace zub::startup {

/// Starts the upkeep task (detached, on the runtime; its steps run on the blocking pool, each one
/// a short hold of the Store lock). Call once, after the Store is registered, only with the App's
/// background work on.
void start_search_index_upkeep(App& app);

}  // namespace zub::startup
