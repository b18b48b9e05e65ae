/*
 * Turns notifications from a document's folder into detached re-upload tasks: the folder is
 * watched, and a filter keeps only what may have touched the copy itself.
 */
#include "ata/vigiar_modelo.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "lib/async/spawn.hpp"

namespace zub::ata {

bool counts_as_save(const platform::FileEvent& event, const std::filesystem::path& file) {
    using platform::FileEventKind;
    if (event.error) return false;
    // Other kinds are dropped even when they name the file.
    if (event.kind != FileEventKind::any && event.kind != FileEventKind::create &&
        event.kind != FileEventKind::modify) {
        return false;
    }
    if (event.kind == FileEventKind::any && event.paths.empty()) return true;
    // An `any` that does carry paths must still name the file, as a create or modify must.
    for (const auto& path : event.paths) {
        if (path == file) return true;
    }
    return false;
}

std::expected<std::unique_ptr<platform::FileWatch>, ErroDaAta> vigiar_modelo(App& app, std::string id,
                                                                             LocalDocument document,
                                                                             ReenvioDoModelo reenvio) {
    auto folder = document.path.parent_path();
    if (folder.empty() || !document.path.has_filename()) return std::unexpected(ErroDaAta::disco());
    // The callback owns copies of the id and document but only refers to `app`, so the App must
    // outlive the watch.
    auto callback = [&app, id = std::move(id), document, reenvio = std::move(reenvio)](const platform::FileEvent& e) {
        if (!counts_as_save(e, document.path)) return;
        async::spawn_detached(app.runtime(), reenvio(app, id, document));
    };
    auto watch = app.file_watcher().watch(folder, std::move(callback));
    if (!watch) return std::unexpected(ErroDaAta::disco());
    return std::move(*watch);
}

}  // namespace zub::ata
