// The plugin commands over a real database: data under keys within the quota, notebook notes
// written, granted and read, and files saved through the (scripted) save dialog into real files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "platform/private_files.hpp"
#include "platform/replace_file.hpp"
#include "storage/notebook.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// Exercises the plugins' storage commands as a plugin would call them, then looks behind them with
// direct SQL, the notebook functions and real files. Commands and checks share the store inside
// the test app, so rows planted by a test are seen by the next command, and dropped tables make it
// fail. The file tests script the save dialog before each call, since it decides where the content
// goes or that nothing is written. Notebook events are counted from the start of a test, so the
// expected totals depend on the order of the saves. A last test works on file replacement alone,
// with a child process that runs out of file size.
class PluginStorage : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    void exec(std::string_view sql) {
        auto r = store().with([&](db::Connection& db) { return db.exec_batch(sql); });
        // A failed statement marks the test as failed but returns only from this helper; the test
        // itself goes on.
        ASSERT_TRUE(r.has_value()) << sql;
    }
    // Gives the first column of the first row as text, so counts are compared with strings such as
    // "0". The markers for no row and for a storage error match no expected value and show in the
    // failure which of the two occurred.
    std::string value(std::string_view sql) {
        // The return type is spelled out because the lambda can end with a storage error as well
        // as with text.
        auto r = store().with([&](db::Connection& db) -> StorageResult<std::string> {
            auto st = ZUB_TRY(db.prepare(sql));
            if (!ZUB_TRY(st.step())) return std::string("<none>");
            return st.text(0);
        });
        return r.value_or("<error>");
    }
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        // The placeholder lets the test go on after a failure without dereferencing an empty
        // result.
        return r ? *r : json("<failed>");
    }
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        // An unexpected success gives empty text, which equals no error code, so the caller's
        // comparison fails as well.
        return r ? "" : r.error().code;
    }
    std::size_t notebook_events() { return t.events().named("notebook:changed").size(); }

    test::TestApp t;
};

// --- data ----------------------------------------------------------------------------------------

TEST_F(PluginStorage, ids_and_keys_that_break_their_rule_are_refused_before_any_storage) {
    // The other arguments are valid throughout, so the id is the sole reason for each refusal.
    for (const char* id : {"", ".", "..", "Maiusculo", "a:b", "ç"}) {
        EXPECT_EQ(err("plugin_dados_ler", json{{"id", id}, {"chave", "k"}}), "parametro_invalido") << id;
        EXPECT_EQ(err("plugin_dados_gravar", json{{"id", id}, {"chave", "k"}, {"valor", 1}}), "parametro_invalido");
        EXPECT_EQ(err("plugin_dados_listar", json{{"id", id}}), "parametro_invalido");
        EXPECT_EQ(err("plugin_anotacao_ler", json{{"id", id}, {"nota", "n"}}), "parametro_invalido");
    }
    // Writing and deleting apply the same key rule, so a delete with a malformed key is an error
    // and not a silent no-op.
    for (const char* key : {"", "a//b", "/a", "a/", "a b", "ção"}) {
        EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", key}, {"valor", 1}}), "parametro_invalido");
        EXPECT_EQ(err("plugin_dados_apagar", json{{"id", "p"}, {"chave", key}}), "parametro_invalido");
    }
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", std::string(201, 'k')}, {"valor", 1}}),
              "parametro_invalido");
    EXPECT_EQ(err("plugin_dados_listar", json{{"id", "p"}, {"prefixo", std::string(201, 'k')}}), "parametro_invalido");
    EXPECT_EQ(err("plugin_dados_listar", json{{"id", "p"}, {"prefixo", "a b"}}), "parametro_invalido");
    // Refusing is not enough: none of the calls above may have left a row behind.
    EXPECT_EQ(value("SELECT count(*) FROM plugin_dados"), "0");
    // A missing or mistyped argument is the bridge's.
    EXPECT_NE(err("plugin_dados_ler", json{{"id", "p"}}).find("missing required key chave"), std::string::npos);
    EXPECT_NE(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "k"}}).find("missing required key valor"),
              std::string::npos);
}

TEST_F(PluginStorage, values_are_kept_compact_and_read_back_as_written) {
    const std::vector<json> values = {
        false, 0, "", json::array(), json::object(), 1.5, json::parse(R"({"b":1,"a":[2,{"d":0,"c":1}]})")};
    // False, zero, empty text and empty containers must come back as themselves and not be taken
    // for a missing value.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key = "v" + std::to_string(i);
        EXPECT_EQ(ok("plugin_dados_gravar", json{{"id", "p"}, {"chave", key}, {"valor", values[i]}}), nullptr);
        EXPECT_EQ(ok("plugin_dados_ler", json{{"id", "p"}, {"chave", key}}), values[i]) << key;
    }
    // The last of the seven values has index 6. Its object keys are stored in sorted order, at the
    // inner level too, and without spaces.
    EXPECT_EQ(value("SELECT valor FROM plugin_dados WHERE chave = 'v6'"), R"({"a":[2,{"c":1,"d":0}],"b":1})");
    // Null cannot be stored, because null is the answer for a key that has no value, as the next
    // line shows.
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "n"}, {"valor", nullptr}}), "parametro_invalido");
    EXPECT_EQ(ok("plugin_dados_ler", json{{"id", "p"}, {"chave", "nunca"}}), nullptr);
    // Another plugin has its own store.
    EXPECT_EQ(ok("plugin_dados_ler", json{{"id", "q"}, {"chave", "v1"}}), nullptr);

    // 1,048,576 bytes of compact text are stored, one more is refused, however spaced.
    const std::string at_cap(1'048'574, 'a');
    // The 1,048,574 letters gain two quotes when written as JSON, which makes exactly 1,048,576
    // bytes.
    EXPECT_EQ(ok("plugin_dados_gravar", json{{"id", "p"}, {"chave", "big"}, {"valor", at_cap}}), nullptr);
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "big"}, {"valor", at_cap + "a"}}),
              "parametro_invalido");
    // Two quotes and two brackets surround these 1,048,572 letters, again 1,048,576 bytes. The six
    // spaces in the request would take it past the cap if the received text were measured.
    const std::string in_array(1'048'574 - 2, 'a');
    auto spaced = t.invoke("plugin_dados_gravar",
                           json::parse("{\"id\":\"p\",\"chave\":\"arr\",\"valor\":[   \"" + in_array + "\"   ]}"));
    EXPECT_TRUE(spaced.has_value());

    // Deleting answers null, also twice; then the key reads null.
    EXPECT_EQ(ok("plugin_dados_apagar", json{{"id", "p"}, {"chave", "v1"}}), nullptr);
    EXPECT_EQ(ok("plugin_dados_apagar", json{{"id", "p"}, {"chave", "v1"}}), nullptr);
    EXPECT_EQ(ok("plugin_dados_ler", json{{"id", "p"}, {"chave", "v1"}}), nullptr);

    // A stored text that does not read answers "interno" without a log line.
    exec("INSERT INTO plugin_dados VALUES ('p', 'broken', '{nope', 1)");
    log::Capture capture;
    // The database did answer here and only the stored text is malformed, so the warning about
    // storage not responding would be misleading.
    EXPECT_EQ(err("plugin_dados_ler", json{{"id", "p"}, {"chave", "broken"}}), "interno");
    EXPECT_FALSE(capture.has("os dados do plugin não responderam"));
}

TEST_F(PluginStorage, listing_by_prefix_in_byte_order) {
    for (const char* key : {"a/b", "a/c", "ab", "a", "B", "_x", "1", "a-z", "a.z", "Z/q"})
        ok("plugin_dados_gravar", json{{"id", "p"}, {"chave", key}, {"valor", 1}});
    // The same key under another plugin must not add a second "a/b" to the lists below.
    ok("plugin_dados_gravar", json{{"id", "outro"}, {"chave", "a/b"}, {"valor", 1}});
    // Byte order puts digits before capitals, capitals before "_" and "_" before small letters.
    // After "a" come "-" (0x2D), "." (0x2E) and "/" (0x2F), all ahead of the "b" in "ab".
    const json all = json::array({"1", "B", "Z/q", "_x", "a", "a-z", "a.z", "a/b", "a/c", "ab"});
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}}), all);
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}, {"prefixo", nullptr}}), all);
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}, {"prefixo", ""}}), all);
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}, {"prefixo", "a/"}}), json::array({"a/b", "a/c"}));
    // A prefix is plain text and not a folder: "a" also matches the key "a" itself, "a-z" and
    // "ab".
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}, {"prefixo", "a"}}),
              json::array({"a", "a-z", "a.z", "a/b", "a/c", "ab"}));
    // Matching is case-sensitive: six keys start with "a" and none with "A".
    EXPECT_EQ(ok("plugin_dados_listar", json{{"id", "p"}, {"prefixo", "A"}}), json::array());
}

TEST_F(PluginStorage, the_quota_counts_keys_and_bytes_of_the_plugins_other_values) {
    // 10,000 keys: a new one is refused, a rewrite is stored.
    exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO plugin_dados SELECT 'p', 'k' || i, '1', 1 FROM n;
)sql");
    // The query has filled the keys k0 to k9999, which is exactly the limit.
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "nova"}, {"valor", 1}}), "sem_espaco");
    // A rewrite adds no key, so it must work even when the plugin is at its limit.
    EXPECT_EQ(ok("plugin_dados_gravar", json{{"id", "p"}, {"chave", "k5"}, {"valor", 2}}), nullptr);
    EXPECT_EQ(value("SELECT count(*) FROM plugin_dados WHERE plugin = 'p'"), "10000");
    // Another plugin is not counted.
    EXPECT_EQ(ok("plugin_dados_gravar", json{{"id", "q"}, {"chave", "nova"}, {"valor", 1}}), nullptr);

    // Other values of 52,428,000 bytes: 800 more fit, 801 do not.
    exec("DELETE FROM plugin_dados WHERE plugin = 'p'");
    // Hex text has two characters for each zero byte, so 26,213,999 bytes give 52,427,998 letters;
    // the two quotes make it 52,428,000. Building it in SQL also avoids the cap on a single value.
    exec(
        R"sql(INSERT INTO plugin_dados VALUES ('p', 'grande', '"' || replace(hex(zeroblob(26213999)), '0', 'a') || '"', 1))sql");
    EXPECT_EQ(value("SELECT length(valor) FROM plugin_dados WHERE chave = 'grande'"), "52428000");
    log::Capture capture;
    // 798 letters and two quotes are 800 bytes, which bring the total to exactly 52,428,800.
    EXPECT_EQ(ok("plugin_dados_gravar", json{{"id", "p"}, {"chave", "x"}, {"valor", std::string(798, 'b')}}), nullptr);
    // Key x already holds 800 bytes, but they are about to be replaced and do not count. The 801
    // new bytes alone take the total to 52,428,801.
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "x"}, {"valor", std::string(799, 'b')}}),
              "sem_espaco");
    // The refused rewrite leaves the earlier value in place.
    EXPECT_EQ(value("SELECT length(valor) FROM plugin_dados WHERE chave = 'x'"), "800");
    // A full quota is an ordinary answer to the plugin, so it must not leave a record under the
    // storage target.
    for (const auto& r : capture.records()) EXPECT_NE(r.target, "zub_desktop_lib::plugins::dados") << r.line;
}

TEST_F(PluginStorage, a_storage_failure_answers_interno_with_its_warning) {
    // The note exists, so the grant below fails because of the dropped table and not for want of a
    // note.
    ASSERT_TRUE(create_notebook_note(store(), "n", std::nullopt, "Nota").has_value());
    exec("DROP TABLE plugin_dados; DROP TABLE plugin_notas_lidas;");
    log::Capture capture;
    EXPECT_EQ(err("plugin_dados_gravar", json{{"id", "p"}, {"chave", "k"}, {"valor", 1}}), "interno");
    EXPECT_EQ(err("plugin_dados_ler", json{{"id", "p"}, {"chave", "k"}}), "interno");
    EXPECT_EQ(err("plugin_dados_listar", json{{"id", "p"}}), "interno");
    EXPECT_TRUE(capture.has("os dados do plugin não responderam"));
    EXPECT_EQ(err("plugin_anotacoes_conceder", json{{"id", "p"}, {"notas", json::array({"n"})}}), "interno");
    // Notes and data have separate warnings, so the log tells which of the two areas failed.
    EXPECT_TRUE(capture.has("as anotações do plugin não responderam"));
}

// --- notes ---------------------------------------------------------------------------------------

TEST_F(PluginStorage, grants_and_reads) {
    ASSERT_TRUE(create_notebook_note(store(), "u1", std::nullopt, "Nota do usuário").has_value());
    ASSERT_TRUE(create_notebook_note(store(), "u2", std::nullopt, "Outra").has_value());
    // Granting nothing is allowed and answers an empty list.
    EXPECT_EQ(ok("plugin_anotacoes_conceder", json{{"id", "p"}, {"notas", json::array()}}), json::array());
    auto granted = t.invoke_ordered("plugin_anotacoes_conceder",
                                    json{{"id", "p"}, {"notas", json::array({"u2", "falta", "u1", "u2"})}});
    ASSERT_TRUE(granted.has_value());
    // The answer follows the request: the unknown "falta" is left out, and "u2" appears twice
    // because it was asked for twice.
    EXPECT_EQ(granted->dump(), R"([{"id":"u2","titulo":"Outra"},{"id":"u1","titulo":"Nota do usuário"},)"
                               R"({"id":"u2","titulo":"Outra"}])");
    // The repeated "u2" is stored as one grant.
    EXPECT_EQ(value("SELECT count(*) FROM plugin_notas_lidas WHERE plugin = 'p'"), "2");

    json many = json::array();
    // One note more than the limit of 20; the ids do not exist, but the count is refused before
    // that could matter.
    for (int i = 0; i < 21; ++i) many.push_back("x" + std::to_string(i));
    EXPECT_EQ(err("plugin_anotacoes_conceder", json{{"id", "q"}, {"notas", many}}), "parametro_invalido");
    // One bad id refuses the whole request: "u1" is valid, yet the count below shows that it was
    // not granted.
    EXPECT_EQ(err("plugin_anotacoes_conceder", json{{"id", "q"}, {"notas", json::array({"u1", ""})}}),
              "parametro_invalido");
    EXPECT_EQ(err("plugin_anotacoes_conceder", json{{"id", "q"}, {"notas", json::array({std::string(101, 'n')})}}),
              "parametro_invalido");
    EXPECT_EQ(value("SELECT count(*) FROM plugin_notas_lidas WHERE plugin = 'q'"), "0");

    // Granted: read in field order; neither written nor granted: null; deleted: null.
    auto read = t.invoke_ordered("plugin_anotacao_ler", json{{"id", "p"}, {"nota", "u1"}});
    ASSERT_TRUE(read.has_value());
    // The 46 are bytes, not characters: the accented letter takes two, and the cut falls right
    // after the "texto" key.
    EXPECT_EQ(read->dump().substr(0, 46), R"({"id":"u1","titulo":"Nota do usuário","texto")");
    EXPECT_TRUE((*read)["atualizadaEm"].is_number_integer());
    // A note without a grant answers null just like a deleted one, so the plugin cannot tell from
    // the answer that it exists.
    EXPECT_EQ(ok("plugin_anotacao_ler", json{{"id", "q"}, {"nota", "u1"}}), nullptr);
    ASSERT_TRUE(delete_notebook_note(store(), "u1").has_value());
    EXPECT_EQ(ok("plugin_anotacao_ler", json{{"id", "p"}, {"nota", "u1"}}), nullptr);
    EXPECT_EQ(err("plugin_anotacao_ler", json{{"id", "p"}, {"nota", ""}}), "parametro_invalido");
    EXPECT_EQ(err("plugin_anotacao_ler", json{{"id", "p"}, {"nota", std::string(101, 'n')}}), "parametro_invalido");
}

TEST_F(PluginStorage, saves_create_update_and_file_into_the_users_folders) {
    // An existing folder of the user, with an accent and mixed case, for the path below to find.
    ASSERT_TRUE(create_notebook_folder(store(), "raiz", std::nullopt, "Relatórios").has_value());
    ASSERT_TRUE(create_notebook_note(store(), "dele", std::nullopt, "Minha nota").has_value());
    // " RELATORIOS " must lead to the folder "Relatórios": spaces, case and accents do not count
    // in the match. The title loses its outer spaces, while the text keeps them.
    const json save = {{"id", "p"},
                       {"pasta", json::array({" RELATORIOS ", "Semana"})},
                       {"titulo", "  Resumo  "},
                       {"texto", "  corpo  "}};
    const std::string first = ok("plugin_anotacao_salvar", save);
    ASSERT_EQ(first.size(), 36u);
    EXPECT_EQ(notebook_events(), 1u);
    auto note = notebook_note(store(), first).value();
    EXPECT_EQ(note.title, "Resumo");
    EXPECT_EQ(note.body, "  corpo  ");
    const std::string semana = note.folder_id.value();
    // Only "Semana" was missing, and it was created inside the user's folder.
    EXPECT_EQ(value("SELECT parent_id FROM notebook_folders WHERE id = '" + semana + "'"), "raiz");

    // The same path again: a second note in the same folders.
    const std::string second = ok("plugin_anotacao_salvar", save);
    EXPECT_NE(second, first);
    EXPECT_EQ(notebook_note(store(), second).value().folder_id, semana);
    EXPECT_EQ(value("SELECT count(*) FROM notebook_folders"), "2");

    // With its own id: the note is updated where it is.
    json update = save;
    update["nota"] = first;
    update["titulo"] = "Novo";
    update["pasta"] = json::array({"Outra"});
    // For an update the path has no effect: "Outra" is ignored and the note stays in the folder
    // where it was.
    EXPECT_EQ(ok("plugin_anotacao_salvar", update), first);
    EXPECT_EQ(notebook_note(store(), first).value().title, "Novo");
    EXPECT_EQ(notebook_note(store(), first).value().folder_id, semana);

    // The user's own note is never touched: a new note comes instead.
    json foreign = save;
    foreign["nota"] = "dele";
    const std::string third = ok("plugin_anotacao_salvar", foreign);
    // The id belongs to a note the plugin did not write, so it is not an error but a reason to
    // create a new note.
    EXPECT_NE(third, "dele");
    EXPECT_EQ(notebook_note(store(), "dele").value().title, "Minha nota");

    // Its own note deleted meanwhile: a new note.
    ASSERT_TRUE(delete_notebook_note(store(), second).has_value());
    json gone = save;
    gone["nota"] = second;
    EXPECT_NE(ok("plugin_anotacao_salvar", gone), second);
    // One event for each of the five saves: two new notes, the update, and two saves whose id
    // could not be used. The folder, note and deletion made directly through the store raise none.
    EXPECT_EQ(notebook_events(), 5u);

    // Every check row: nothing written, no event.
    const std::string notes_before = value("SELECT count(*) FROM notebook_notes");
    struct Case {
        const char* name;
        const char* key;
        json value;
    };
    json six = json::array({"a", "b", "c", "d", "e", "f"});
    // Each row spoils one field of an otherwise valid save and lies just past a limit or breaks
    // one rule, so the refusal can be laid to that field.
    const std::vector<Case> cases = {
        {"empty path", "pasta", json::array()},
        {"six names", "pasta", six},
        {"blank name", "pasta", json::array({"   "})},
        {"name of 121", "pasta", json::array({std::string(121, 'n')})},
        {"name with /", "pasta", json::array({"a/b"})},
        {"blank title", "titulo", "   "},
        {"title of 301", "titulo", std::string(301, 't')},
        {"text too long", "texto", std::string(1'048'577, 'x')},
        {"empty note id", "nota", ""},
        {"note id of 101 bytes", "nota", std::string(101, 'n')},
    };
    for (const auto& c : cases) {
        json args = save;
        args[c.key] = c.value;
        EXPECT_EQ(err("plugin_anotacao_salvar", args), "parametro_invalido") << c.name;
    }
    EXPECT_EQ(value("SELECT count(*) FROM notebook_notes"), notes_before);
    EXPECT_EQ(notebook_events(), 5u);
    // At the limits: 5 names, 120 characters (accented), a title of 300.
    json edge = save;
    edge["pasta"] = json::array({"a", "b", "c", "d", "e"});
    // 119 letters and one accented letter are 120 characters but 121 bytes: names are measured in
    // characters. The title below does the same with 300 characters in 301 bytes.
    edge["pasta"][4] = std::string(119, 'x') + "é";
    edge["titulo"] = std::string(299, 't') + "é";
    ok("plugin_anotacao_salvar", edge);
    EXPECT_EQ(notebook_events(), 6u);

    // A storage failure: "interno", its warning, no event.
    exec("DROP TABLE plugin_notas");
    log::Capture capture;
    EXPECT_EQ(err("plugin_anotacao_salvar", save), "interno");
    EXPECT_TRUE(capture.has("as anotações do plugin não responderam"));
    // The event follows a successful write, so a failed save must not make listeners reload.
    EXPECT_EQ(notebook_events(), 6u);
}

// --- files ---------------------------------------------------------------------------------------

std::string read_all(const std::filesystem::path& p) {
    // A missing file reads as empty text, so the content checks below also show that the file
    // exists.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission bits. If the file cannot be read the
    // zeroed struct gives 0, which matches none of the expected modes.
    return st.st_mode & 07777;
}

TEST_F(PluginStorage, a_file_goes_where_the_user_chose) {
    // The umask can be read only by setting it, so it is set to 0 and put back at once. This has
    // to come before the call that makes new files private.
    const unsigned started_umask = ::umask(0);
    ::umask(started_umask);
    platform::keep_new_files_private();
    test::TempDir dir;
    auto& dialog = t.file_dialog();
    const auto target = dir.path() / "saida.txt";

    dialog.choose(target);
    EXPECT_EQ(ok("plugin_arquivo_salvar", json{{"nome", "rel?.txt"}, {"conteudo", "olá"}}), true);
    EXPECT_EQ(read_all(target), "olá");
    ASSERT_EQ(dialog.requests().size(), 1u);
    // The dialog gets the cleaned name, while the file goes to the path the user picked, whatever
    // was suggested.
    EXPECT_EQ(dialog.requests()[0].suggested_name, "rel_.txt");
    EXPECT_EQ(dialog.requests()[0].filter, (platform::FileFilter{"txt", "txt"}));
    // The "main" window is created only at the end of this test, so until then the dialog has no
    // owner.
    EXPECT_FALSE(dialog.requests()[0].owner.has_value());
    // A new file gets the user's mode (0666 less the umask the process started with), although
    // the process makes its own files private.
    EXPECT_EQ(mode_of(target), platform::user_file_mode());
    // With a umask of 022, for example, this gives 0644.
    EXPECT_EQ(mode_of(target), 0666u & ~started_umask);

    // Replacing keeps the file's mode; base64 content is decoded.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    dialog.choose(target);
    EXPECT_EQ(ok("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", " aGVsbG8=\n"}, {"base64", true}}), true);
    EXPECT_EQ(read_all(target), "hello");
    EXPECT_EQ(mode_of(target), 0640u);
    // The name "x" has no extension, so there is nothing to filter by.
    EXPECT_FALSE(dialog.requests()[1].filter.has_value());

    // A symbolic link: the file it names is replaced, the link stays.
    const auto link = dir.path() / "atalho";
    std::filesystem::create_symlink(target, link);
    dialog.choose(link);
    EXPECT_EQ(ok("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "via link"}}), true);
    // Replacing the chosen path itself would turn the link into an ordinary file and leave the
    // target with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_all(target), "via link");

    // Cancelled: false, nothing written; no answer: "interno".
    dialog.cancel();
    // Cancelling is the user's choice and answers false; only a dialog that gives no answer is an
    // error.
    EXPECT_EQ(ok("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "outro"}}), false);
    dialog.no_answer();
    EXPECT_EQ(err("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "outro"}}), "interno");
    EXPECT_EQ(read_all(target), "via link");

    // Refused content shows no dialog.
    const auto shown = dialog.requests().size();
    EXPECT_EQ(err("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "aGVs\nbG8="}, {"base64", true}}),
              "parametro_invalido");
    EXPECT_EQ(err("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "aGVsbG8"}, {"base64", true}}),
              "parametro_invalido");
    // Content is checked before the dialog opens, so the user is not asked for a place for
    // something that cannot be written.
    EXPECT_EQ(dialog.requests().size(), shown);

    // A folder that does not exist: the write fails with its warning, nothing is created.
    dialog.choose(dir.path() / "nao" / "existe.txt");
    log::Capture capture;
    EXPECT_EQ(err("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "y"}}), "interno");
    EXPECT_TRUE(capture.has("não deu para gravar o arquivo do plugin"));
    // The missing parent folder is not created on the user's behalf.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nao"));

    // Owned by "main" when that window exists.
    platform::WindowDescription main;
    main.label = "main";
    ASSERT_TRUE(t.windows().create(main).has_value());
    dialog.cancel();
    ok("plugin_arquivo_salvar", json{{"nome", "x"}, {"conteudo", "y"}});
    // The owner is looked up at each call, so a window created meanwhile is used from then on.
    EXPECT_EQ(dialog.requests().back().owner, std::optional<std::string>("main"));
}

TEST(ReplaceFile, a_write_that_fails_half_way_leaves_the_old_file_whole) {
    test::TempDir dir;
    const auto target = dir.path() / "importante.bin";
    // Larger than the 64 KiB limit set below, so a target overwritten in place would lose its end
    // and fail the comparison.
    const std::string old_content(100'000, 'o');
    ASSERT_TRUE(platform::replace_file(target, old_content).has_value());

    // A child whose file size limit stops the write after 64 KiB.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that replace_file can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is set in the child alone, so the test process can still write files of any
        // size.
        rlimit limit{65'536, 65'536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child leaves through _exit, which runs no destructors: otherwise its copy of dir
        // could remove the folder the parent still needs. Status 3 stands for a reported failure.
        auto written = platform::replace_file(target, std::string(1'000'000, 'n'));
        ::_exit(written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_all(target), old_content);
    // No temporary file stays behind.
    std::size_t entries = 0;
    // Only the number of entries matters: the target alone makes one, and a leftover partial file
    // would make two.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace zub
