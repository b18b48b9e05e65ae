// The meeting search answers exactly what the plain scan answers, also for words that every index
// of pieces finds everywhere: words whose every trigram is common (each made of two frequent words,
// "contratório" of "contrato" and "relatório", "clientrega" of "cliente" and "entrega") and their
// one-letter variants, planted deep among thousands of meetings that hold the pieces and not the
// words, in every field; also while the index of a database from before it is being filled.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/words.hpp"
#include "support/meeting_search_oracle.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

enum class Field { title, notes, shared, segment };

struct Plant {
    Field field;
    int depth;  ///< how many meetings are newer
    std::string word;
};

// Deep enough that a search walking the candidates of a word's pieces meets thousands that do not
// hold it before each of these.
const Plant kPlants[] = {
    {Field::title, 4, "contratório"},     {Field::title, 1400, "clientrega"},      {Field::title, 2600, "kontratório"},
    {Field::notes, 300, "contratório"},   {Field::notes, 1900, "CLIENTREGA"},      {Field::notes, 1200, "contratória"},
    {Field::shared, 260, "Contratorio"},  {Field::shared, 2400, "clientrega"},     {Field::shared, 2950, "clientregas"},
    {Field::segment, 20, "contratório"},  {Field::segment, 900, "contratório,"},   {Field::segment, 2800, "clientrega"},
    {Field::segment, 1500, "clientrego"}, {Field::segment, 2999, "(contratório)"},
};

const char* const kQueries[] = {
    "contratório",
    "CONTRATORIO",
    "contratória",
    "contratóri",
    "ontratóri",
    "kontratório",
    "clientrega",
    "clientrego",
    "CLIENTREG",
    "lientreg",
    "clientregas",
    "cliente clientrega",
    "contrato",
    "contratório cliente",
    "relatório",
    "contratórios",
    "clientrega contratório",
};

class MeetingSearchExact : public ::testing::Test {
protected:
    static constexpr int kMeetings = 3000;
    // How many meetings the fixture holds: kMeetings, or fewer where a test compares many answers
    // (the plants keep their place relative to the whole).
    int meetings = kMeetings;

    // The id of the meeting at (scaled) depth `depth`.
    std::string at_depth(int depth) const { return "m" + std::to_string(meetings - 1 - depth * meetings / kMeetings); }

    // Thousands of one-row commits: without the wait for the disk the test stays quick.
    void SetUp() override { db.exec("PRAGMA synchronous = OFF"); }

    // Every field of every meeting holds the four common words; meeting mI starts at minute I (the
    // one at depth D is at_depth(D)). As in real notes and transcripts, some hold pasted links
    // and long runs glued of the same words: every 30th meeting's notes and shared notes a link,
    // every 20th segment a run of 30 to 250 characters (each link and run its own).
    void fill_common() {
        db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(meetings - 1) +
                ") INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) SELECT 'm' || i, "
                "'Contrato e relatório ' || i, 1700000000000 + i * 60000, 'o contrato e o relatório do cliente para a "
                "entrega', 'relatório do cliente, entrega do contrato' FROM n");
        db.exec(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) SELECT id, 'me', 0, 'então o cliente "
            "pediu a entrega do contrato' FROM meetings");
        db.exec(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) SELECT id, 'me', 1, 'o relatório do "
            "contrato' FROM meetings");
        db.exec(
            "UPDATE meetings SET notes = notes || ' https://crm.exemplo.com.br/clientes/' || rowid || '/contratos/' || "
            "(rowid * 7) || '/relatorio-do-cliente-para-a-entrega', shared_notes = shared_notes || ' "
            "https://crm.exemplo.com.br/' || rowid || '/contrato-da-entrega' WHERE rowid % 30 = 0");
        db.exec(
            "UPDATE transcript_segments SET text = text || ' ' || substr(replace(printf('%.' || (4 + id % 30) || "
            "'c', 'x'), 'x', 'contratorelatórioclienteentrega' || id), 1, 30 + (id * 37) % 221) WHERE id % 20 = 0");
    }

    void plant() {
        for (const auto& p : kPlants) {
            auto id = "'" + at_depth(p.depth) + "'";
            auto word = "' " + p.word + "'";
            switch (p.field) {
                case Field::title:
                    db.exec("UPDATE meetings SET title = title || " + word + " WHERE id = " + id);
                    break;
                case Field::notes:
                    db.exec("UPDATE meetings SET notes = notes || " + word + " WHERE id = " + id);
                    break;
                case Field::shared:
                    db.exec("UPDATE meetings SET shared_notes = shared_notes || " + word + " WHERE id = " + id);
                    break;
                case Field::segment:
                    db.exec("UPDATE transcript_segments SET text = text || " + word +
                            " WHERE id = (SELECT min(id) FROM transcript_segments WHERE meeting_id = " + id + ")");
                    break;
            }
        }
    }

    // The search answers `query` as the plain scan does.
    void expect_search_is_scan(const std::string& query, std::uint32_t limit, const std::string& when) {
        auto found = search_meeting_texts(*db.store, query, limit);
        ASSERT_TRUE(found.has_value()) << query;
        auto scanned = test::scan_meeting_texts(*db.store, query, limit);
        ASSERT_TRUE(scanned.has_value()) << query;
        ASSERT_EQ(*found, *scanned) << when << ": \"" << query << "\" limit " << limit;
    }

    void expect_scan_answers(const std::string& when) {
        for (const char* query : kQueries) {
            for (std::uint32_t limit : {1u, 3u, 40u})
                ASSERT_NO_FATAL_FAILURE(expect_search_is_scan(query, limit, when));
        }
    }

    // Every planted meeting is found by its own word.
    void expect_every_plant_found() {
        for (const auto& p : kPlants) {
            auto id = at_depth(p.depth);
            auto found = search_meeting_texts(*db.store, p.word, 40).value();
            bool seen = false;
            for (const auto& hit : found) seen = seen || hit.id == id;
            EXPECT_TRUE(seen) << p.word << " at depth " << p.depth;
        }
    }

    test::StoreFixture db;
};

TEST_F(MeetingSearchExact, words_of_common_pieces_are_found_at_any_depth_in_every_field) {
    fill_common();
    plant();
    expect_every_plant_found();
    expect_scan_answers("indexed");
}

// A tenth of the meetings: every answer is compared after every step of the fill.
TEST_F(MeetingSearchExact, while_the_index_is_filled_every_answer_is_the_final_one) {
    meetings = kMeetings / 10;
    fill_common();
    plant();
    test::forget_meeting_search_index(db);
    expect_scan_answers("nothing indexed yet");
    int steps = 0;
    while (test::meeting_search_fill_step(db, 40)) {
        ++steps;
        expect_scan_answers("after fill step " + std::to_string(steps));
    }
    EXPECT_GE(steps, 3);
    expect_every_plant_found();
    expect_scan_answers("filled");
}

// A small vocabulary of pieces that glue into many words, most sharing most of their trigrams:
// random texts (short and long titles) and random queries (present, absent, cut, cased) answer what
// the scan answers.
TEST_F(MeetingSearchExact, random_words_of_few_pieces_find_what_the_scan_finds) {
    const char* const pieces[] = {"con", "tra", "to", "rio", "cli", "en", "te", "ga", "ré", "LÁ", "ção", "a"};
    std::mt19937 rng(5);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto word = [&] {
        std::string w;
        for (auto n = 1 + pick(3); n > 0; --n) w += pieces[pick(std::size(pieces))];
        return w;
    };
    auto text = [&](std::size_t most) {
        std::string t;
        for (auto n = pick(most + 1); n > 0; --n) t += (t.empty() ? "" : pick(9) == 0 ? "\n" : " ") + word();
        return t;
    };
    auto script = std::string("BEGIN;");
    for (int i = 0; i < 700; ++i) {
        auto id = "'r" + std::to_string(i) + "'";
        // Some titles too long for the pairs of their words.
        script += "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (" + id + ", '" +
                  text(pick(6) == 0 ? 30 : 4) + "', " + std::to_string(1000 * i + static_cast<int>(pick(900))) + ", '" +
                  text(12) + "', '" + text(4) + "');";
        for (auto s = pick(4); s > 0; --s) {
            script += "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (" + id + ", 'me', " +
                      std::to_string(s) + ", '" + text(8) + "');";
        }
    }
    db.exec(script + "COMMIT;");
    auto compare = [&](const std::string& when, int queries) {
        for (int q = 0; q < queries; ++q) {
            std::string query;
            for (auto n = 1 + pick(3); n > 0; --n) {
                auto w = word();
                if (pick(4) == 0) w = w.substr(pick(w.size()));  // a cut word, maybe in mid-character
                query += (query.empty() ? "" : " ") + w;
            }
            ASSERT_NO_FATAL_FAILURE(expect_search_is_scan(query, static_cast<std::uint32_t>(1 + pick(25)), when));
        }
    };
    compare("indexed", 300);
    test::forget_meeting_search_index(db);
    compare("nothing indexed yet", 40);
    while (test::meeting_search_fill_step(db, 90)) compare("filling", 40);
    compare("filled", 200);
}

// Runs far longer than the index keeps whole (a long run is indexed as overlapping windows, and a
// long query word is looked up by its start): every piece of them, at any offset and of any
// length up to the longest word searched, crossing the windows' edges, is found as the scan finds
// it; so are words after a NUL in a text, which LIKE does not read.
TEST_F(MeetingSearchExact, pieces_of_long_runs_are_found_wherever_they_start) {
    std::mt19937 rng(17);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const char* const letters[] = {"a", "b", "c", "ç", "É", "d", "e", "ã"};
    auto run = [&](std::size_t chars) {
        std::string r;
        for (std::size_t i = 0; i < chars; ++i) r += letters[pick(std::size(letters))];
        return r;
    };
    std::vector<std::string> runs;
    for (int i = 0; i < 40; ++i) runs.push_back(run(20 + pick(300)));
    for (int i = 0; i < 40; ++i) {
        auto id = "l" + std::to_string(i);
        auto text = runs[static_cast<std::size_t>(i)] + " " + runs[pick(runs.size())];
        auto r = db.store->with([&](db::Connection& c) -> StorageResult<void> {
            ZUB_TRY(c.run(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, "
                "?5)",
                id, i % 3 == 0 ? text : std::string("t"), std::int64_t{1000} * i, i % 3 == 1 ? text : std::string(),
                std::string("x") + '\0' + "depois " + char_slice(text, 0, 90)));
            ZUB_TRY(c.run("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'me', 0, ?2)",
                          id, text));
            return {};
        });
        ASSERT_TRUE(r.has_value());
    }
    auto compare = [&](const std::string& when) {
        for (int q = 0; q < 150; ++q) {
            const auto& from = runs[pick(runs.size())];
            auto starts = count_chars(from);
            auto at = pick(starts);
            auto query = char_slice(from, at, 1 + pick(kMaxSearchWordChars));
            if (pick(5) == 0) query = "depois " + query;
            ASSERT_NO_FATAL_FAILURE(expect_search_is_scan(query, static_cast<std::uint32_t>(1 + pick(12)), when));
        }
    };
    compare("indexed");
    test::forget_meeting_search_index(db);
    while (test::meeting_search_fill_step(db, 7)) compare("filling");
    compare("filled");
}

}  // namespace
}  // namespace zub
