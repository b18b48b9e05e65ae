/*
 * Checks how a session is kept in the credential store: its JSON text is cut into pieces of at
 * most 1000 characters, one entry each, and an anchor entry holds their number. After direct tests
 * of the cutting, the JSON and the count, the fixture runs save, load and delete against an
 * in-memory store that records calls, can call back during one and fails on request. A cache sits
 * in front: save and delete keep it in step, cached_session answers from it or fills it, and
 * load_stored_session goes past it. The last test covers expiry and its event.
 */
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "platform/credential_store.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_app.hpp"

namespace zub::auth {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

const std::string kAnchor(kAnchorAccount);

// A session whose JSON text is exactly `chars` characters long, its name made of `unit`.
StoredSession session_of_chars(std::size_t chars, std::string_view unit = "a", std::string access = "acc-TOKEN") {
    // The tokens carry the marker TOKEN, which the logging test searches for. The name starts
    // empty so that base is the smallest size this helper can reach.
    StoredSession s{std::move(access), "ref-TOKEN", "id-TOKEN", 1'700'000'000'000, "", "ana@orvane.com.br"};
    std::size_t base = count_chars(*session_json_text(s));
    EXPECT_GE(chars, base);
    // Each round must add exactly one character to the JSON text, so unit has to be a single
    // character that needs no escaping; the check below fails otherwise. A four-byte emoji still
    // counts as one.
    for (std::size_t i = base; i < chars; ++i) s.name += unit;
    EXPECT_EQ(count_chars(*session_json_text(s)), chars);
    return s;
}

class SessionStore : public ::testing::Test {
protected:
    // Comes first because app and store are references into it.
    test::TestApp t{test::TestAppOptions{.register_states = false}};
    App& app = t.app();
    MemoryCredentialStore& store = t.credentials();
    std::string service = app.settings().identifier;

    // Returns a copy, which lets callers remove entries from the store while looping over the
    // result.
    std::map<std::string, std::string> entries() const { return store.entries(service); }
    void put(std::string_view account, std::string_view text) { store.put(service, account, text); }
    // Stores `session` directly in the stored layout.
    void put_session(const StoredSession& s) {
        // Bypasses save, and so the cache as well. It does not clear first: pieces above the new
        // count stay where they were.
        auto pieces = pedacos_de_texto(*session_json_text(s));
        put(kAnchor, std::to_string(pieces.size()));
        for (std::size_t i = 0; i < pieces.size(); ++i) put(piece_account(i), pieces[i]);
    }
};

TEST(SessionPieces, are_cut_by_characters_never_inside_one) {
    struct Case {
        std::size_t chars;
        std::string_view unit;
        std::size_t pieces;
    };
    // The limit counts characters and not bytes: 5000 emoji take 20000 bytes and still make 5
    // pieces, and 1001 two-byte letters make 2.
    const Case cases[] = {{0, "a", 0},    {1, "a", 1},    {999, "é", 1},  {1000, "a", 1},
                          {1001, "é", 2}, {1001, "😀", 2}, {5000, "😀", 5}, {5000, "ção", 5}};
    for (const auto& c : cases) {
        // Built from the first character of unit alone, so that the count lands on c.chars exactly
        // even for the three-letter unit.
        std::string text;
        while (count_chars(text) < c.chars) text += take_chars(c.unit, 1);
        auto pieces = pedacos_de_texto(text);
        ASSERT_EQ(pieces.size(), c.pieces) << c.chars << " " << c.unit;
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i + 1 < pieces.size()) {
                EXPECT_EQ(count_chars(pieces[i]), kPieceChars);
            }
            EXPECT_GE(count_chars(pieces[i]), 1u);
            // A UTF-8 continuation byte has the form 10xxxxxx, so masking it with 0xC0 gives 0x80.
            // The letter é is C3 A9: C3 masks to C0 and passes, while A9 masks to 80 and would
            // mean that the cut fell inside the letter.
            EXPECT_NE(static_cast<unsigned char>(pieces[i][0]) & 0xC0, 0x80u) << "piece starts inside a character";
            joined += pieces[i];
        }
        EXPECT_EQ(joined, text);
    }
}

TEST(SessionJson, is_written_compact_in_the_stored_key_order_with_absent_tokens_as_null) {
    StoredSession s{"a", std::nullopt, std::nullopt, -5, "Zé", "z@x"};
    EXPECT_EQ(
        *session_json_text(s),
        R"({"access_token":"a","refresh_token":null,"id_token":null,"expires_at_ms":-5,"name":"Zé","email":"z@x"})");
    auto back = read_session_json(*session_json_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(SessionJson, reads_by_key_and_refuses_what_a_stored_session_cannot_be) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Keys need not come in the stored order, an unknown one is passed over and absent tokens are
    // allowed. The expiry must be an integer that fits 64 signed bits: 9223372036854775807 is read
    // and one more is refused. A repeated key, a null access_token and a top level that is not an
    // object are refused too.
    const Case cases[] = {
        {R"({"email":"e","name":"n","expires_at_ms":1,"access_token":"a","newer":{"x":1}})", true},
        {R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_at_ms":9223372036854775807,"name":"n","email":"e"})",
         true},
        {R"({"access_token":"a","expires_at_ms":1,"name":"n"})", false},
        {R"({"access_token":"a","expires_at_ms":1.5,"name":"n","email":"e"})", false},
        {R"({"access_token":"a","expires_at_ms":9223372036854775808,"name":"n","email":"e"})", false},
        {R"({"access_token":"a","access_token":"b","expires_at_ms":1,"name":"n","email":"e"})", false},
        {R"({"access_token":null,"expires_at_ms":1,"name":"n","email":"e"})", false},
        {R"(["a"])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_session_json(c.text).has_value(), c.readable) << c.text;
}

TEST(SessionJson, refuses_to_write_text_that_is_not_utf8) {
    // The byte FF cannot occur in UTF-8, and the writer answers with a failure rather than with
    // altered text.
    StoredSession s{"a", std::nullopt, std::nullopt, 0, std::string("\xff"), "e"};
    EXPECT_FALSE(session_json_text(s));
}

TEST(PieceCount, reads_what_an_unsigned_decimal_reader_accepts) {
    EXPECT_EQ(read_piece_count("+2"), 2u);
    EXPECT_EQ(read_piece_count("0"), 0u);
    // The largest unsigned 64-bit number is read; the list below has the next one, which must be
    // refused and not wrap round to 0.
    EXPECT_EQ(read_piece_count("18446744073709551615"), 18446744073709551615ull);
    for (std::string_view bad : {"", "+", "-", "-2", "abc", "2 ", " 2", "18446744073709551616", "0x1"})
        EXPECT_FALSE(read_piece_count(bad)) << bad;
}

TEST_F(SessionStore, round_trips_through_the_piece_layout) {
    struct Case {
        std::size_t chars;
        std::string_view unit;
        std::string anchor;
    };
    const Case cases[] = {{999, "a", "1"}, {1000, "a", "1"}, {1001, "a", "2"}, {1001, "é", "2"}, {5000, "😀", "5"}};
    for (const auto& c : cases) {
        auto s = session_of_chars(c.chars, c.unit);
        ASSERT_TRUE(save_stored_session(app, s));
        auto stored = entries();
        EXPECT_EQ(stored[kAnchor], c.anchor);
        EXPECT_EQ(stored.size(), std::stoul(c.anchor) + 1) << c.chars;
        auto loaded = load_stored_session(app);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(**loaded, s);
    }
}

TEST_F(SessionStore, one_thousand_and_one_characters_make_pieces_of_1000_and_1) {
    ASSERT_TRUE(save_stored_session(app, session_of_chars(1001)));
    auto stored = entries();
    EXPECT_EQ(count_chars(stored[piece_account(0)]), 1000u);
    EXPECT_EQ(count_chars(stored[piece_account(1)]), 1u);
}

TEST_F(SessionStore, a_session_without_tokens_reads_back_without_them) {
    StoredSession s{"a", std::nullopt, std::nullopt, 1, "n", "e"};
    ASSERT_TRUE(save_stored_session(app, s));
    EXPECT_NE(entries()[piece_account(0)].find(R"("refresh_token":null,"id_token":null)"), std::string::npos);
    EXPECT_EQ(**load_stored_session(app), s);
}

TEST_F(SessionStore, nothing_stored_loads_none_and_deletes_without_touching_anything) {
    log::Capture capture;
    auto loaded = load_stored_session(app);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    store.clear_calls();
    EXPECT_TRUE(delete_stored_session(app));
    // A missing anchor settles it: after one open and one read nothing more is asked of the store.
    EXPECT_EQ(store.calls(), (std::vector<std::string>{"open " + kAnchor, "read " + kAnchor}));
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(SessionStore, a_damaged_store_fails_load_with_keychain_and_the_right_log_line) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string message;
        std::string action;
    };
    // A count of 0 parses, but the empty text it stands for is no session. With a count of 3 and
    // no piece 1, the load stops at the missing piece and the log names the step it was in.
    const Case cases[] = {
        {{{kAnchor, "abc"}}, "âncora do keychain não é um número", ""},
        {{{kAnchor, "-1"}}, "âncora do keychain não é um número", ""},
        {{{kAnchor, "+"}}, "âncora do keychain não é um número", ""},
        {{{kAnchor, ""}}, "âncora do keychain não é um número", ""},
        {{{kAnchor, "0"}}, "sessão do keychain ilegível", ""},
        {{{kAnchor, "3"}, {piece_account(0), "{"}, {piece_account(2), "}"}}, "keychain falhou", "ler pedaço"},
        {{{kAnchor, "1"}, {piece_account(0), R"({"access_token":"a"})"}}, "sessão do keychain ilegível", ""},
    };
    for (const auto& c : cases) {
        for (const auto& [account, secret] : entries()) store.remove({service, account});
        for (const auto& [account, secret] : c.entries) put(account, secret);
        log::Capture capture;
        auto loaded = load_stored_session(app);
        ASSERT_FALSE(loaded);
        // Callers see the same error for each kind of damage; the log tells which kind it was.
        EXPECT_EQ(loaded.error(), AuthError::of(AuthError::Kind::Keychain));
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.message;
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(records[0].target, "zub_desktop_lib::auth");
        if (!c.action.empty()) {
            EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"action", c.action}));
        }
    }
}

TEST_F(SessionStore, an_unreadable_session_logs_the_json_position_not_the_text) {
    put(kAnchor, "1");
    put(piece_account(0), R"({"access_token":"SECRET-x","expires_at_ms":1,"name":"n"})");
    log::Capture capture;
    ASSERT_FALSE(load_stored_session(app));
    EXPECT_NE(capture.text().find("error=Data (linha 1, coluna "), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("SECRET"), std::string::npos);
}

// No piece of a session survives sign-out: below the anchor's count a missing piece is passed
// over, above it the sweep goes on to the first missing piece; a damaged count bounds nothing.
TEST_F(SessionStore, delete_sweeps_every_piece_and_a_damaged_anchor_cannot_make_it_loop) {
    struct Case {
        std::string name;
        std::string anchor;
        std::vector<std::uint64_t> pieces;
    };
    // The huge anchor parses as a number, so the sweep cannot simply count up to it; the row with
    // pieces 0 and 2 shows that it cannot stop at the first gap either.
    const Case cases[] = {
        {"a non-number anchor", "dois", {0}},
        {"a huge anchor", "18446744073709551615", {0, 1}},
        {"a gap below the count", "3", {0, 2}},
        {"leftovers above the count", "2", {0, 1, 2, 3, 4, 5}},
        {"a gap below and leftovers above", "3", {0, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(kAnchor, c.anchor);
        for (auto i : c.pieces) put(piece_account(i), "piece-TOKEN");
        store.clear_calls();
        ASSERT_TRUE(delete_stored_session(app));
        EXPECT_TRUE(entries().empty());
        // Bounds the work by the pieces really there, at about an open and a removal each: for the
        // huge anchor the last piece is 1, so 2 * (1 + 2) + 4 = 10 calls at most.
        EXPECT_LE(store.calls().size(), 2 * (c.pieces.back() + 2) + 4);
    }
}

TEST_F(SessionStore, delete_fails_without_removing_anything_when_the_anchor_cannot_be_read) {
    put_session(session_of_chars(1500));
    auto before = entries();
    // The count cannot be learnt, so nothing is touched and a later sign-out still finds the
    // session complete.
    store.fail(Op::Read, kAnchor);
    log::Capture capture;
    EXPECT_FALSE(delete_stored_session(app));
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(SessionStore, delete_stops_at_a_piece_that_cannot_be_removed) {
    put_session(session_of_chars(2500));
    store.fail(Op::Remove, piece_account(1));
    EXPECT_FALSE(delete_stored_session(app));
    // Pieces go before the anchor. As the anchor is still there after the failure, a repeated
    // delete knows that there is something to sweep.
    auto left = entries();
    EXPECT_FALSE(left.contains(piece_account(0)));
    EXPECT_TRUE(left.contains(piece_account(1)));
    EXPECT_TRUE(left.contains(kAnchor));
}

// A leftover that could not be removed after a save is still swept away by sign-out.
TEST_F(SessionStore, leftovers_a_save_could_not_remove_are_gone_after_sign_out) {
    put_session(session_of_chars(4500));  // 5 pieces
    // The last two arguments let no matching call pass first and then fail one. Piece 2 lies above
    // the new count of 2, so the failed removal leaves it behind without spoiling the saved
    // session.
    store.fail(Op::Remove, piece_account(2), 0, 1);
    ASSERT_TRUE(save_stored_session(app, session_of_chars(1500)));  // 2 pieces
    EXPECT_TRUE(entries().contains(piece_account(2)));
    ASSERT_TRUE(delete_stored_session(app));
    EXPECT_TRUE(entries().empty());
}

TEST_F(SessionStore, saving_a_shorter_session_leaves_exactly_its_own_entries) {
    ASSERT_TRUE(save_stored_session(app, session_of_chars(4500)));
    ASSERT_EQ(entries().size(), 6u);
    auto shorter = session_of_chars(1500);
    ASSERT_TRUE(save_stored_session(app, shorter));
    auto stored = entries();
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[kAnchor], "2");
    EXPECT_EQ(**load_stored_session(app), shorter);
}

// A save that fails at any step leaves the old session or the new one, whole: never a mix and
// never nothing (the old session used to be deleted before the new one was written).
TEST_F(SessionStore, a_save_that_fails_at_any_step_leaves_the_old_or_the_new_session_whole) {
    // The field after is the number of matching calls let through before the failure, and saved
    // tells which of the two sessions must be found afterwards.
    struct Case {
        std::string name;
        Op op;
        std::string account;
        std::size_t after;
        bool saved;
    };
    // Up to and including the anchor's write a failed write must leave the old session; a leftover
    // that cannot be removed afterwards does not undo the new one. Piece 0 is opened once before
    // it is opened for writing, hence the 1 in that row. An old piece that cannot be read does not
    // stop the save.
    const Case cases[] = {
        {"anchor cannot be opened", Op::Open, kAnchor, 0, false},
        {"anchor cannot be read", Op::Read, kAnchor, 0, false},
        {"an old piece cannot be read", Op::Read, piece_account(1), 0, true},
        {"first piece cannot be opened for writing", Op::Open, piece_account(0), 1, false},
        {"first piece cannot be written", Op::Write, piece_account(0), 0, false},
        {"second piece cannot be written", Op::Write, piece_account(1), 0, false},
        {"last piece cannot be written", Op::Write, piece_account(2), 0, false},
        {"anchor cannot be written", Op::Write, kAnchor, 0, false},
        {"leftover cannot be removed", Op::Remove, piece_account(3), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [account, secret] : entries()) store.remove({service, account});
        store.clear_failures();
        auto old_session = session_of_chars(4200, "é", "old-TOKEN");  // 5 pieces
        auto new_session = session_of_chars(2600, "😀", "new-TOKEN");  // 3 pieces
        put_session(old_session);
        // put_session does not go through the cache, so the old session is placed there by hand;
        // the round ends by checking that cache and store agree.
        cache_session(app, old_session);
        store.fail(c.op, c.account, c.after, 1);

        auto saved = save_stored_session(app, new_session);
        EXPECT_EQ(saved.has_value(), c.saved);
        // An injected failure that has not fired yet must not hit the load that inspects the
        // result.
        store.clear_failures();
        auto loaded = load_stored_session(app);
        ASSERT_TRUE(loaded) << "the store is left damaged";
        ASSERT_TRUE(*loaded) << "the sign-in was lost";
        EXPECT_EQ(**loaded, c.saved ? new_session : old_session);
        auto cached = cached_session(app);
        ASSERT_TRUE(cached && *cached);
        EXPECT_EQ(**cached, c.saved ? new_session : old_session);
    }
}

TEST_F(SessionStore, a_first_save_that_fails_leaves_nothing_behind) {
    // The pieces are in the store by the time the anchor fails, and with no old session to return
    // to they have to be removed again.
    store.fail(Op::Write, kAnchor);
    EXPECT_FALSE(save_stored_session(app, session_of_chars(2500)));
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(*load_stored_session(app));
}

TEST_F(SessionStore, a_failed_save_logs_the_step_and_answers_keychain) {
    store.fail(Op::Write, piece_account(1));
    log::Capture capture;
    auto saved = save_stored_session(app, session_of_chars(1500));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "keychain");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "keychain falhou");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(records[0].fields, (Fields{{"action", "gravar pedaço"}, {"error", "falha injetada no cofre"}}));

    store.clear_failures();
    store.fail(Op::Write, kAnchor);
    capture.clear();
    ASSERT_FALSE(save_stored_session(app, session_of_chars(1500)));
    EXPECT_EQ(capture.records().at(0).fields.at(0).second, "gravar âncora");
}

TEST_F(SessionStore, the_cache_answers_after_a_save_and_rereads_after_a_delete) {
    auto s = session_of_chars(1200);
    ASSERT_TRUE(save_stored_session(app, s));
    // From here on the recorded calls show whether an answer came from the cache or from the
    // store.
    store.clear_calls();
    EXPECT_EQ(**cached_session(app), s);
    EXPECT_EQ(**session_user(app), (SessionUser{s.name, s.email}));
    EXPECT_TRUE(store.calls().empty());

    ASSERT_TRUE(delete_stored_session(app));
    store.clear_calls();
    auto after = cached_session(app);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    // The delete left no session in the cache to answer from, so the absence was read from the
    // store and not assumed.
    EXPECT_FALSE(store.calls().empty());
    EXPECT_FALSE(*session_user(app));
}

TEST_F(SessionStore, a_cached_read_fills_the_cache_only_from_a_good_load) {
    put_session(session_of_chars(1200));
    // Fails just the first read. The failure must not be remembered as an answer, so the second
    // call has to try the store again.
    store.fail(Op::Read, kAnchor, 0, 1);
    EXPECT_FALSE(cached_session(app));
    EXPECT_TRUE(*cached_session(app));  // read from the store, now cached
    store.clear_calls();
    EXPECT_TRUE(*cached_session(app));
    EXPECT_TRUE(store.calls().empty());
}

TEST_F(SessionStore, load_bypasses_the_cache) {
    auto first = session_of_chars(1200);
    ASSERT_TRUE(save_stored_session(app, first));
    auto second = session_of_chars(1300);
    put_session(second);  // saved by someone else meanwhile
    EXPECT_EQ(**load_stored_session(app), second);
    // A direct load does not refresh the cache either, so the two answers differ here.
    EXPECT_EQ(**cached_session(app), first);
}

TEST_F(SessionStore, no_token_reaches_a_log_line_whatever_fails) {
    log::Capture capture;
    auto s = session_of_chars(2500, "a", "acc-TOKEN");
    for (Op op : {Op::Open, Op::Read, Op::Write, Op::Remove}) {
        for (std::size_t after = 0; after < 6; ++after) {
            store.clear_failures();
            // Moves the failure one call further with each round, from the first matching call to
            // the sixth, so that it strikes at different steps of save, load and delete.
            store.fail(op, "", after, 1);
            (void)save_stored_session(app, s);
            (void)load_stored_session(app);
            (void)delete_stored_session(app);
        }
    }
    put(kAnchor, "1");
    put(piece_account(0),
        R"({"access_token":"acc-TOKEN","id_token":"id-TOKEN","expires_at_ms":"x","name":"n","email":"e"})");
    (void)load_stored_session(app);
    // Makes sure that something was logged; with an empty log the search below would prove
    // nothing.
    EXPECT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.text().find("TOKEN"), std::string::npos) << capture.text();
}

// A cache fill that read the store before a sign-out or a new sign-in, and finishes after it,
// must not put the old session back.
TEST_F(SessionStore, a_stalled_cache_fill_does_not_bring_back_a_replaced_or_removed_session) {
    struct Case {
        std::string name;
        std::optional<StoredSession> after;  // none: sign-out; else the new sign-in
    };
    const Case cases[] = {
        {"sign-out", std::nullopt},
        {"sign-in as another account", session_of_chars(1300, "b", "other-TOKEN")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(delete_stored_session(app));
        auto old_session = session_of_chars(1200, "a", "old-TOKEN");  // 2 pieces
        put_session(old_session);
        std::promise<void> inside, go;
        auto go_future = go.get_future().share();
        // Lets just the first read of piece 1 stall. The save or delete that the test runs
        // meanwhile may read the same piece, and would then wait for a go that comes after it.
        std::atomic<bool> stalled{false};
        store.on_call([&](Op op, std::string_view account) {
            // The fill has read every piece; it stalls before it caches what it read.
            if (op == Op::Read && account == piece_account(1) && !stalled.exchange(true)) {
                inside.set_value();
                go_future.wait();
            }
        });
        auto filling = std::async(std::launch::async, [&] { return cached_session(app); });
        inside.get_future().wait();
        if (c.after) {
            ASSERT_TRUE(save_stored_session(app, *c.after));
        } else {
            ASSERT_TRUE(delete_stored_session(app));
        }
        go.set_value();
        auto filled = filling.get();
        // The callback refers to locals of this round, so it is taken out before they go.
        store.on_call(nullptr);
        ASSERT_TRUE(filled);
        // The fill itself must also answer with the present state and not with the session it read
        // before stalling.
        EXPECT_EQ(*filled, c.after);
        auto cached = cached_session(app);
        ASSERT_TRUE(cached);
        EXPECT_EQ(*cached, c.after);
    }
}

// While a save writes its pieces the store holds a mix of old and new ones: a reader meanwhile
// gets the old session whole from the cache until the new anchor is written.
TEST_F(SessionStore, a_reader_during_a_save_gets_the_old_session_whole) {
    auto old_session = session_of_chars(4200, "é", "old-TOKEN");
    ASSERT_TRUE(save_stored_session(app, old_session));
    std::vector<AuthResult<std::optional<StoredSession>>> seen;
    // Runs in the middle of the save, when piece 0 is already new and piece 1 still old. The read
    // must answer without waiting for the save to finish, which in turn waits for this callback.
    store.on_call([&](Op op, std::string_view account) {
        if (op == Op::Write && account == piece_account(1)) seen.push_back(cached_session(app));
    });
    auto new_session = session_of_chars(2600, "😀", "new-TOKEN");
    ASSERT_TRUE(save_stored_session(app, new_session));
    store.on_call(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(*seen[0], old_session);
    EXPECT_EQ(**cached_session(app), new_session);
}

TEST(ExpireSession, deletes_the_session_and_tells_the_interface_even_when_nothing_was_stored) {
    // The handle is process-wide and set once: give it an App that outlives every test here.
    static auto* handle_app = new test::TestApp(test::TestAppOptions{.register_states = false});
    set_global_app_handle(&handle_app->app());
    ASSERT_EQ(global_app_handle(), &handle_app->app());

    auto& app = handle_app->app();
    expire_session(app);
    EXPECT_EQ(handle_app->events().named("auth:session-expired").size(), 1u);
    EXPECT_EQ(handle_app->events().named("auth:session-expired")[0].payload, "null");

    ASSERT_TRUE(save_stored_session(app, StoredSession{"a", {}, {}, 1, "n", "e"}));
    // With removal failing the session stays stored, which the last check of this test confirms.
    handle_app->credentials().fail(Op::Remove);
    expire_session(app);  // the failed delete is not reported; the event still goes out
    EXPECT_EQ(handle_app->events().named("auth:session-expired").size(), 2u);
    handle_app->credentials().clear_failures();
    EXPECT_FALSE(*cached_session(app) == std::nullopt);
}

}  // namespace
}  // namespace zub::auth
