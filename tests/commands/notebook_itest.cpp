// The notebook commands over a real SQLite file: labels as they are stored, new ids, the event
// that follows every change (and only a change), the storage codes, and the search and the two
// indexes of the meetings' notes.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "commands/notebook.hpp"
#include "lib/json/prewritten.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/notebook.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// Runs the notebook commands by name against a TestApp and checks their answers, error codes,
// events and stored rows. GoogleTest builds a new fixture for each test, so notes, folders and
// event counts start afresh. Commands go through ok() when they should succeed and err() when they
// should be refused, while store() reaches the same storage directly to plant images, whiteboards
// and meetings, or to break it. changes() counts the events gathered so far, so a test either
// compares it with an earlier count or clears the events first. Where key order matters, a test
// reads the text of invoke_ordered instead of a parsed json, which sorts its keys.
class Notebook : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    json ok(const std::string& name, json args = json::object()) { return t.ok(name, std::move(args)); }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    std::size_t changes() { return t.events().named("notebook:changed").size(); }
    std::string note(json args = json::object()) { return ok("notebook_create_note", std::move(args)); }
    // A null parent puts the folder at the top level. The answer is the new folder's id, and the
    // conversion to a string throws if the command answers anything else.
    std::string folder(const std::string& name, json parent = nullptr) {
        return ok("notebook_create_folder", {{"name", name}, {"parentId", parent}});
    }
    json get(const std::string& id) { return ok("notebook_get", {{"id", id}}); }
    // Looks the folder up in a fresh tree and returns a copy, because the tree dies with the call.
    // An unknown id gives JSON null, and indexing that null by key gives null again, so comparing
    // a name fails the check instead of throwing.
    json folder_row(const std::string& id) {
        const json tree = ok("notebook_tree");
        for (const auto& f : tree["folders"])
            if (f["id"] == id) return f;
        return nullptr;
    }

    // Declared before the app on purpose: members are built in order and destroyed in reverse, so
    // the capture is in place before the app starts and outlives it.
    log::Capture capture;
    test::TestApp t;
};

// Counts pieces, not bytes: 301 times "ç" is 301 characters but 602 bytes in UTF-8. Zero or less
// gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// Accepts lowercase hex only, with the version digit 4 opening the third group and a variant digit
// of 8, 9, a or b opening the fourth. The pattern is static, so it is compiled once.
bool is_uuid_v4(const std::string& id) {
    static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, pattern);
}

TEST_F(Notebook, an_empty_notebook_has_an_empty_tree) {
    auto r = t.invoke_ordered("notebook_tree");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"folders":[],"notes":[]})");
}

// The tree is not built as one: its answer is text, the very bytes of its records' tree.
TEST_F(Notebook, the_tree_answers_the_text_of_its_records) {
    // Quotes, a backslash, a tab, accents, an emoji, a line break and a NUL are the characters
    // where hand-written JSON text could differ from the library's escaping.
    auto top = folder("Pasta \"a\" \\ b");
    auto sub = folder("sub\tpasta ação", top);
    note({{"folderId", sub}, {"title", "😀 linha\nquebrada"}});
    // The length is given because a plain C string would end at the NUL: four bytes before it, the
    // NUL itself and four after make 9.
    note({{"folderId", top}, {"title", std::string("nul \0 fim", 9)}});
    note({{"title", "topo"}});
    // The command function is called directly here, since the test needs its raw answer to see
    // that it is prewritten text.
    const Args args(t.app(), "notebook_tree", json::object());
    auto answer = commands::notebook_tree(args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(zub::json::is_prewritten(*answer));
    // The same records, built into a tree and then written compactly, must give identical bytes.
    EXPECT_EQ(zub::json::compact(*answer), zub::json::compact(notebook_listing(store()).value().to_json()));
    EXPECT_EQ(ok("notebook_tree")["notes"].size(), 3u);
}

TEST_F(Notebook, a_note_made_without_arguments_is_empty_at_the_top_level) {
    auto id = note();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(changes(), 1u);
    auto r = t.invoke_ordered("notebook_get", {{"id", id}});
    ASSERT_TRUE(r.has_value());
    // Parsing into json sorts the keys, so the values are checked on the parsed copy and the key
    // order further down on the text itself.
    auto n = json::parse(r->dump());
    EXPECT_EQ(n["folderId"], nullptr);
    EXPECT_EQ(n["title"], "");
    EXPECT_EQ(n["body"], "");
    EXPECT_EQ(n["createdAtMs"], n["updatedAtMs"]);
    // Keys in the record's order.
    EXPECT_TRUE(r->dump().starts_with(R"({"id":")"));
    EXPECT_NE(r->dump().find(R"("title":"","body":"","createdAtMs")"), std::string::npos);
}

TEST_F(Notebook, titles_and_folder_names_are_trimmed_and_cut_to_300_characters) {
    const std::string a300(300, 'a');
    // 297 letters and one "é" make 298 characters in 299 bytes, which leaves room for exactly two
    // more characters before the cut.
    const std::string c298 = std::string(297, 'c') + "é";
    struct Case {
        std::string name;
        std::string given;
        std::string stored;
    };
    // The limit counts characters, not bytes: 300 "ç" are kept although they take 600 bytes.
    // Trimming must also hold after the cut: c298 plus two spaces fills the 300 characters, the
    // rest is dropped, and the two spaces now at the end go too, leaving c298. Unicode spaces such
    // as U+00A0 and U+2003 are trimmed like ordinary ones.
    const Case cases[] = {
        {"301 characters", a300 + "b", a300},
        {"301 accented characters", repeat("ç", 301), repeat("ç", 300)},
        {"spaces around", "  palavra  ", "palavra"},
        {"298, two spaces, more text", c298 + "  mais texto", c298},
        {"tabs and line breaks around", "\t\nNome\r\n\t", "Nome"},
        {"no-break spaces around", "\u00a0Nome\u2003", "Nome"},
    };
    // Each case goes through all four commands that store a label, so creating and renaming cannot
    // drift apart, nor can notes and folders.
    for (const auto& c : cases) {
        auto id = note({{"title", c.given}});
        EXPECT_EQ(get(id)["title"], c.stored) << c.name << " (create)";
        ok("notebook_rename_note", {{"id", id}, {"title", c.given}});
        EXPECT_EQ(get(id)["title"], c.stored) << c.name << " (rename)";
        auto f = folder(c.given);
        EXPECT_EQ(folder_row(f)["name"], c.stored) << c.name << " (folder)";
        ok("notebook_rename_folder", {{"id", f}, {"name", c.given}});
        EXPECT_EQ(folder_row(f)["name"], c.stored) << c.name << " (folder rename)";
    }
}

TEST_F(Notebook, a_blank_title_is_stored_empty_but_a_blank_folder_name_is_refused) {
    auto id = note({{"title", "Antes"}});
    ok("notebook_rename_note", {{"id", id}, {"title", "   "}});
    EXPECT_EQ(get(id)["title"], "");
    auto f = folder("Pasta");
    // Taken after the setup, so that the refused calls below can be shown to add no event.
    const auto before = changes();
    for (const std::string blank : {"", "   ", "\t\t", "\n\r\n", "\u00a0"}) {
        EXPECT_EQ(err("notebook_create_folder", {{"name", blank}}), "invalid");
        EXPECT_EQ(err("notebook_rename_folder", {{"id", f}, {"name", blank}}), "invalid");
        // A blank name is refused before the folder is looked up.
        EXPECT_EQ(err("notebook_rename_folder", {{"id", "sem-pasta"}, {"name", blank}}), "invalid");
    }
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(ok("notebook_tree")["folders"].size(), 1u);
    EXPECT_EQ(folder_row(f)["name"], "Pasta");
}

TEST_F(Notebook, a_body_is_stored_as_given_and_saving_it_sends_no_event) {
    auto id = note({{"title", "n"}});
    const auto before = changes();
    const auto created = get(id)["updatedAtMs"].get<std::int64_t>();
    // Begins and ends with the very whitespace that a title would lose, and holds a fenced block,
    // so any trimming or rewriting of the body would show.
    const std::string body = "  \u00a0linha 1\n```lousa\nabcdefgh\n```\n  ";
    EXPECT_EQ(ok("notebook_save_body", {{"id", id}, {"body", body}}), nullptr);
    EXPECT_EQ(get(id)["body"], body);
    // Not strictly greater, because the creation and the save can fall within the same
    // millisecond.
    EXPECT_GE(get(id)["updatedAtMs"].get<std::int64_t>(), created);
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(err("notebook_save_body", {{"id", "nenhuma"}, {"body", "x"}}), "not_found");
}

TEST_F(Notebook, moves_keep_the_update_time_and_refuse_unknown_targets) {
    auto a = folder("A");
    auto b = folder("B", a);
    auto c = folder("C", b);
    auto n = note({{"title", "n"}});
    auto stamp = get(n)["updatedAtMs"];
    ok("notebook_move_note", {{"id", n}, {"folderId", c}});
    EXPECT_EQ(get(n)["folderId"], c);
    EXPECT_EQ(get(n)["updatedAtMs"], stamp);
    // Leaving folderId out means the same as null: the note goes to the top level.
    ok("notebook_move_note", {{"id", n}});
    EXPECT_EQ(get(n)["folderId"], nullptr);

    const auto before = changes();
    EXPECT_EQ(err("notebook_move_note", {{"id", n}, {"folderId", "nenhuma"}}), "not_found");
    // The refused move must leave the note where it was, which is the top level since the move
    // before it.
    EXPECT_EQ(get(n)["folderId"], nullptr);
    EXPECT_EQ(err("notebook_move_note", {{"id", "nenhuma"}, {"folderId", a}}), "not_found");
    EXPECT_EQ(err("notebook_create_note", {{"folderId", "nenhuma"}}), "not_found");
    EXPECT_EQ(err("notebook_create_folder", {{"name", "X"}, {"parentId", "nenhuma"}}), "not_found");
    // A folder cannot go into itself or below itself.
    EXPECT_EQ(err("notebook_move_folder", {{"id", a}, {"parentId", a}}), "invalid");
    // C lies in B and B in A, so putting A under C would close a ring that no longer hangs from
    // the top level. The check must therefore look at the whole chain of parents, not just the
    // direct one.
    EXPECT_EQ(err("notebook_move_folder", {{"id", a}, {"parentId", c}}), "invalid");
    EXPECT_EQ(err("notebook_move_folder", {{"id", "nenhuma"}}), "not_found");
    EXPECT_EQ(err("notebook_move_folder", {{"id", a}, {"parentId", "nenhuma"}}), "not_found");
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(folder_row(a)["parentId"], nullptr);

    // C really changes parent here, from B to none, yet its update time stays and exactly one
    // event is added.
    auto folder_stamp = folder_row(c)["updatedAtMs"];
    ok("notebook_move_folder", {{"id", c}, {"parentId", nullptr}});
    EXPECT_EQ(folder_row(c)["parentId"], nullptr);
    EXPECT_EQ(folder_row(c)["updatedAtMs"], folder_stamp);
    EXPECT_EQ(changes(), before + 1);
}

TEST_F(Notebook, deleting_a_folder_takes_its_subtree_and_those_notes_images_only) {
    auto a = folder("A");
    auto b = folder("B", a);
    auto other = folder("Outra");
    auto in_a = note({{"folderId", a}});
    auto in_b = note({{"folderId", b}});
    auto elsewhere = note({{"folderId", other}});
    // Three arbitrary bytes are enough, as the storage takes them without their being a real PNG.
    const std::uint8_t png[] = {1, 2, 3};
    // Images are filed under a group derived from the note's id, not inside the note's row, so
    // deleting the notes has to clear these groups as well.
    for (const auto& id : {in_a, in_b, elsewhere}) {
        ASSERT_TRUE(put_whiteboard_file(store(), notebook_image_group(id), "f1", "image/png", png).has_value());
    }
    ok("notebook_delete_folder", {{"id", a}});
    auto tree = ok("notebook_tree");
    ASSERT_EQ(tree["folders"].size(), 1u);
    ASSERT_EQ(tree["notes"].size(), 1u);
    EXPECT_EQ(tree["notes"][0]["id"], elsewhere);
    EXPECT_TRUE(list_whiteboard_files(store(), notebook_image_group(in_a)).value().empty());
    EXPECT_TRUE(list_whiteboard_files(store(), notebook_image_group(in_b)).value().empty());
    EXPECT_EQ(list_whiteboard_files(store(), notebook_image_group(elsewhere)).value().size(), 1u);
    EXPECT_EQ(err("notebook_delete_folder", {{"id", a}}), "not_found");
}

TEST_F(Notebook, deleting_a_missing_note_changes_nothing_not_even_images_under_its_id) {
    const std::uint8_t png[] = {9};
    // Plants an image in the group of a note that does not exist. A deletion that cleared images
    // before finding the note would lose it.
    ASSERT_TRUE(put_whiteboard_file(store(), notebook_image_group("fantasma"), "f1", "image/png", png).has_value());
    const auto before = changes();
    EXPECT_EQ(err("notebook_get", {{"id", "fantasma"}}), "not_found");
    EXPECT_EQ(err("notebook_delete_note", {{"id", "fantasma"}}), "not_found");
    EXPECT_EQ(list_whiteboard_files(store(), notebook_image_group("fantasma")).value().size(), 1u);
    EXPECT_EQ(changes(), before);

    auto id = note();
    ASSERT_TRUE(put_whiteboard_file(store(), notebook_image_group(id), "f1", "image/png", png).has_value());
    EXPECT_EQ(ok("notebook_delete_note", {{"id", id}}), nullptr);
    EXPECT_TRUE(list_whiteboard_files(store(), notebook_image_group(id)).value().empty());
    EXPECT_EQ(err("notebook_get", {{"id", id}}), "not_found");
    // One event for creating the note and one for deleting it; the failed calls and the direct
    // storage writes add none.
    EXPECT_EQ(changes(), before + 2);
}

TEST_F(Notebook, every_change_sends_one_event_and_reads_send_none) {
    auto f = folder("F");
    auto n = note({{"folderId", f}, {"title", "t"}});
    // Drops the two events sent by creating the folder and the note, so the counts below start at
    // zero.
    t.events().clear();
    ok("notebook_tree");
    ok("notebook_get", {{"id", n}});
    ok("notebook_save_body", {{"id", n}, {"body", "b"}});
    ok("notebook_search", {{"text", "t"}});
    EXPECT_EQ(changes(), 0u);
    ok("notebook_rename_note", {{"id", n}, {"title", "u"}});
    ok("notebook_move_note", {{"id", n}});
    ok("notebook_rename_folder", {{"id", f}, {"name", "G"}});
    // The folder is already at the top level, so this move changes no parent, but it still counts
    // as a change and sends its event.
    ok("notebook_move_folder", {{"id", f}});
    ok("notebook_delete_note", {{"id", n}});
    ok("notebook_delete_folder", {{"id", f}});
    // Two renames, two moves and two deletions. The note had left the folder before either
    // deletion, so each one removes a single item.
    EXPECT_EQ(changes(), 6u);
    for (const auto& e : t.events().named("notebook:changed")) EXPECT_EQ(e.payload, "null");
    // The notebook writes no log line, neither on success nor on failure.
    EXPECT_EQ(err("notebook_get", {{"id", n}}), "not_found");
    // Only this one target is looked at, so records that other targets leave in the capture do not
    // matter.
    for (const auto& r : capture.records()) EXPECT_NE(r.target, "zub_desktop_lib::commands::meetings") << r.line;
}

TEST_F(Notebook, a_broken_store_answers_storage_query_without_an_event) {
    auto n = note();
    t.events().clear();
    // Every command below that needs the database fails from here on, so the note had to be
    // created first.
    store().lock().poison();
    EXPECT_EQ(err("notebook_tree"), "storage_query");
    EXPECT_EQ(err("notebook_create_note"), "storage_query");
    EXPECT_EQ(err("notebook_rename_note", {{"id", n}, {"title", "x"}}), "storage_query");
    EXPECT_EQ(err("notebook_search", {{"text", "palavra"}}), "storage_query");
    EXPECT_EQ(err("meeting_notes_index"), "storage_query");
    EXPECT_EQ(changes(), 0u);
    // A text without a word never reaches the database.
    EXPECT_EQ(ok("notebook_search", {{"text", " ?! -- "}}), json::array());
    EXPECT_EQ(ok("notebook_search", {{"text", ""}}), json::array());
}

// For these refusals error_code gives a message rather than a short code, hence the search for a
// fragment that names the offending argument.
TEST_F(Notebook, arguments_of_the_wrong_type_are_refused_by_the_bridge) {
    EXPECT_NE(err("notebook_get").find("missing required key id"), std::string::npos);
    EXPECT_NE(err("notebook_create_note", {{"title", 5}}).find("invalid args `title`"), std::string::npos);
    EXPECT_NE(err("notebook_move_note", {{"id", "x"}, {"folderId", 1}}).find("invalid args `folderId`"),
              std::string::npos);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(Notebook, search_finds_notes_meeting_notes_and_whiteboards_once_each) {
    auto n = note({{"title", "Planejamento"}});
    ok("notebook_save_body", {{"id", n}, {"body", "orçamento do trimestre"}});
    // The note now matches twice, through its body and through the text of its whiteboard, but
    // must come back as a single hit.
    ASSERT_TRUE(
        save_whiteboard_snapshot(store(), "lousa1", "notebook", n, "orçamento desenhado", std::nullopt).has_value());
    Meeting m;
    m.id = "m1";
    m.title = "Comitê";
    m.startedAtMs = 10;
    m.notes = "orcamentos aprovados";
    m.sharedNotes = "nada aqui";
    ASSERT_TRUE(insert_meeting(store(), m).has_value());

    // The query differs in case and lacks both the cedilla and the ending, so it matches
    // "orçamento" and "orcamentos" only if case and accents are ignored and a word's beginning is
    // enough. The meeting's shared notes do not match, so only its private side is expected.
    auto hits = ok("notebook_search", {{"text", "ORCAMENT"}});
    std::vector<std::string> ids;
    for (const auto& h : hits) {
        ids.push_back(h["id"]);
        EXPECT_NE(h["trecho"].get<std::string>().find('\x02'), std::string::npos);
    }
    // The order of the hits is not under test. After sorting, the note's id comes first, because
    // it starts with a hex digit and "privada:m1" with a "p".
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{n, "privada:m1"}));
    // Only the first eight words count: the ninth would match nothing.
    EXPECT_EQ(ok("notebook_search", {{"text", "o o o o o o o orçamento zzzzzz"}}).size(), 2u);
    auto r = t.invoke_ordered("notebook_search", {{"text", "trimestre"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->dump().starts_with(R"([{"id":")")) << r->dump();
}

TEST_F(Notebook, the_meeting_indexes_list_notes_and_embedded_boards_newest_first) {
    Meeting older;
    older.id = "m-old";
    older.title = "Antiga";
    older.startedAtMs = 1;
    // A lone line break still counts as private notes, so this meeting is listed, whereas the one
    // below that holds only spaces is not.
    older.notes = "\n";
    Meeting newer;
    newer.id = "m-new";
    newer.title = "Nova";
    newer.startedAtMs = 2;
    newer.notes = "```lousa\nabcdefgh\n```";
    newer.sharedNotes = "```kanban\nid: kanban12\n```";
    Meeting blank;
    blank.id = "m-blank";
    blank.title = "Vazia";
    blank.startedAtMs = 3;
    blank.notes = "   ";
    for (const auto& m : {older, newer, blank}) ASSERT_TRUE(insert_meeting(store(), m).has_value());

    auto notes = t.invoke_ordered("meeting_notes_index");
    ASSERT_TRUE(notes.has_value());
    // m-blank is left out although it is the newest. The other two come by descending start time,
    // each flagged for the side that has notes.
    EXPECT_EQ(notes->dump(),
              R"([{"meetingId":"m-new","title":"Nova","startedAtMs":2,"private":true,"shared":true},)"
              R"({"meetingId":"m-old","title":"Antiga","startedAtMs":1,"private":true,"shared":false}])");
    auto boards = t.invoke_ordered("meeting_boards_index");
    ASSERT_TRUE(boards.has_value());
    // Only m-new embeds boards. The one in its private notes comes before the one in its shared
    // notes; the kind is the fence's tag, and the id is read from a bare line for "lousa" but
    // after "id:" for "kanban".
    EXPECT_EQ(
        boards->dump(),
        R"([{"meetingId":"m-new","title":"Nova","startedAtMs":2,"qual":"privada","kind":"lousa","id":"abcdefgh"},)"
        R"({"meetingId":"m-new","title":"Nova","startedAtMs":2,"qual":"compartilhada","kind":"kanban","id":"kanban12"}])");
}

}  // namespace
}  // namespace zub
