#pragma once
// Watching the local copy of a document being edited: every notification that may be a save of
// the copy starts one re-upload task on the App's runtime.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ata/erro_da_ata.hpp"
#include "ata/local_copy.hpp"
#include "platform/file_watcher.hpp"

namespace zub {
class App;
}

namespace zub::ata {

/// The task a counting notification starts (the re-upload of the copy).
using ReenvioDoModelo = std::function<boost::asio::awaitable<void>(App&, std::string, LocalDocument)>;

/// Whether a notification may be a save of `file`: no error; of the kinds any, create or
/// modify (data, metadata or a rename under either name); and naming `file`, compared
/// component by component. An `any` without paths (events were dropped) counts too.
bool counts_as_save(const platform::FileEvent& event, const std::filesystem::path& file);

/// Watches the folder of `document.path` (not recursively) with the App's file watcher; for
/// every notification that `counts_as_save`, spawns `reenvio(app, id, document)` on the App's
/// runtime without waiting for it. Dropping the answer ends the watching. Disco when the path
/// has no folder or the folder cannot be watched (nothing is left running). Any thread.
std::expected<std::unique_ptr<platform::FileWatch>, ErroDaAta> vigiar_modelo(App& app, std::string id,
                                                                             LocalDocument document,
                                                                             ReenvioDoModelo reenvio);

}  // namespace zub::ata
