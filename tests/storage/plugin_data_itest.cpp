/*
 * Checks what a plugin may keep and reach in the store: key-value data under a quota, and notebook
 * notes it owns or may read. Data calls go through the write helper, which separates a refusal by
 * quota from a storage error. Note access rests on two tables, plugin_notas for ownership and
 * plugin_notas_lidas for read grants, and the cases fill them directly or through the storage
 * calls. Rows are kept per plugin, so several cases repeat a call under another plugin name and
 * expect it to see nothing or to have its full allowance.
 */
#include <gtest/gtest.h>

#include "storage/plugin_data.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

class PluginDataTest : public ::testing::Test {
protected:
    StoreFixture db;
    Store& store() { return *db.store; }
    // Returns true when the value was stored and false when a limit refused it. A storage error
    // would also give false, so the EXPECT marks it as a failure first. Smaller limits can be
    // passed to test the arithmetic with short values.
    bool write(std::string_view key, std::string_view value, std::uint64_t max_bytes = kPluginDataMaxBytes,
               std::uint64_t max_keys = kPluginDataMaxKeys, std::string_view plugin = "p") {
        auto r = gravar_dado(store(), plugin, key, value, max_bytes, max_keys);
        EXPECT_TRUE(r);
        return r.value_or(false);
    }
};

TEST_F(PluginDataTest, values_are_stored_read_and_deleted) {
    EXPECT_EQ(ler_dado(store(), "p", "k").value(), std::nullopt);
    EXPECT_TRUE(write("k", "{\"a\":1}"));
    EXPECT_TRUE(write("k", "2"));
    EXPECT_EQ(ler_dado(store(), "p", "k").value(), "2");
    EXPECT_EQ(ler_dado(store(), "outro", "k").value(), std::nullopt);
    ASSERT_TRUE(apagar_dado(store(), "p", "k"));
    // Deleting a key that is already gone succeeds as well.
    ASSERT_TRUE(apagar_dado(store(), "p", "k"));
    EXPECT_EQ(ler_dado(store(), "p", "k").value(), std::nullopt);
}

TEST_F(PluginDataTest, the_byte_quota_admits_exactly_the_limit_and_refuses_one_byte_more) {
    ASSERT_TRUE(write("pequeno", std::string(1000, 'x')));
    // Only the bytes of the values count: a value of exactly this size is accepted below although
    // the two key names take up space too.
    const std::uint64_t rest = kPluginDataMaxBytes - 1000;
    EXPECT_FALSE(write("grande", std::string(rest + 1, 'x')));
    EXPECT_EQ(ler_dado(store(), "p", "grande").value(), std::nullopt);
    EXPECT_TRUE(write("grande", std::string(rest, 'x')));
    EXPECT_FALSE(write("mais", "y"));
    EXPECT_TRUE(write("mais", "y", kPluginDataMaxBytes, kPluginDataMaxKeys, "outro-plugin"));  // per plugin
}

TEST_F(PluginDataTest, a_replaced_value_is_judged_by_its_new_size_alone) {
    // Inserted with SQL so that the plugin starts above the limit of 15 that the next writes use.
    db.exec("INSERT INTO plugin_dados VALUES ('p', 'a', 'xxxxxxxxxx', 1), ('p', 'b', 'xxxxxxxxxx', 1)");  // 20 bytes
    EXPECT_TRUE(write("a", "xxxxx", 15));  // 10 others + 5: fits although the plugin held 20 > 15
    // 10 bytes for "b" plus 6 new ones make 16, one over the limit. The refused write leaves the
    // earlier value in place.
    EXPECT_FALSE(write("a", "xxxxxx", 15));
    EXPECT_EQ(ler_dado(store(), "p", "a").value(), "xxxxx");
}

TEST_F(PluginDataTest, multi_byte_characters_count_their_utf8_bytes) {
    const std::string five = "ççççç";  // 5 characters, 10 bytes
    EXPECT_FALSE(write("k", five, 9));
    EXPECT_TRUE(write("k", five, 10));
    // The 10 bytes of "k" already fill the limit, so a single further byte makes 11 and is
    // refused.
    EXPECT_FALSE(write("j", "a", 10));
}

TEST_F(PluginDataTest, a_plugin_at_its_key_limit_may_overwrite_but_not_add) {
    // One recursive statement creates k1 to k10000, much quicker than as many separate writes. The
    // number has to match kPluginDataMaxKeys, or the refusal of k10001 would not come from the key
    // limit.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO plugin_dados SELECT 'p', 'k' || i, 'v', 1 FROM n");
    EXPECT_TRUE(write("k1", "novo"));
    EXPECT_TRUE(write("k10000", "novo"));
    EXPECT_FALSE(write("k10001", "novo"));
    EXPECT_EQ(db.count("SELECT * FROM plugin_dados WHERE plugin = 'p'"), 10000);
    EXPECT_EQ(ler_dado(store(), "p", "k1").value(), "novo");
}

TEST_F(PluginDataTest, keys_are_listed_by_exact_prefix_in_binary_order) {
    // The keys are picked against pattern matching: "_" and "%" are wildcards in LIKE, so the
    // prefix "a_" would also match "a1" and "axb" if it were used as a pattern.
    for (auto k : {"a1", "A1", "a_b", "axb", "a%", "B", "b", "ab"}) ASSERT_TRUE(write(k, "v"));
    ASSERT_TRUE(write("a2", "v", kPluginDataMaxBytes, kPluginDataMaxKeys, "outro"));
    auto list = [&](std::string_view prefix) { return listar_chaves(store(), "p", prefix).value(); };
    EXPECT_EQ(list("a"), (std::vector<std::string>{"a%", "a1", "a_b", "ab", "axb"}));
    EXPECT_EQ(list("a_"), std::vector<std::string>{"a_b"});
    EXPECT_EQ(list("a%"), std::vector<std::string>{"a%"});
    EXPECT_EQ(list("A"), std::vector<std::string>{"A1"});
    // Byte order puts capitals before small letters, and "%" before digits before "_" before small
    // letters. An empty prefix lists all keys of this plugin, but not the "a2" of the other one.
    EXPECT_EQ(list(""), (std::vector<std::string>{"A1", "B", "a%", "a1", "a_b", "ab", "axb", "b"}));
    EXPECT_TRUE(list("z").empty());
}

TEST_F(PluginDataTest, a_plugin_reads_only_notes_it_owns_or_was_granted) {
    // "apagada" is owned but has no note row, as after a deletion by the user.
    db.exec(
        "INSERT INTO notebook_notes VALUES ('dele', NULL, 'D', 'd', 1, 1), ('dada', NULL, 'G', 'g', 1, 1), "
        "('alheia', NULL, 'A', 'a', 1, 1);"
        "INSERT INTO plugin_notas VALUES ('p', 'dele', 1), ('p', 'apagada', 1);"
        "INSERT INTO plugin_notas_lidas VALUES ('p', 'dada', 1);");
    EXPECT_EQ(ler_nota_do_plugin(store(), "p", "dele").value()->body, "d");
    EXPECT_EQ(ler_nota_do_plugin(store(), "p", "dada").value()->title, "G");
    // A note the plugin may not read gives the same empty answer as one that no longer exists, and
    // neither counts as an error.
    EXPECT_EQ(ler_nota_do_plugin(store(), "p", "alheia").value(), std::nullopt);
    EXPECT_EQ(ler_nota_do_plugin(store(), "p", "apagada").value(), std::nullopt);
    EXPECT_EQ(ler_nota_do_plugin(store(), "outro", "dele").value(), std::nullopt);
}

TEST_F(PluginDataTest, saving_updates_an_owned_note_and_otherwise_creates_one) {
    int made = 0;
    // Supplies ids for folders that have to be created; the id of a new note is passed separately
    // as novo.
    auto next_id = [&] { return "pasta" + std::to_string(++made); };
    auto save = [&](std::optional<std::string_view> nota, std::string_view novo, std::vector<std::string> path = {}) {
        return salvar_nota_do_plugin(store(), "p", path, "  Título ", "corpo\n", nota, novo, next_id).value();
    };
    auto created = save(std::nullopt, "n1");
    EXPECT_EQ(created, (SavedPluginNote{"n1", true}));
    EXPECT_EQ(db.value("SELECT title || '|' || body || '|' || (folder_id IS NULL) FROM notebook_notes"),
              "Título|corpo\n|1");
    EXPECT_EQ(save("n1", "ignorado", {"Pasta"}), (SavedPluginNote{"n1", false}));  // path ignored on update
    EXPECT_EQ(db.count("SELECT * FROM notebook_folders"), 0);

    db.exec(
        "INSERT INTO notebook_notes VALUES ('concedida', NULL, 'C', 'c', 1, 1);"
        "INSERT INTO plugin_notas_lidas VALUES ('p', 'concedida', 1);");
    // A grant allows reading only. Saving to a granted note creates a new one under n2 and leaves
    // the original as it was.
    EXPECT_EQ(save("concedida", "n2"), (SavedPluginNote{"n2", true}));
    EXPECT_EQ(db.value("SELECT title || body FROM notebook_notes WHERE id = 'concedida'"), "Cc");
    db.exec("DELETE FROM notebook_notes WHERE id = 'n1'");
    // The ownership row of n1 is still there but the note is gone, so the save falls back to
    // creating n3. That is why three ownership rows are counted at the end: n1, n2 and n3.
    EXPECT_EQ(save("n1", "n3"), (SavedPluginNote{"n3", true}));
    EXPECT_EQ(db.count("SELECT * FROM plugin_notas WHERE plugin = 'p'"), 3);
}

TEST_F(PluginDataTest, a_folder_path_reuses_folders_by_name_without_case_or_accents) {
    // "r" is stored without accents or capitals, to be matched by " Reuniões ". "sub" has the
    // right name under the wrong parent, so it must not be reused.
    db.exec("INSERT INTO notebook_folders VALUES ('r', NULL, 'reunioes', 1, 1), ('sub', 'outra', 'Ação', 1, 1)");
    int made = 0;
    auto next_id = [&] { return "nova" + std::to_string(++made); };
    auto save = [&](std::string_view id, std::vector<std::string> path) {
        return salvar_nota_do_plugin(store(), "p", path, "t", "b", std::nullopt, id, next_id);
    };
    ASSERT_TRUE(save("n1", {" Reuniões ", "AÇÃO"}));
    ASSERT_TRUE(save("n2", {"REUNIÕES", "ação"}));
    EXPECT_EQ(made, 1);  // "Ação" under "r" created once ("sub" has another parent)
    // The new folder keeps the spelling of the first request; the later "ação" finds it and does
    // not rename it.
    EXPECT_EQ(db.value("SELECT parent_id || '|' || name FROM notebook_folders WHERE id = 'nova1'"), "r|AÇÃO");
    EXPECT_EQ(db.value("SELECT group_concat(folder_id) FROM notebook_notes"), "nova1,nova1");
}

TEST_F(PluginDataTest, granting_skips_missing_notes_and_stores_each_grant_once) {
    db.exec("INSERT INTO notebook_notes VALUES ('a', NULL, 'A', '', 1, 1), ('b', NULL, 'B', '', 1, 1)");
    // The answer follows the request in order and repeats "a", while the table holds a single row
    // for it. Only the unknown "sumiu" is left out.
    auto granted = conceder_nota_ao_plugin(store(), "p", {"a", "sumiu", "b", "a"}).value();
    EXPECT_EQ(granted, (std::vector<NotaConcedida>{{"a", "A"}, {"b", "B"}, {"a", "A"}}));
    EXPECT_EQ(db.count("SELECT * FROM plugin_notas_lidas"), 2);
}

}  // namespace
}  // namespace zub
