// Whiteboard drawings, kanban states and snapshots over a real SQLite file: the id rule, each
// size limit at and one past it, strict base64, and what the search sees of a snapshot.
#include <string>

#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// Runs the commands on an app without a fake backend, since drawings, kanban states and snapshots
// stay in the local store. The capture is declared before the app and so also holds what the app
// logs while starting.
class Lousas : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }
    // Arguments that are valid as they stand, with the entries of extra replacing or adding to
    // them. A case can so break one field and leave the others right; a null in extra is passed on
    // as null.
    json snapshot(json extra) {
        json args{{"id", "lousa1"}, {"ownerKind", "notebook"}, {"ownerId", "nota1"}, {"text", "texto"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    log::Capture capture;
    test::TestApp t;
};

TEST_F(Lousas, board_ids_are_1_to_64_ascii_letters_or_digits) {
    // Drops what was logged while the app started, so the check for silence at the end covers the
    // commands alone.
    capture.clear();
    struct Case {
        std::string id;
        bool valid;
    };
    // The 64 and 65 letters sit on either side of the limit. "ação" is short enough, and is
    // refused because ç and ã aren't ASCII.
    const Case cases[] = {
        {"", false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"abc-def", false},
        {"abc_def", false},
        {"abc:def", false},
        {"abc def", false},
        {"ação", false},
        {"Z9", true},
        {"0", true},
    };
    for (const auto& c : cases) {
        // The other arguments are valid, empty state and text included, so a refusal can only be
        // about the id. Saves come before their gets, but a get of a valid id would succeed
        // without a row too.
        for (const auto& [name, args] :
             {std::pair{"kanban_save", json{{"id", c.id}, {"state", ""}}}, std::pair{"kanban_get", json{{"id", c.id}}},
              std::pair{"whiteboard_save", json{{"id", c.id}, {"elements", "[]"}}},
              std::pair{"whiteboard_get", json{{"id", c.id}}},
              std::pair{"whiteboard_snapshot_save",
                        json{{"id", c.id}, {"ownerKind", "shared"}, {"ownerId", "m"}, {"text", ""}}}}) {
            auto r = t.invoke(name, args);
            if (c.valid) {
                EXPECT_TRUE(r.has_value()) << name << " " << c.id << ": " << r.error().code;
            } else {
                ASSERT_FALSE(r.has_value()) << name << " " << c.id;
                EXPECT_EQ(r.error().code, "invalid") << name;
            }
        }
    }
    // Refused or stored, these commands write no log line and emit no event.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(t.events().events().empty());
}

TEST_F(Lousas, kanban_states_round_trip_as_strict_base64) {
    EXPECT_EQ(ok("kanban_get", {{"id", "k1"}}), nullptr);
    // "AQ==" is the byte 1. "AQ" lacks the fill, and "AR==" has bits set that the single byte
    // leaves over: R is 010001, and its last four bits must be zero. A lenient decoder would read
    // 1 from both.
    EXPECT_EQ(err("kanban_save", {{"id", "k1"}, {"state", "AQ"}}), "invalid");
    EXPECT_EQ(err("kanban_save", {{"id", "k1"}, {"state", "AR=="}}), "invalid");
    EXPECT_EQ(err("kanban_save", {{"id", "k1"}, {"state", " AQ=="}}), "invalid");
    EXPECT_EQ(err("kanban_save", {{"id", "k1"}, {"state", "AQ\n=="}}), "invalid");
    // Still null: the refused saves left no row behind.
    EXPECT_EQ(ok("kanban_get", {{"id", "k1"}}), nullptr);
    EXPECT_EQ(ok("kanban_save", {{"id", "k1"}, {"state", "AQ=="}}), nullptr);
    EXPECT_EQ(ok("kanban_get", {{"id", "k1"}}), "AQ==");
    // An empty state is a value of its own. It replaces the earlier one and reads back as "", not
    // as the null of a board that was never saved.
    EXPECT_EQ(ok("kanban_save", {{"id", "k1"}, {"state", ""}}), nullptr);
    EXPECT_EQ(ok("kanban_get", {{"id", "k1"}}), "");
}

TEST_F(Lousas, a_kanban_state_may_have_20_mib_and_not_a_byte_more) {
    // 20 × 1024 × 1024 bytes, counted after decoding; the base64 text of this state is 27,962,028
    // characters long.
    const std::string at_limit(20'971'520, '\x07');
    ASSERT_EQ(ok("kanban_save", {{"id", "k2"}, {"state", base64::encode(at_limit)}}), nullptr);
    EXPECT_EQ(ok("kanban_get", {{"id", "k2"}}).get<std::string>().size(), base64::encode(at_limit).size());
    EXPECT_EQ(err("kanban_save", {{"id", "k2"}, {"state", base64::encode(at_limit + "x")}}), "invalid");
}

TEST_F(Lousas, whiteboard_elements_are_stored_as_text_up_to_20_mib) {
    EXPECT_EQ(ok("whiteboard_get", {{"id", "w1"}}), nullptr);
    ok("whiteboard_save", {{"id", "w1"}, {"elements", R"([{"type":"rect"}])"}});
    // The answer is a JSON string holding the text, not the parsed array, hence the comparison
    // with json built from a raw string.
    EXPECT_EQ(ok("whiteboard_get", {{"id", "w1"}}), json(R"([{"type":"rect"}])"));
    // The elements aren't parsed on saving, so a drawing that isn't JSON is kept and returned
    // unchanged.
    ok("whiteboard_save", {{"id", "w1"}, {"elements", "isto não é JSON"}});
    EXPECT_EQ(ok("whiteboard_get", {{"id", "w1"}}), json("isto não é JSON"));
    const std::string at_limit(20'971'520, 'e');
    EXPECT_EQ(ok("whiteboard_save", {{"id", "w2"}, {"elements", at_limit}}), nullptr);
    EXPECT_EQ(err("whiteboard_save", {{"id", "w2"}, {"elements", at_limit + "e"}}), "invalid");
    // The size is still the limit and not one more, so the refused save left the stored drawing
    // alone.
    EXPECT_EQ(ok("whiteboard_get", {{"id", "w2"}}).get<std::string>().size(), at_limit.size());
}

TEST_F(Lousas, snapshot_fields_are_checked_at_and_one_past_each_limit) {
    struct Case {
        std::string name;
        json extra;
        bool valid;
    };
    // 8 MiB before encoding; the picture's limit, too, counts decoded bytes, while those of the
    // owner id and the text count the bytes of the string.
    const std::string picture_at_limit = base64::encode(std::string(8'388'608, 'p'));
    const Case cases[] = {
        {"owner kind in capitals", {{"ownerKind", "Notebook"}}, false},
        {"unknown owner kind", {{"ownerKind", "chat"}}, false},
        {"notes", {{"ownerKind", "notes"}}, true},
        {"shared", {{"ownerKind", "shared"}}, true},
        {"empty owner id", {{"ownerId", ""}}, false},
        {"owner id of 100 bytes", {{"ownerId", std::string(100, 'o')}}, true},
        {"owner id of 101 bytes", {{"ownerId", std::string(101, 'o')}}, false},
        {"empty text", {{"text", ""}}, true},
        {"text of 200,000 bytes", {{"text", std::string(200'000, 't')}}, true},
        {"text of 200,001 bytes", {{"text", std::string(200'001, 't')}}, false},
        {"picture with white space around", {{"image", "  AQ==\n"}}, true},
        {"picture with white space inside", {{"image", "AQ =="}}, false},
        {"picture without its fill", {{"image", "AQ"}}, false},
        {"picture of 8 MiB", {{"image", picture_at_limit}}, true},
        {"picture of 8 MiB and a byte", {{"image", base64::encode(std::string(8'388'609, 'p'))}}, false},
    };
    // The cases share the id "lousa1", so each valid one overwrites the row of the one before;
    // none depends on what an earlier case left.
    for (const auto& c : cases) {
        auto r = t.invoke("whiteboard_snapshot_save", snapshot(c.extra));
        if (c.valid) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().code;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().code, "invalid") << c.name;
        }
    }
}

TEST_F(Lousas, a_snapshot_picture_is_none_empty_or_bytes_and_each_save_replaces_the_row) {
    // Reads the row itself. The outer value() is the storage result and the inner one the row,
    // which must exist, so call this after a save.
    auto picture = [&] { return whiteboard_snapshot(store(), "lousa1").value().value().imagem; };
    ok("whiteboard_snapshot_save", snapshot({{"image", "AQ=="}}));
    EXPECT_EQ(picture(), (std::optional<db::Bytes>(db::Bytes{1})));
    // Leaving the image out isn't "keep the old one": the picture saved just before is gone.
    ok("whiteboard_snapshot_save", snapshot(json::object()));
    EXPECT_EQ(picture(), std::nullopt);
    ok("whiteboard_snapshot_save", snapshot({{"image", nullptr}}));
    EXPECT_EQ(picture(), std::nullopt);
    ok("whiteboard_snapshot_save", snapshot({{"image", ""}}));
    EXPECT_EQ(picture(), std::nullopt);
    // White space alone is not the same as "": after trimming it decodes to zero bytes, which are
    // stored as an empty picture instead of none.
    ok("whiteboard_snapshot_save", snapshot({{"image", " \t "}}));
    EXPECT_EQ(picture(), (std::optional<db::Bytes>(db::Bytes{})));

    // A save under another owner kind moves its search document: the search now names the
    // meeting's shared note.
    ok("whiteboard_snapshot_save", snapshot({{"text", "girassol"}}));
    auto hits = ok("notebook_search", {{"text", "girassol"}});
    ASSERT_EQ(hits.size(), 1u);
    // A notebook snapshot is found under its owner's id, not under the board's id "lousa1".
    EXPECT_EQ(hits[0]["id"], "nota1");
    ok("whiteboard_snapshot_save", snapshot({{"text", "girassol"}, {"ownerKind", "shared"}, {"ownerId", "m7"}}));
    hits = ok("notebook_search", {{"text", "girassol"}});
    // Still one hit: the document under "nota1" was replaced, not joined by a second one for the
    // same board.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"], "compartilhada:m7");
}

TEST_F(Lousas, storage_failures_answer_their_code_without_a_log_line) {
    capture.clear();
    // The arguments below pass their checks, so the failure comes from the store; the capture was
    // emptied first to leave out the lines of the start.
    store().lock().poison();
    EXPECT_EQ(err("kanban_get", {{"id", "k1"}}), "storage_query");
    EXPECT_EQ(err("whiteboard_save", {{"id", "w1"}, {"elements", "[]"}}), "storage_query");
    EXPECT_EQ(err("whiteboard_snapshot_save", snapshot(json::object())), "storage_query");
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace zub
