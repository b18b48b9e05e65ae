// The watch of a local copy: which notifications start a re-upload, on the hand-driven watcher.
#include "ata/vigiar_modelo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/test_app.hpp"

namespace zub::ata {
namespace {

namespace fs = std::filesystem;
using platform::FileChange;
using platform::FileEventKind;

// Finishes at once without suspending. It exists because the re-upload callback has to return an
// awaitable even when the test only counts calls.
boost::asio::awaitable<void> nothing() {
    co_return;
}

// Stands in for the re-upload and records each start. The callback captures `this`, so a `Spawned`
// has to outlive the watch that holds it; the tests declare it before the watch, which makes it go
// last. The id is pushed before the counter rises, so a call already counted has its id in the
// list.
struct Spawned {
    std::atomic<int> count{0};
    std::vector<std::string> ids;
    ReenvioDoModelo reenvio() {
        return [this](App&, std::string id, LocalDocument) {
            ids.push_back(std::move(id));
            ++count;
            return nothing();
        };
    }
};

TEST(VigiarModelo, only_saves_of_the_watched_file_start_a_reupload) {
    test::TestApp t;
    auto& watcher = *t.manual_file_watcher();
    const fs::path folder = t.data_dir() / "modelos-de-ata" / "t1";
    const fs::path own = folder / "Ata.docx";
    const fs::path other = folder / "Outra.docx";
    const fs::path temporary = folder / "~$Ata.docx";
    Spawned spawned;
    // The watch is given the path of a file, yet it registers the parent folder. Events for
    // neighbouring files therefore arrive too and have to be filtered by path.
    auto watch = vigiar_modelo(t.app(), "t1", LocalDocument{own, DocumentKind::ata_template}, spawned.reenvio());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watcher.watched(), std::vector<fs::path>{folder});

    struct Kind {
        FileEventKind kind;
        FileChange change;
        bool counts;
    };
    // Creation, an unspecified event and a modification of any kind count as a save, even one of
    // metadata or name. Access, removal and `other` do not.
    const std::vector<Kind> kinds = {
        {FileEventKind::any, FileChange::unknown, true},     {FileEventKind::create, FileChange::unknown, true},
        {FileEventKind::modify, FileChange::data, true},     {FileEventKind::modify, FileChange::metadata, true},
        {FileEventKind::modify, FileChange::name, true},     {FileEventKind::access, FileChange::unknown, false},
        {FileEventKind::remove, FileChange::unknown, false}, {FileEventKind::other, FileChange::unknown, false},
    };
    struct Path {
        std::vector<fs::path> paths;
        bool counts;
    };
    // Paths are compared component by component, without normalising. A doubled slash splits into
    // the same components and matches, while a `.` stays a component of its own and does not. One
    // matching path in the list is enough, whatever its position.
    const std::vector<Path> paths = {
        {{own}, true},
        {{folder / "." / "Ata.docx"}, false},  // not the same components
        {{fs::path(folder.string() + "//Ata.docx")}, true},
        {{other}, false},
        {{temporary}, false},
        {{temporary, own}, true},  // a rename of the temporary file onto the copy
    };
    for (const auto& k : kinds) {
        for (const auto& p : paths) {
            for (bool error : {false, true}) {
                // The counter keeps growing over all 8 x 6 x 2 = 96 combinations, so each one is
                // judged by its difference. Five kinds and three path lists count, and an error
                // cancels both, which leaves 15 starts.
                int before = spawned.count;
                watcher.fire(k.kind, p.paths, error ? std::optional<std::string>("falhou") : std::nullopt, k.change);
                int expected = (k.counts && p.counts && !error) ? 1 : 0;
                EXPECT_EQ(spawned.count - before, expected)
                    << static_cast<int>(k.kind) << " " << p.paths.front() << " error " << error;
            }
        }
    }
    // Dropped events: every file may have changed.
    int before = spawned.count;
    // With no paths, an event of kind `any` starts one re-upload. The `modify` after it names no
    // file either but starts none, so the difference stays at 1.
    watcher.fire(FileEventKind::any, {});
    EXPECT_EQ(spawned.count - before, 1);
    watcher.fire(FileEventKind::modify, {});
    EXPECT_EQ(spawned.count - before, 1);
    for (const auto& id : spawned.ids) EXPECT_EQ(id, "t1");

    // Destroying the watch unregisters the folder. An event that would have counted before then
    // reaches no callback, which `fire` shows by returning 0.
    watch->reset();
    EXPECT_TRUE(watcher.watched().empty());
    EXPECT_EQ(watcher.fire(FileEventKind::modify, {own}), 0u);
}

TEST(VigiarModelo, a_path_without_folder_or_a_watch_that_fails_is_disco) {
    test::TestApp t;
    Spawned spawned;
    // A bare file name has an empty parent path, so there is no folder to hand to the watcher.
    EXPECT_EQ(vigiar_modelo(t.app(), "t1", LocalDocument{"Ata.docx", DocumentKind::ata_template}, spawned.reenvio()),
              std::unexpected(ErroDaAta::disco()));
    // From here the path has a folder, and the refusal comes from the watcher itself. It is turned
    // into the same error value, and no folder stays registered.
    t.manual_file_watcher()->fail_with("No such file or directory");
    EXPECT_EQ(vigiar_modelo(t.app(), "t1", LocalDocument{t.data_dir() / "Ata.docx", DocumentKind::ata_template},
                            spawned.reenvio()),
              std::unexpected(ErroDaAta::disco()));
    EXPECT_TRUE(t.manual_file_watcher()->watched().empty());
}

TEST(VigiarModelo, the_real_watcher_refuses_a_missing_folder) {
    test::TestAppOptions options;
    options.file_watcher = platform::make_system_file_watcher();
    test::TestApp t(std::move(options));
    Spawned spawned;
    // The folder `sem-pasta` is not created by the test, so the system watcher has nothing to
    // attach to and its failure has to surface as the disk error.
    EXPECT_EQ(vigiar_modelo(t.app(), "t1", LocalDocument{t.data_dir() / "sem-pasta" / "Ata.docx"}, spawned.reenvio()),
              std::unexpected(ErroDaAta::disco()));
}

}  // namespace
}  // namespace zub::ata
