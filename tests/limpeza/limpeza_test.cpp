/*
 * Exercises the sweep that clears an older installation's leftovers out of a data folder. Each
 * test builds a real temporary directory, runs the sweep and then checks what is left on disk.
 * limpar_pasta_antiga is called for the list of names it deleted, limpar_app_antigo for the log
 * record it writes when something went. In that list a removed folder ends in a slash and a
 * removed file does not, so an entry also tells how it was removed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/log.hpp"
#include "limpeza/limpeza.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace zub::limpeza {
namespace {
namespace fs = std::filesystem;
using test::write_file;

TEST(Limpeza, nothing_to_delete_deletes_nothing_and_logs_nothing) {
    test::TempDir dir;
    write_file(dir / "zub.db", "x");
    log::Capture capture;
    limpar_app_antigo(dir.path());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(fs::exists(dir / "zub.db"));
}

TEST(Limpeza, sweeps_the_leftovers_of_an_older_installation) {
    test::TempDir dir;
    write_file(dir / "chats" / "a" / "b.json", "x");  // real folder with content
    fs::create_directory(dir / "meetings");           // empty real folder
    // Plain file under a name from the folder list: it still goes, in the folders' turn (third,
    // before chat-sync.json), but is listed as "vault" without the slash.
    write_file(dir / "vault", "x");                   // a file named like a folder
    write_file(dir / "chat-sync.json", "x");
    fs::create_directory(dir / "drive-sync.json");      // a folder named like a file: left alone
    write_file(dir / "zub.db.antes-da-limpeza-", "x");  // exactly the 24-character prefix
    write_file(dir / "zub.db.antes-da-limpeza-2024", "x");
    fs::create_directory(dir / "zub.db.antes-da-limpeza-pasta");  // a folder: left alone
    write_file(dir / "zub.db.antes-da-limpez", "x");              // one character short: left alone
    write_file(dir / "zub.db", "db");

    auto apagados = limpar_pasta_antiga(dir.path());

    // Folders first, in the fixed order, then files, then database copies (in listing order).
    ASSERT_GE(apagados.size(), 6u);
    EXPECT_EQ(apagados[0], "chats/");
    EXPECT_EQ(apagados[1], "meetings/");
    EXPECT_EQ(apagados[2], "vault");
    EXPECT_EQ(apagados[3], "chat-sync.json");
    // Directory listing order is unspecified, so the tail is sorted before comparing. Comparing
    // the whole tail also proves that nothing else was deleted: a wrongly swept folder or short
    // name would show up here as an extra entry.
    std::vector<std::string> copies(apagados.begin() + 4, apagados.end());
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"zub.db.antes-da-limpeza-", "zub.db.antes-da-limpeza-2024"}));

    EXPECT_FALSE(fs::exists(dir / "chats"));
    EXPECT_FALSE(fs::exists(dir / "vault"));
    EXPECT_TRUE(fs::is_directory(dir / "drive-sync.json"));
    EXPECT_TRUE(fs::is_directory(dir / "zub.db.antes-da-limpeza-pasta"));
    EXPECT_TRUE(fs::exists(dir / "zub.db.antes-da-limpez"));
    EXPECT_EQ(test::read_file(dir / "zub.db"), "db");
}

TEST(Limpeza, links_are_removed_never_followed) {
    test::TempDir dir;
    test::TempDir outside;
    write_file(outside / "keep" / "precious.txt", "x");
    write_file(outside / "target.db", "x");
    fs::create_directory_symlink(outside / "keep", dir / "chats");
    fs::create_symlink(outside / "target.db", dir / "zub.db.antes-da-limpeza-link");

    auto apagados = limpar_pasta_antiga(dir.path());

    EXPECT_EQ(apagados, (std::vector<std::string>{"chats"}));  // the link, deleted as a file
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for the
    // target folder instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "chats")));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "zub.db.antes-da-limpeza-link")));  // links left alone
    EXPECT_TRUE(fs::exists(outside / "target.db"));
}

// The locked folder only resists where permissions apply: the sweep runs as another account
// when the tests run as root.
TEST(Limpeza, one_failure_does_not_stop_the_others_and_is_logged) {
    test::TempDir dir;
    write_file(dir / "meetings" / "locked" / "f", "x");
    write_file(dir / "audio-settings.json", "x");
    // The lambda collects its failures as text and returns them, so the checks are asserted once,
    // after the call; an empty answer means that all held.
    auto answer = test::run_unprivileged(dir.path(), [&]() -> std::string {
        // Read and execute without write lets the sweep list "locked" but not remove f, because
        // deleting an entry needs write permission on its directory. So meetings stays and is
        // missing from the list, while audio-settings.json, handled later, still goes.
        fs::permissions(dir / "meetings" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        log::Capture capture;
        auto apagados = limpar_pasta_antiga(dir.path());
        std::string failures;
        if (apagados != std::vector<std::string>{"audio-settings.json"}) failures += "wrong list; ";
        auto text = capture.text();
        if (text.find("não deu para apagar a pasta do app antigo") == std::string::npos) failures += "no warning; ";
        if (text.find("pasta=meetings") == std::string::npos) failures += "folder not named; ";
        return failures;
    });
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(fs::exists(dir / "meetings" / "locked" / "f"));
    EXPECT_FALSE(fs::exists(dir / "audio-settings.json"));
}

TEST(Limpeza, the_run_logs_the_list_when_something_went) {
    test::TempDir dir;
    write_file(dir / "vault", "x");
    fs::create_directory(dir / "chats");
    log::Capture capture;
    limpar_app_antigo(dir.path());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "restos do app antigo apagados");
    EXPECT_EQ(records[0].target, "zub_desktop_lib::limpeza");
    // The field holds the list as JSON text in the sweep's own order: chats comes first although
    // vault was created before it.
    EXPECT_EQ(records[0].fields.at(0).second, R"(["chats/","vault"])");
}

}  // namespace
}  // namespace zub::limpeza
