#pragma once
// The path from the process entry to the running event loop and out again.
#include <filesystem>
#include <memory>
#include <optional>

#include "lib/error.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

class App;
namespace platform {
class Shell;
}
namespace log {
struct InstallOptions;
}

/// Sets up logging, builds the application on `shell`, runs the loop; answers the exit status
/// (1 when the application cannot be built). The executable exits with it.
int run(std::unique_ptr<platform::Shell> shell);

/// The private-files start-up of every process of the product (the app and zubctl), run before
/// it writes a file: new files are the user's alone (umask 077), then the logs are installed and
/// their folder is made or tightened to 0700 (WARN when it cannot be). Answers the log folder.
std::optional<std::filesystem::path> start_private_logging(const log::InstallOptions& options);

/// Makes or tightens the data folder to 0700 (WARN "pasta de dados aberta a outros usuários" when
/// it cannot be) and opens the database in it. Blocks; fails with the file and the reason of the
/// failure (`open_store_explained`).
StoreOpening open_private_store(const std::filesystem::path& folder);

/// The setup hook: opens the database, registers the seventeen shared state objects in their
/// fixed order and starts the background work. Main thread. Fails with the data-folder error or
/// the StorageError's code.
Result<void> setup(App& app, platform::Shell& shell);

/// Registers the sixteen states that follow `Store`, in order, with the start-up steps between
/// them (the driver and tests build the same App through it).
void register_states_after_store(App& app);

}  // namespace zub
