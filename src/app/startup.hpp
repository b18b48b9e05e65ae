#pragma once
// The path from the process entry to the running event loop and out again.
#include <memory>

#include "lib/error.hpp"

namespace zub {

class App;
namespace platform {
class Shell;
}

/// Sets up logging, builds the application on `shell`, runs the loop; answers the exit status
/// (1 when the application cannot be built). The executable exits with it.
int run(std::unique_ptr<platform::Shell> shell);

/// The setup hook: opens the database, registers the seventeen shared state objects in their
/// fixed order and starts the background work. Main thread. Fails with the data-folder error or
/// the StorageError's code.
Result<void> setup(App& app, platform::Shell& shell);

/// Registers the sixteen states that follow `Store`, in order, with the start-up steps between
/// them (the driver and tests build the same App through it).
void register_states_after_store(App& app);

}  // namespace zub
