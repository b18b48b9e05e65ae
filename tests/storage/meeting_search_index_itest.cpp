// The indexed meeting search against the plain scan it replaces: random meetings and queries must
// give the same hits, in the same order, with the same excerpts. The scan is kept here as the
// reference.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db_helpers.hpp"
#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "support/meeting_search_oracle.hpp"
#include "support/sync_counting_vfs.hpp"

namespace zub {
namespace {

// The search as a scan of every row with sem_acento and LIKE, one statement per field.
std::vector<MeetingHit> scan_search(Store& store, std::string_view query, std::uint32_t limit) {
    auto hits = test::scan_meeting_texts(store, query, limit);
    EXPECT_TRUE(hits.has_value()) << query;
    return hits.value_or(std::vector<MeetingHit>{});
}

const char* const kWords[] = {"reunião", "ação",  "orçamento", "Decisão", "cliente", "prazo", "análise", "você",
                              "ÓTIMO",   "união", "próxima",   "equipe",  "ñandú",   "Ærø",   "über",    "façade",
                              "100%",    "a_b",   "c:\\dir",   "x",       "de",      "é",     "coração", "informação"};

// "ã" as "a" + U+0303 and so on: the decomposed form of the accented letters used here.
std::string decompose(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> map[] = {
        {"ã", "a\u0303"}, {"ç", "c\u0327"}, {"é", "e\u0301"}, {"á", "a\u0301"}, {"ó", "o\u0301"},
        {"ê", "e\u0302"}, {"õ", "o\u0303"}, {"ñ", "n\u0303"}, {"ú", "u\u0301"}, {"Ó", "O\u0301"},
        {"ü", "u\u0308"}, {"Ã", "A\u0303"}, {"Ç", "C\u0327"}};
    std::string out(text);
    for (const auto& [from, to] : map) {
        for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
            out.replace(at, from.size(), to);
        }
    }
    return out;
}

class SearchData {
public:
    explicit SearchData(unsigned seed) : rng_(seed) {}

    std::string word() {
        std::string w = kWords[pick(std::size(kWords))];
        switch (pick(4)) {
            case 0:
                w = to_upper_ascii(w);
                break;
            case 1:
                w = decompose(w);
                break;
            default:
                break;
        }
        if (pick(6) == 0) w += ",";
        if (pick(8) == 0) w = "(" + w + ")";
        // Now and then a long run, as pasted links and glued words make: more words without white
        // space between them.
        if (pick(30) == 0) {
            for (auto n = 3 + pick(12); n > 0; --n)
                w += (pick(3) == 0 ? "/" : "") + std::string(kWords[pick(std::size(kWords))]);
        }
        return w;
    }
    std::string text(std::size_t min_words, std::size_t max_words) {
        std::string out;
        auto n = min_words + pick(max_words - min_words + 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (!out.empty()) out += pick(10) == 0 ? "\n" : " ";
            out += word();
        }
        return out;
    }
    std::string query() {
        std::string out;
        auto n = 1 + pick(5);
        for (std::size_t i = 0; i < n; ++i) {
            std::string w = kWords[pick(std::size(kWords))];
            switch (pick(5)) {
                case 0:
                    w = take_chars(w, 1 + pick(count_chars(w)));
                    break;  // a prefix
                case 1:
                    w = decompose(w);
                    break;  // decomposed accents
                case 2:
                    w = to_upper_ascii(fold_accents(w));
                    break;  // no accents, upper case
                case 3:
                    w = take_chars(w + w + w, 1 + pick(64));
                    break;  // long, repeated
                default:
                    break;
            }
            // Now and then two words glued, as a piece of a long run.
            if (pick(8) == 0) w += kWords[pick(std::size(kWords))];
            if (!out.empty()) out += " ";
            out += w;
        }
        return out;
    }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    static std::string to_upper_ascii(std::string s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    }
    std::mt19937 rng_;
};

class MeetingSearchIndex : public ::testing::Test {
protected:
    // Thousands of one-row commits: without the wait for the disk the test stays quick.
    void SetUp() override { db.exec("PRAGMA synchronous = OFF"); }

    // Meetings with distinct start times (the scan leaves the order of equal times open), many of
    // them close together so that they share the index's start buckets, and a few far outside the
    // usual range.
    void fill(SearchData& data, int meetings) {
        std::set<std::int64_t> used;
        for (int i = 0; i < meetings; ++i) {
            std::int64_t at = 0;
            do {
                switch (data.pick(6)) {
                    case 0:
                        at = -static_cast<std::int64_t>(data.pick(1'000'000));
                        break;
                    case 1:
                        at = (std::int64_t{1} << 50) + static_cast<std::int64_t>(data.pick(1'000'000));
                        break;
                    default:
                        at = 1'700'000'000'000 + static_cast<std::int64_t>(data.pick(200'000));
                        break;
                }
            } while (!used.insert(at).second);
            Meeting m;
            m.id = "m" + std::to_string(i);
            m.startedAtMs = at;
            m.title = data.text(0, 4);
            m.notes = data.text(0, 40);
            m.sharedNotes = data.text(0, 12);
            if (data.pick(3) != 0) m.projectId = "p" + std::to_string(data.pick(4));
            ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
            auto segments = data.pick(8);
            for (std::size_t s = 0; s < segments; ++s) {
                auto text = data.pick(20) == 0 ? data.text(300, 600) : data.text(1, 12);
                ASSERT_TRUE(
                    insert_segment(*db.store, m.id, SpeakerSource::me, static_cast<std::int64_t>(s), text, std::nullopt)
                        .has_value());
            }
        }
    }

    // Changes through plain SQL, so every trigger path runs: new titles and notes, moved start
    // times, re-keyed meetings, edited, moved and deleted segments, deleted meetings, new meetings
    // (with ids anywhere in the order the background fill follows). `changes` defaults to a
    // third of the meetings.
    void mutate(SearchData& data, int meetings, int changes = -1) {
        if (changes < 0) changes = meetings / 3;
        for (int i = 0; i < changes; ++i) {
            auto id = "m" + std::to_string(data.pick(static_cast<std::size_t>(meetings)));
            std::string sql;
            switch (data.pick(8)) {
                case 0:
                    sql = "UPDATE meetings SET title = ?2 WHERE id = ?1";
                    break;
                case 1:
                    sql = "UPDATE meetings SET notes = ?2, shared_notes = ?2 WHERE id = ?1";
                    break;
                case 2:
                    sql = "UPDATE meetings SET started_at_ms = started_at_ms + 5000 * length(?2) WHERE id = ?1";
                    break;
                case 3:
                    sql = "UPDATE meetings SET id = id || 'r' || length(?2) WHERE id = ?1";
                    break;
                case 4:
                    sql =
                        "UPDATE transcript_segments SET text = ?2 WHERE id = (SELECT min(id) FROM transcript_segments "
                        "WHERE meeting_id = ?1)";
                    break;
                case 5:
                    sql = "DELETE FROM transcript_segments WHERE meeting_id = ?1 AND length(?2) % 2 = 0";
                    break;
                case 6: {
                    // Sorts right after `id`: on either side of the fill's mark.
                    auto fresh = id + "n" + std::to_string(++added_);
                    std::int64_t at = 1'800'000'000'000 + static_cast<std::int64_t>(data.pick(1'000'000));
                    auto r = db.store->with([&](db::Connection& c) -> StorageResult<void> {
                        ZUB_TRY(c.run("INSERT INTO meetings (id, title, started_at_ms, notes) VALUES (?1, ?2, ?3, ?2)",
                                      fresh, data.text(1, 6), at));
                        ZUB_TRY(
                            c.run("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES "
                                  "(?1, 'me', 0, ?2)",
                                  fresh, data.text(1, 8)));
                        return {};
                    });
                    ASSERT_TRUE(r.has_value());
                    continue;
                }
                default:
                    sql = "DELETE FROM meetings WHERE id = ?1 AND length(?2) > 0";
                    break;
            }
            auto text = data.text(1, 6);
            auto r = db.store->with([&](db::Connection& c) { return c.run(sql, id, text); });
            ASSERT_TRUE(r.has_value()) << sql;
        }
        db.exec("UPDATE transcript_segments SET meeting_id = 'm1' WHERE id % 17 = 0");
        // A moved start time may equal another meeting's, whose order the scan leaves open.
        db.exec(
            "DELETE FROM meetings WHERE started_at_ms IN (SELECT started_at_ms FROM meetings GROUP BY started_at_ms "
            "HAVING count(*) > 1)");
    }

    void expect_same_answers(SearchData& data, int queries) {
        for (int q = 0; q < queries; ++q) {
            auto query = data.query();
            auto limit = static_cast<std::uint32_t>(1 + data.pick(20));
            auto indexed = search_meeting_texts(*db.store, query, limit);
            ASSERT_TRUE(indexed.has_value()) << query;
            auto scanned = scan_search(*db.store, query, limit);
            ASSERT_EQ(*indexed, scanned) << "query: " << query << " limit " << limit;
        }
    }

    // While the index is being filled: the final answer, the part the fill has not reached read by
    // a scan.
    void expect_same_answers_while_filling(SearchData& data, int queries) {
        ASSERT_FALSE(complete());
        expect_same_answers(data, queries);
    }

    // FTS5's own check of each index table's structure, and the index's content against the texts:
    // what the triggers and the fill wrote must be what a fill from scratch of the meetings the
    // index holds would write (each word's uses per field, and in each field's table each word in
    // as many documents as hold it; a delete that named other tokens than its insert shows here).
    void expect_index_intact() {
        for (auto table : {"search_words_title", "search_words_notes", "search_words_shared", "search_words_segment",
                           "search_vocab_grams", "search_long_title", "search_long_notes", "search_long_shared",
                           "search_long_segment"}) {
            auto r = db.store->with([&](db::Connection& c) {
                return c.exec_batch(std::string("INSERT INTO ") + table + "(" + table + ") VALUES ('integrity-check')");
            });
            EXPECT_TRUE(r.has_value()) << table;
        }
        auto read = db.store->with([&](db::Connection& c) -> StorageResult<void> {
            auto coverage = ZUB_TRY(meeting_search_index_coverage(c));
            std::map<std::string, std::int64_t> ids;
            std::map<std::string, std::array<std::int64_t, 4>> counted;
            for (const auto& [id, word, t, n, sh, sg] : ZUB_TRY(
                     (c.query_rows<std::int64_t, std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
                         "SELECT id, word, title_uses, notes_uses, shared_uses, "
                         "segment_uses FROM search_vocab")))) {
                ids[word] = id;
                if (t != 0 || n != 0 || sh != 0 || sg != 0) counted[word] = {t, n, sh, sg};
            }
            // Per field, the documents each token is in; the uses of each word.
            std::map<std::string, std::array<std::int64_t, 4>> expected;
            std::array<std::map<std::string, std::int64_t>, 4> wanted;
            auto add = [&](std::size_t field, const std::optional<std::string>& text) {
                if (!text) return;
                std::string doc;
                for (const auto& word : search_terms(*text)) {
                    ++expected[word][field];
                    auto id = ids.find(word);
                    doc += (doc.empty() ? "" : " ") + (id == ids.end() ? "<no id>" : std::to_string(id->second));
                }
                if (doc.empty()) return;
                if (field == 0) doc = search_title_document(doc);
                for (std::size_t at = 0; at < doc.size();) {
                    auto end = std::min(doc.find(' ', at), doc.size());
                    ++wanted[field][doc.substr(at, end - at)];
                    at = end + 1;
                }
            };
            auto meetings = ZUB_TRY((c.query_rows<std::string, std::int64_t, std::optional<std::string>,
                                                  std::optional<std::string>, std::optional<std::string>>(
                "SELECT id, started_at_ms, title, notes, shared_notes FROM meetings")));
            for (const auto& [id, started, title, notes, shared] : meetings) {
                if (!coverage.holds(started, id)) continue;
                add(0, title);
                add(1, notes);
                add(2, shared);
                for (auto& text : ZUB_TRY(c.query_column<std::optional<std::string>>(
                         "SELECT text FROM transcript_segments WHERE meeting_id = ?1 AND id < 4294967296", id))) {
                    add(3, text);
                }
            }
            EXPECT_EQ(counted, expected) << "the uses of the words";
            // Each long word of the vocabulary in the long-word tables of the fields that hold it,
            // and nothing else.
            const char* uses[] = {"title_uses", "notes_uses", "shared_uses", "segment_uses"};
            const char* long_tables[] = {"search_long_title", "search_long_notes", "search_long_shared",
                                         "search_long_segment"};
            for (std::size_t field = 0; field < 4; ++field) {
                auto long_words = ZUB_TRY(c.query_value<std::int64_t>(
                    std::string("SELECT count(*) FROM search_vocab WHERE search_long_word(word) IS NOT NULL AND ") +
                    uses[field] + " > 0"));
                auto placed = ZUB_TRY(c.query_value<std::int64_t>(
                    std::string("SELECT count(*) FROM search_vocab v JOIN ") + long_tables[field] +
                    " l ON l.rowid = v.id WHERE search_long_word(v.word) IS NOT NULL AND l.word = v.word AND v." +
                    uses[field] + " > 0"));
                auto rows =
                    ZUB_TRY(c.query_value<std::int64_t>(std::string("SELECT count(*) FROM ") + long_tables[field]));
                EXPECT_EQ(placed, long_words) << "the long words of " << long_tables[field];
                EXPECT_EQ(rows, long_words) << "the long words of " << long_tables[field];
            }
            const char* tables[] = {"search_words_title", "search_words_notes", "search_words_shared",
                                    "search_words_segment"};
            for (std::size_t field = 0; field < 4; ++field) {
                ZUB_TRY_VOID(c.exec_batch(std::string("DROP TABLE IF EXISTS temp.terms; CREATE VIRTUAL TABLE "
                                                      "temp.terms USING fts5vocab(main, ") +
                                          tables[field] + ", 'row')"));
                std::map<std::string, std::int64_t> held;
                for (const auto& [term, docs] :
                     ZUB_TRY((c.query_rows<std::string, std::int64_t>("SELECT term, doc FROM temp.terms")))) {
                    held[term] = docs;
                }
                EXPECT_EQ(held, wanted[field]) << tables[field];
            }
            return c.exec_batch("DROP TABLE temp.terms");
        });
        EXPECT_TRUE(read.has_value());
    }

    // The oldest meeting the index holds, and whether the ones it holds are the newest.
    std::string oldest_indexed() {
        EXPECT_EQ(
            db.count("SELECT 1 FROM meetings m WHERE EXISTS (SELECT 1 FROM search_words_keys k JOIN meetings o ON "
                     "o.id = k.meeting_id WHERE (o.started_at_ms, o.id) < (m.started_at_ms, m.id)) AND NOT "
                     "EXISTS (SELECT 1 FROM search_words_keys WHERE meeting_id = m.id)"),
            0)
            << "a meeting newer than one the index holds is not in it";
        return db.value(
            "SELECT m.id FROM meetings m JOIN search_words_keys k ON k.meeting_id = m.id ORDER BY m.started_at_ms, "
            "m.id LIMIT 1");
    }

    bool complete() {
        return db.store->with([](db::Connection& c) { return meeting_search_index_complete(c); }).value();
    }

    // Every meeting, segment and text as one string.
    std::string stored_rows() {
        return db.value(
                   "SELECT group_concat(id || '|' || title || '|' || notes || '|' || shared_notes || '|' || "
                   "started_at_ms, char(10)) FROM (SELECT * FROM meetings ORDER BY id)") +
               db.value(
                   "SELECT group_concat(id || '|' || meeting_id || '|' || text, char(10)) FROM (SELECT * FROM "
                   "transcript_segments ORDER BY id)");
    }

    // Meetings of the same few words, inserted in one statement each (through the triggers): every
    // segment holds "cliente" and "entrega", every title "reunião" and "cliente".
    void fill_alike(int meetings) {
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(meetings) +
                ") INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) SELECT 'm' || i, "
                "'Reunião cliente ' || i, 1700000000000 + i * 60000, 'notas do cliente ' || i, 'prazo' FROM n");
        db.exec(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) SELECT id, 'me', 0, "
            "'então o cliente pediu a entrega' FROM meetings");
    }

    // The search's answer and the virtual machine instructions its statements ran: its work,
    // independent of the machine's speed.
    std::pair<std::vector<MeetingHit>, std::int64_t> counted_search(std::string_view query, std::uint32_t limit) {
        std::int64_t steps = 0;
        auto handler = [](void* count) {
            ++*static_cast<std::int64_t*>(count);
            return 0;
        };
        (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
            sqlite3_progress_handler(c.handle(), 1, handler, &steps);
            return {};
        });
        auto hits = search_meeting_texts(*db.store, query, limit);
        (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
            sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
            return {};
        });
        EXPECT_TRUE(hits.has_value()) << query;
        return {hits.value_or(std::vector<MeetingHit>{}), steps};
    }

    // How often a search took the lock for its work (each hold begins its read transaction) and the
    // most and all virtual machine instructions its holds ran: the size of its holds, independent of
    // the machine's speed.
    struct Holds {
        int count = 0;
        std::int64_t most = 0;
        std::int64_t total = 0;
        std::int64_t current = 0;
    };
    std::pair<std::vector<MeetingHit>, Holds> held_search(std::string_view query, std::uint32_t limit) {
        Holds holds;
        auto step = [](void* h) {
            ++static_cast<Holds*>(h)->current;
            return 0;
        };
        auto trace = [](unsigned, void* h, void*, void* sql) {
            auto& holds = *static_cast<Holds*>(h);
            if (std::string_view(static_cast<const char*>(sql)).starts_with("BEGIN")) {
                holds.most = std::max(holds.most, holds.current);
                holds.total += holds.current;
                holds.current = 0;
                ++holds.count;
            }
            return 0;
        };
        (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
            sqlite3_progress_handler(c.handle(), 1, step, &holds);
            sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, &holds);
            return {};
        });
        auto hits = search_meeting_texts(*db.store, query, limit);
        (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
            sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
            sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
            return {};
        });
        holds.most = std::max(holds.most, holds.current);
        holds.total += holds.current;
        EXPECT_TRUE(hits.has_value()) << query;
        return {hits.value_or(std::vector<MeetingHit>{}), holds};
    }

    // The search's answer and the pages its statements fetched (from the cache or the file): its
    // reads, independent of the machine and of what is cached.
    std::pair<std::vector<MeetingHit>, int> paged_search(std::string_view query, std::uint32_t limit) {
        auto fetched = [&] {
            return db.store
                ->with([](db::Connection& c) -> StorageResult<int> {
                    int hit = 0;
                    int miss = 0;
                    int highest = 0;
                    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &highest, 0);
                    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &highest, 0);
                    return hit + miss;
                })
                .value();
        };
        auto before = fetched();
        auto hits = search_meeting_texts(*db.store, query, limit);
        EXPECT_TRUE(hits.has_value()) << query;
        return {hits.value_or(std::vector<MeetingHit>{}), fetched() - before};
    }

    // Each query answers what the scan answers, `found` hits, in fewer than `most_pages` pages
    // fetched, on 6,000 meetings whose segments end with the run `runs` gives (NULL: none).
    void expect_read_through_the_texts_that_can_hold_it(
        const char* runs, std::initializer_list<std::pair<const char*, std::size_t>> queries, int most_pages) {
        fill_alike(6000);
        db.exec(std::string("UPDATE transcript_segments SET text = text || coalesce(' ' || ") + runs + ", '')");
        for (const auto& [query, found] : queries) {
            auto [hits, fetched] = paged_search(query, 12);
            EXPECT_EQ(hits, scan_search(*db.store, query, 12)) << query;
            EXPECT_EQ(hits.size(), found) << query;
            EXPECT_LT(fetched, most_pages) << query;
        }
    }

    test::StoreFixture db;
    int added_ = 0;
};

TEST_F(MeetingSearchIndex, random_queries_find_what_the_scan_finds) {
    for (unsigned seed : {1u, 2u, 3u}) {
        db.exec("DELETE FROM transcript_segments; DELETE FROM meetings;");
        SearchData data(seed);
        fill(data, 120);
        expect_same_answers(data, 100);
        mutate(data, 120);
        expect_same_answers(data, 100);
        expect_index_intact();
    }
}

// Words of one or two characters are one token each in the index (with their mid-word matches);
// the answers must not change, also when nothing or very little matches, also when one of the
// words is longer.
TEST_F(MeetingSearchIndex, queries_of_short_words_only_find_what_the_scan_finds) {
    SearchData data(11);
    fill(data, 150);
    const std::string kShort[] = {"x",  "de", "é", "E", "a",   "ç", "zq",  "e\u0301", "%",      "_",
                                  "\\", "ñ",  "Ó", "(", "de,", "ÿ", "ção", "ana",     "informa"};
    for (int q = 0; q < 200; ++q) {
        std::string query;
        for (auto n = 1 + data.pick(3); n > 0; --n)
            query += (query.empty() ? "" : " ") + kShort[data.pick(std::size(kShort))];
        auto limit = static_cast<std::uint32_t>(1 + data.pick(20));
        auto found = search_meeting_texts(*db.store, query, limit);
        ASSERT_TRUE(found.has_value()) << query;
        ASSERT_EQ(*found, scan_search(*db.store, query, limit)) << "query: " << query << " limit " << limit;
    }
}

// Short words through the index and, while the index is being filled, through the scan (which
// reads the newest thousand meetings one by one and falls back to one pass over every segment
// when they do not fill the page): hits only in older meetings, hits on both sides of that line,
// and a page filled by the newest.
TEST_F(MeetingSearchIndex, short_words_find_hits_beyond_the_newest_meetings) {
    std::string script = "BEGIN;";
    for (int i = 0; i < 1100; ++i) {
        auto id = "m" + std::to_string(i);
        std::string text = i < 5 ? "um zq antigo" : (i % 400 == 0 ? "zq de novo" : "texto comum");
        script += "INSERT INTO meetings (id, title, started_at_ms) VALUES ('" + id + "', 't', " +
                  std::to_string(1000 + i) +
                  "); INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('" + id +
                  "', 'me', 0, '" + text + "');";
    }
    db.exec(script + "COMMIT;");
    // Then with a segment id past what the index holds: the transcript is scanned.
    for (bool scanned : {false, true}) {
        if (scanned) {
            db.exec(
                "INSERT INTO transcript_segments (id, meeting_id, source, at_ms, text) VALUES (4294967296, 'm1', 'me', "
                "1, 'texto comum')");
        }
        for (const auto& [query, limit] : std::vector<std::pair<std::string, std::uint32_t>>{
                 {"zq", 2}, {"zq", 3}, {"zq", 6}, {"ZQ um", 3}, {"co", 4}, {"de", 1}, {"zz", 5}}) {
            auto found = search_meeting_texts(*db.store, query, limit);
            ASSERT_TRUE(found.has_value()) << query;
            EXPECT_EQ(*found, scan_search(*db.store, query, limit)) << query << " limit " << limit;
        }
        auto old_only = search_meeting_texts(*db.store, "um zq", 3).value();
        ASSERT_EQ(old_only.size(), 3u);
        EXPECT_EQ(old_only[0].id, "m4");
    }
}

// A database from before the index opens without indexing anything; the index is filled a batch
// at a time while meetings and segments change on both sides of the fill's mark, and every search
// in between answers what the scan answers. Once complete, the index answers, also after more
// changes and after its segments are merged.
TEST_F(MeetingSearchIndex, a_database_from_before_the_index_is_filled_in_the_background) {
    SearchData data(7);
    fill(data, 80);
    test::forget_meeting_search_index(db);
    EXPECT_FALSE(complete());
    EXPECT_EQ(db.count("SELECT 1 FROM search_words_keys"), 0) << "nothing is indexed at opening";
    expect_same_answers_while_filling(data, 30);
    int steps = 0;
    while (test::meeting_search_fill_step(db, 6)) {
        ++steps;
        mutate(data, 80, 4);
        expect_same_answers_while_filling(data, 8);
    }
    EXPECT_GT(steps, 10);
    ASSERT_TRUE(complete());
    EXPECT_EQ(db.count("SELECT 1 FROM search_words_keys"), db.count("SELECT 1 FROM meetings"));
    expect_same_answers(data, 100);
    mutate(data, 80);
    expect_same_answers(data, 50);
    int merges = 0;
    while (db.store->with([&](db::Connection& c) { return merge_meeting_search_index_step(c); }).value()) {
        ASSERT_LT(++merges, 10000);
    }
    expect_same_answers(data, 50);
    expect_index_intact();
    // A second opening leaves the complete index as it is.
    db.store.reset();
    db.store = open_store(db.dir.path()).value();
    EXPECT_TRUE(complete());
    expect_same_answers(data, 30);
}

// The indexes of the older layouts (grams of the texts, and before that trigram positions): the
// opening keeps every meeting and segment and makes the new index, whose fill indexes every meeting
// first and then drops the old tables. A step with its time spent takes away only a chunk of an
// old table's rows; the table goes once it is empty.
TEST_F(MeetingSearchIndex, an_index_of_the_older_layout_is_replaced_without_losing_data) {
    SearchData data(5);
    fill(data, 60);
    auto rows = stored_rows();
    db.store.reset();
    test::run_raw_sql(
        db.db_path(),
        test::forget_meeting_search_index_sql() +
            "CREATE VIRTUAL TABLE search_grams_title USING fts5(grams, content = '', detail = none, columnsize = 0, "
            "tokenize = 'ascii');"
            "CREATE VIRTUAL TABLE search_grams_segment USING fts5(grams, content = '', detail = none, columnsize = 0, "
            "tokenize = 'ascii');"
            "INSERT INTO search_grams_segment(rowid, grams) SELECT id, '61 6162 626364' FROM transcript_segments;"
            "CREATE TABLE search_meeting_keys (num INTEGER PRIMARY KEY, meeting_id TEXT NOT NULL UNIQUE);"
            "INSERT INTO search_meeting_keys(meeting_id) SELECT id FROM meetings;"
            "CREATE TABLE search_grams_fill (slot INTEGER PRIMARY KEY CHECK (slot = 1), done_through TEXT);"
            "CREATE VIRTUAL TABLE search_meeting_title USING fts5(text, content = '', tokenize = 'trigram "
            "case_sensitive 1');"
            "CREATE VIRTUAL TABLE search_segment_text USING fts5(text, content = '', tokenize = 'trigram "
            "case_sensitive 1');"
            "INSERT INTO search_segment_text(rowid, text) SELECT id, search_fold(text) FROM "
            "transcript_segments;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO search_segment_text(rowid, text) SELECT 1000000 + i, 'texto antigo ' || i FROM n;");
    db.store = open_store(db.dir.path()).value();
    EXPECT_EQ(stored_rows(), rows);
    EXPECT_FALSE(complete());
    expect_same_answers(data, 20);
    auto spent_step = [&] {
        auto more = db.store->with(
            [](db::Connection& c) { return fill_meeting_search_index_step(c, 25, std::chrono::milliseconds(0)); });
        EXPECT_TRUE(more.value_or(false));
    };
    auto old_tables = [&] {
        return db.count(
            "SELECT 1 FROM sqlite_master WHERE name IN ('search_grams_title', 'search_grams_segment', "
            "'search_meeting_keys', 'search_grams_fill', 'search_meeting_title', 'search_segment_text')");
    };
    while (db.count("SELECT 1 FROM search_words_fill") > 0) {
        spent_step();
        EXPECT_EQ(old_tables(), 6) << "the meetings are indexed first";
    }
    expect_same_answers(data, 20);
    auto old_rows = [&] {
        return db.count("SELECT 1 FROM search_segment_text_data UNION ALL SELECT 1 FROM search_segment_text_docsize");
    };
    while (db.count("SELECT 1 FROM sqlite_master WHERE name = 'search_meeting_title'") > 0) spent_step();
    auto before = old_rows();
    ASSERT_GT(before, 3000);
    spent_step();
    EXPECT_EQ(db.count("SELECT 1 FROM sqlite_master WHERE name = 'search_segment_text'"), 1);
    EXPECT_LT(old_rows(), before);
    EXPECT_GT(old_rows(), 0);
    EXPECT_FALSE(complete());
    while (test::meeting_search_fill_step(db, 25)) {
    }
    EXPECT_EQ(old_tables(), 0);
    EXPECT_TRUE(complete());
    EXPECT_EQ(stored_rows(), rows);
    expect_same_answers(data, 100);
}

// An index the opening cannot trust is filled again there, and what was written to the file before
// is found (by the scan meanwhile): index triggers that went missing (another program wrote
// without them), or the triggers of the previous layout (they call search_runs, and its texts
// holding a long word hold no marks of its trigrams; they still take writes until the opening
// replaces them).
TEST_F(MeetingSearchIndex, an_index_the_opening_cannot_trust_is_filled_again) {
    struct Case {
        std::vector<const char*> scripts;  // each on a connection of its own
        const char* query;
        const char* id;
    };
    const Case cases[] = {
        {{"DROP TRIGGER search_segment_added; INSERT INTO transcript_segments (meeting_id, source, at_ms, text) "
          "VALUES ('m3', 'me', 99, 'unindexed zqzq');"},
         "zqzq",
         "m3"},
        {{"PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'search_terms(', 'search_runs(') "
          "WHERE type = 'trigger'; PRAGMA writable_schema = OFF;",
          "INSERT INTO meetings (id, title, started_at_ms, notes) VALUES ('late', 'Reunião', 1800000000000, 'ver "
          "https://crm.exemplo.com.br/prazodeentregadocliente/42');"},
         "entregadocli",
         "late"},
    };
    SearchData data(9);
    fill(data, 30);
    for (const auto& c : cases) {
        db.store.reset();
        for (auto script : c.scripts) test::run_raw_sql(db.db_path(), script);
        db.store = open_store(db.dir.path()).value();
        EXPECT_FALSE(complete()) << c.query;
        EXPECT_EQ(search_meeting_texts(*db.store, c.query, 5).value().size(), 1u) << c.query;
        while (test::meeting_search_fill_step(db, 7)) {
        }
        auto hits = search_meeting_texts(*db.store, c.query, 5).value();
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].id, c.id);
        expect_same_answers(data, 50);
        expect_index_intact();
    }
}

// An index whose triggers differ from this version's (an index of another row layout, here its
// row ids all moved) is filled again at the opening, with row ids given afresh.
TEST_F(MeetingSearchIndex, an_index_of_another_row_layout_is_filled_again) {
    SearchData data(19);
    fill(data, 40);
    db.store.reset();
    test::run_raw_sql(db.db_path(),
                      "DROP TRIGGER search_meeting_removed; CREATE TRIGGER search_meeting_removed AFTER DELETE ON "
                      "meetings BEGIN DELETE FROM search_words_keys WHERE meeting_id = OLD.id; END; "
                      "UPDATE search_words_keys SET num = num * 4096 + 7;");
    db.store = open_store(db.dir.path()).value();
    EXPECT_FALSE(complete());
    EXPECT_EQ(db.count("SELECT 1 FROM search_words_keys"), 0);
    while (test::meeting_search_fill_step(db, 9)) {
    }
    ASSERT_TRUE(complete());
    EXPECT_EQ(db.count("SELECT 1 FROM search_words_keys"), db.count("SELECT 1 FROM meetings"));
    expect_same_answers(data, 60);
    expect_index_intact();
}

// A step of the fill ends once its time is spent, after at least a few meetings, and commits what
// it indexed with the mark (the oldest meeting it indexed: the fill goes newest first); a step with
// time to spare indexes as many meetings as it is given.
TEST_F(MeetingSearchIndex, a_fill_step_stops_when_its_time_is_spent) {
    SearchData data(11);
    fill(data, 40);
    test::forget_meeting_search_index(db);
    auto step = [&](int meetings, std::chrono::milliseconds budget) {
        auto more =
            db.store->with([&](db::Connection& c) { return fill_meeting_search_index_step(c, meetings, budget); });
        EXPECT_TRUE(more.value_or(false));
    };
    step(100, std::chrono::milliseconds(0));
    auto indexed = db.count("SELECT 1 FROM search_words_keys");
    EXPECT_GE(indexed, 1);
    EXPECT_LE(indexed, 8) << "a spent budget ends the step after its first few meetings";
    EXPECT_EQ(db.value("SELECT meeting_id FROM search_words_fill"), oldest_indexed());
    step(10, std::chrono::hours(1));
    EXPECT_EQ(db.count("SELECT 1 FROM search_words_keys"), indexed + 10);
    EXPECT_EQ(db.value("SELECT meeting_id FROM search_words_fill"), oldest_indexed());
    expect_same_answers(data, 20);
    while (test::meeting_search_fill_step(db, 7)) {
    }
    ASSERT_TRUE(complete());
    expect_same_answers(data, 50);
}

// The upkeep's merge works on one table a step, at most a short slice of it once its time is spent:
// tables whose every write left a segment of their own are merged over several steps, each leaving
// the other tables as they are, the tables of the vocabulary's words at last into one segment each,
// and the index answers as before all along.
TEST_F(MeetingSearchIndex, a_merge_step_merges_one_table_at_a_time) {
    const char* const tables[] = {"search_words_title",   "search_words_notes", "search_words_shared",
                                  "search_words_segment", "search_vocab_grams", "search_long_title",
                                  "search_long_notes",    "search_long_shared", "search_long_segment"};
    for (auto table : tables) {
        db.exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('automerge', 0)");
    }
    SearchData data(23);
    fill(data, 120);
    // What each table holds, as FTS5 keeps it.
    auto contents = [&] {
        std::vector<std::string> out;
        for (auto table : tables) {
            out.push_back(
                db.value(std::string("SELECT count(*) || ':' || sum(length(block)) FROM ") + table + "_data"));
        }
        return out;
    };
    std::set<std::size_t> merged;  // the tables some step changed
    auto merge_all = [&] {
        for (int steps = 0;;) {
            auto before = contents();
            auto more = db.store->with(
                [](db::Connection& c) { return merge_meeting_search_index_step(c, std::chrono::milliseconds(0)); });
            ASSERT_TRUE(more.has_value());
            if (!*more) break;
            auto after = contents();
            int changed = 0;
            for (std::size_t t = 0; t < after.size(); ++t) {
                if (after[t] == before[t]) continue;
                ++changed;
                merged.insert(t);
            }
            EXPECT_EQ(changed, 1) << "step " << steps;
            ASSERT_LT(++steps, 10000);
            if (steps % 25 == 0) expect_same_answers(data, 4);
        }
    };
    merge_all();
    // Every table with segments enough to merge (a long-word table of few words may have none).
    EXPECT_GE(merged.size(), 6u);
    // The tables of the vocabulary's words end in one segment each (a lookup there reads one), and
    // so again after new words, each of its own commit (too few segments for FTS5's own merges).
    auto segments = [&](const std::string& table) {
        return db.value("SELECT count(DISTINCT segid) FROM " + table + "_idx");
    };
    auto words_and_runs = {"search_vocab_grams", "search_long_segment"};
    for (auto table : words_and_runs) EXPECT_EQ(segments(table), "1") << table;
    for (const char* text : {"zumbidor", "xilofoniadoorquestradosul", "zumbidoras"}) {
        ASSERT_TRUE(insert_segment(*db.store, "m1", SpeakerSource::me, 900, text, std::nullopt).has_value());
    }
    EXPECT_EQ(segments("search_vocab_grams"), "4");
    EXPECT_EQ(segments("search_long_segment"), "2");
    merge_all();
    for (auto table : words_and_runs) EXPECT_EQ(segments(table), "1") << table;
    for (const char* query : {"zumbido", "ofoniadoorq", "xilofoniadoorquestradosul"}) {
        EXPECT_EQ(search_meeting_texts(*db.store, query, 5).value(), scan_search(*db.store, query, 5)) << query;
    }
    expect_same_answers(data, 40);
    expect_index_intact();
}

// The fill's and the upkeep's steps write only what the meetings give again: their commits do not
// wait for the disk (on a busy disk that wait was most of a step's hold of the store), while the
// app's own writes, before them and after them, still do.
TEST_F(MeetingSearchIndex, the_index_steps_commit_without_waiting_for_the_disk) {
    SearchData data(29);
    fill(data, 60);
    test::forget_meeting_search_index(db);
    db.store.reset();
    test::SyncCountingVfs vfs;
    db.store = open_store(db.dir.path()).value();
    auto syncs_of = [](const std::function<void()>& work) {
        test::SyncCountingVfs::reset();
        work();
        return test::SyncCountingVfs::syncs();
    };
    auto own_write = [&] {
        db.exec("UPDATE meetings SET title = title || ' x' WHERE rowid = (SELECT min(rowid) FROM meetings)");
    };
    auto steps = [&](auto step) {
        return [&, step] {
            while (db.store->with(step).value_or(false)) {
            }
        };
    };
    EXPECT_GT(syncs_of(own_write), 0);
    EXPECT_EQ(syncs_of([&] {
                  while (test::meeting_search_fill_step(db, 7)) {
                  }
              }),
              0);
    EXPECT_EQ(syncs_of(steps([](db::Connection& c) { return merge_meeting_search_index_step(c); })), 0);
    mutate(data, 60, 40);  // words no text holds any more, for the pruning
    EXPECT_EQ(syncs_of(steps([](db::Connection& c) { return prune_meeting_search_vocab_step(c, 4); })), 0);
    EXPECT_GT(syncs_of(own_write), 0);
    ASSERT_TRUE(complete());
    expect_same_answers(data, 30);
}

// A fill killed with SIGKILL in the middle leaves a file that opens, keeps the batches that
// committed and finishes from there.
TEST_F(MeetingSearchIndex, a_fill_killed_midway_resumes_at_the_next_opening) {
    SearchData data(13);
    fill(data, 300);
    auto rows = stored_rows();
    test::forget_meeting_search_index(db);
    // The child must not inherit a store (or its checkpoint thread): it opens its own.
    db.store.reset();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = open_store(db.dir.path());
        if (!store) ::_exit(2);
        for (;;) {
            auto more = (*store)->with([](db::Connection& c) { return fill_meeting_search_index_step(c, 1); });
            if (!more) ::_exit(3);
            if (!*more) ::_exit(0);
        }
    }
    // Killed once some batches have committed (the mark moved), long before the last.
    std::int64_t indexed = 0;
    auto covered =
        "SELECT count(*) FROM meetings m, search_words_fill f WHERE (m.started_at_ms, m.id) >= "
        "(f.started_at_ms, f.meeting_id)";
    for (int i = 0; i < 20000 && indexed == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto raw = db::Connection::open(db.db_path().string());
        ASSERT_TRUE(raw.has_value());
        auto v = raw->query_value<std::int64_t>(covered);
        if (v && *v) indexed = **v;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the fill finished before it was killed";
    ASSERT_GT(indexed, 0);

    db.store = open_store(db.dir.path()).value();
    EXPECT_FALSE(complete());
    EXPECT_GE(std::stoll(db.value(covered)), indexed) << "the committed batches stay";
    EXPECT_EQ(stored_rows(), rows);
    // FTS5's merge settings: the fill's own while it runs, the usual ones once it is complete.
    auto merging = [&](const std::string& table) {
        return db.value("SELECT group_concat(k || '=' || v, ' ') FROM (SELECT k, v FROM " + table +
                        "_config WHERE k IN ('automerge', 'crisismerge') ORDER BY k)");
    };
    EXPECT_EQ(merging("search_words_segment"), "automerge=0 crisismerge=64");
    expect_same_answers_while_filling(data, 20);
    while (test::meeting_search_fill_step(db, 40)) {
    }
    ASSERT_TRUE(complete());
    for (auto table : {"search_words_title", "search_words_notes", "search_words_shared", "search_words_segment",
                       "search_vocab_grams"}) {
        EXPECT_EQ(merging(table), "automerge=4 crisismerge=16") << table;
    }
    expect_same_answers(data, 100);
    mutate(data, 300, 60);
    expect_same_answers(data, 50);
    expect_index_intact();
}

// A start bucket of the meetings' row ids has room for 1024 meetings; the meetings given a row id
// once it is full are read before every other one. Answers stay the scan's: through the triggers
// and through the background fill, with start times moved into and out of the full bucket,
// meetings deleted from it and pages that end inside it, before it and after it.
TEST_F(MeetingSearchIndex, meetings_of_a_full_start_bucket_are_found_in_their_place) {
    SearchData data(17);
    constexpr std::int64_t kBucket = std::int64_t{1} << kSearchMeetingBucketShift;
    const std::int64_t base = (1'700'000'000'000 / kBucket) * kBucket;
    auto add = [&](int n, std::int64_t at) {
        auto id = "m" + std::to_string(n);
        auto r = db.store->with([&](db::Connection& c) {
            return c.run(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                data.text(0, 3), at, data.text(0, 8), data.text(0, 3));
        });
        ASSERT_TRUE(r.has_value());
        if (data.pick(4) == 0) {
            ASSERT_TRUE(insert_segment(*db.store, id, SpeakerSource::me, 0, data.text(1, 8), std::nullopt).has_value());
        }
    };
    constexpr int kFull = 1100;
    // Distinct start times (the scan leaves the order of equal ones open), in an order unlike the
    // ids', all in one bucket; others in the buckets around it.
    for (int i = 0; i < kFull; ++i) add(i, base + 1 + (i * 7919) % kFull);
    for (int i = 0; i < 60; ++i) add(kFull + i, base + (i - 30) * kBucket / 3 + 17 * i);
    auto meetings = kFull + 60;
    EXPECT_GE(db.count("SELECT 1 FROM search_words_keys WHERE num < 0"), kFull - 1024);
    expect_same_answers(data, 60);
    for (bool filling : {true, false}) {
        if (filling) {
            test::forget_meeting_search_index(db);
            while (test::meeting_search_fill_step(db, 97)) {
            }
            ASSERT_TRUE(complete());
            EXPECT_GE(db.count("SELECT 1 FROM search_words_keys WHERE num < 0"), 1);
            expect_same_answers(data, 60);
        }
        db.exec("UPDATE meetings SET started_at_ms = started_at_ms + " + std::to_string(kBucket) +
                " WHERE rowid % 13 = 0");
        db.exec("UPDATE meetings SET started_at_ms = " + std::to_string(base) + " + 1500 + rowid WHERE rowid % 29 = 0");
        db.exec("DELETE FROM meetings WHERE rowid % 31 = 0");
        mutate(data, meetings, 100);
        expect_same_answers(data, 60);
        for (const auto& query : {"a", "e", "de", "o"}) {
            for (std::uint32_t limit : {1u, 12u, 200u, 1500u}) {
                auto found = search_meeting_texts(*db.store, query, limit);
                ASSERT_TRUE(found.has_value());
                ASSERT_EQ(*found, scan_search(*db.store, query, limit)) << query << " limit " << limit;
            }
        }
    }
    expect_index_intact();
}

TEST_F(MeetingSearchIndex, decomposed_and_composed_accents_find_each_other) {
    Meeting m;
    m.id = "nfd";
    m.startedAtMs = 1;
    m.title = decompose("Reunião de ação");
    ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    ASSERT_TRUE(insert_segment(*db.store, "nfd", SpeakerSource::me, 1, decompose("a informação"), std::nullopt));
    for (const std::string& q : std::vector<std::string>{"ação", "acao", "AÇÃO", decompose("ação"), "reuniao acao"}) {
        auto hits = search_meeting_texts(*db.store, q, 5).value();
        ASSERT_EQ(hits.size(), 1u) << q;
        EXPECT_EQ(hits[0].field, MeetingHitField::title) << q;
        EXPECT_EQ(hits, scan_search(*db.store, q, 5)) << q;
    }
    auto hits = search_meeting_texts(*db.store, decompose("informação"), 5).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].field, MeetingHitField::transcript);
}

TEST_F(MeetingSearchIndex, equal_start_times_come_newest_id_first) {
    for (auto id : {"a", "c", "b"}) {
        Meeting m;
        m.id = id;
        m.startedAtMs = 1000;
        m.title = "mesmo título";
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    auto hits = search_meeting_texts(*db.store, "titulo", 2).value();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "c");
    EXPECT_EQ(hits[1].id, "b");
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Words that no meeting holds, made of pieces of the words every meeting holds: the search's work
// stays far below one row per meeting, whether the index refuses the word by one of its trigrams
// ("reuniente": no text has "nie") or every text has all of them ("clientrega": "cliente" and
// "entrega" side by side).
TEST_F(MeetingSearchIndex, absent_words_of_common_pieces_cost_a_bounded_amount_of_work) {
    constexpr int kMeetings = 6000;
    fill_alike(kMeetings);
    for (auto word : {"reuniente", "clientrega", "entregacliente", "reunião clientrega"}) {
        auto [hits, steps] = counted_search(word, 12);
        EXPECT_TRUE(hits.empty()) << word;
        EXPECT_LT(steps, kMeetings * 8) << word;
    }
    // Words that are there are found, newest first.
    auto [hits, steps] = counted_search("CLIENTE entrega", 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].id, "m6000");
    EXPECT_EQ(hits[2].id, "m5998");
    EXPECT_EQ(hits[2].field, MeetingHitField::transcript);

    // While a database from before the index is being indexed, the part the index does not hold
    // yet is scanned: every answer is the final one, and the scan takes the lock many times, each
    // for a small part of the work.
    test::forget_meeting_search_index(db);
    for (int step = 0; step < 3; ++step) {
        ASSERT_FALSE(complete());
        for (auto word : {"reuniente", "clientrega", "pediu entrega"}) {
            auto [found, holds] = held_search(word, 2);
            EXPECT_EQ(found, scan_search(*db.store, word, 2)) << word;
            if (step > 0) continue;
            EXPECT_GE(holds.count, 4) << word;
            EXPECT_LE(holds.most * 3, holds.total) << word;
        }
        test::meeting_search_fill_step(db, 1000);
    }
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Pasted links and long runs glued of the common words put the pieces of most words into many of
// the vocabulary's words (a run is kept as overlapping windows): a word of such pieces that no text
// holds, or that a few titles hold, still costs a bounded amount of work, not a scan of every row.
TEST_F(MeetingSearchIndex, words_of_pieces_in_links_and_long_runs_cost_a_bounded_amount_of_work) {
    constexpr int kMeetings = 6000;
    fill_alike(kMeetings);
    db.exec(
        "UPDATE meetings SET notes = notes || ' https://crm.exemplo.com.br/clientes/' || rowid || "
        "'/prazo-de-entrega-do-cliente-' || (rowid * 7) WHERE rowid % 30 = 0");
    db.exec(
        "UPDATE transcript_segments SET text = text || ' ' || substr(replace(printf('%.9c', 'x'), 'x', "
        "'clienteentregareuniao' || id), 1, 30 + (id * 37) % 221) WHERE id % 20 = 0");
    db.exec("UPDATE meetings SET title = title || ' entregacliente' WHERE rowid IN (7, 3001)");
    const std::pair<const char*, std::size_t> queries[] = {
        {"clientrega", 0}, {"reuniente", 0}, {"entregacliente", 2}, {"prazo-de-entregas", 0}};
    for (const auto& [word, found] : queries) {
        auto [hits, steps] = counted_search(word, 12);
        EXPECT_EQ(hits, scan_search(*db.store, word, 12)) << word;
        EXPECT_GE(hits.size(), found) << word;
        EXPECT_LT(steps, kMeetings * 8) << word;
    }
}

// A piece in more long words of a field than are read one by one (a run glued the same way in
// many segments) is read neither by scanning the field nor one long word at a time, but through
// the texts that can hold it (expect_read_through_the_texts_that_can_hold_it). Here most texts
// holding a long word hold the piece (in the runs of the oldest half of the meetings; few of the
// newer texts hold a run): read through the texts holding a long word, under 200 pages. The scan
// of the newer half fetched 385 and 484 for the first and the third query.
TEST_F(MeetingSearchIndex, a_piece_of_many_long_words_is_read_through_the_texts_holding_long_words) {
    expect_read_through_the_texts_that_can_hold_it(
        "iif(id <= 3000 AND id % 5 = 0, 'clienteentrega' || id || 'reuniaoprazo' || id || 'clienteentrega', "
        "iif(id % 50 = 0, 'sprintcusto' || id || 'reuniaoprazo' || id || 'sprintcusto', NULL))",
        {{"clienteentrega", 12}, {"prazo3000sprint", 0}, {"clienteentrega pediu", 12}, {"reuniaoprazo2995", 1}}, 300);
}

// Few of the texts holding a long word hold the piece (most runs are of other words): read through
// the marks of its trigrams, which only the texts holding it have all of, under 250 pages. The
// read through every text holding a long word checked 20 texts for each hit and fetched 1,435 and
// 1,464 pages for the first two.
TEST_F(MeetingSearchIndex, a_piece_of_many_long_words_in_few_texts_is_read_through_the_marks_of_its_trigrams) {
    expect_read_through_the_texts_that_can_hold_it(
        "iif(id % 5 <> 1, NULL, iif(id % 100 = 1, 'clienteentrega' || id || 'reuniaoprazo', 'sprintcusto' || id || "
        "'reuniaoprazo' || id || 'sprintcusto'))",
        {{"clienteentrega", 12}, {"clienteentrega pediu", 12}, {"clienteentrega9999", 0}, {"entrega5901reuniao", 1}},
        400);
}

// A text whose long words have more distinct trigrams than a text holds marks of (a pasted blob)
// holds the mark standing for any trigram instead: a piece read through the marks of its trigrams
// is still found in it, and the blob adds its windows to the vocabulary, not one word per trigram.
TEST_F(MeetingSearchIndex, a_blob_holds_the_mark_for_any_trigram_and_is_found_through_it) {
    std::mt19937 rng(5);
    auto noise = [&](std::size_t chars) {
        static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        while (out.size() < chars) out += kDigits[rng() % 64];
        return out;
    };
    auto blob = noise(6000) + "prazo-de-entrega" + noise(6000);
    auto terms = search_terms(blob);
    EXPECT_TRUE(std::ranges::binary_search(terms, std::string(kSearchAnyGramMark)));
    EXPECT_EQ(std::ranges::count_if(terms, [](const std::string& t) { return t.starts_with(kSearchLongMark); }), 2);

    fill_alike(600);
    // The links' piece is in more long words of the notes than are read one by one, but in a
    // quarter of the notes holding a long word only: it is read through the marks of its trigrams.
    db.exec(
        "UPDATE meetings SET notes = notes || ' https://crm.exemplo.com.br/' || rowid || iif(rowid % 8 = 0, "
        "'/prazo-de-entrega', '/contrato-anual') WHERE rowid % 2 = 0");
    ASSERT_TRUE(db.store
                    ->with([&](db::Connection& c) {
                        return c.run(
                            "UPDATE meetings SET notes = notes || ' data:image/png;base64,' || ?1 WHERE id "
                            "IN ('m1', 'm2')",
                            blob);
                    })
                    .has_value());
    const std::string only_in_blob = blob.substr(3000, 14);
    for (std::string query : {std::string("prazo-de-entrega"), only_in_blob, "entrega" + blob.substr(6016, 9)}) {
        auto hits = search_meeting_texts(*db.store, query, 1000);
        ASSERT_TRUE(hits.has_value()) << query;
        EXPECT_EQ(*hits, scan_search(*db.store, query, 1000)) << query;
        EXPECT_TRUE(std::ranges::any_of(*hits, [](const MeetingHit& h) { return h.id == "m1"; })) << query;
    }
}

// A search that scans a database whose index is not filled yet takes the lock many times; a call
// that comes meanwhile goes between two of its holds instead of waiting for the whole search.
TEST_F(MeetingSearchIndex, other_calls_go_between_the_holds_of_a_long_search) {
    fill_alike(6000);
    test::forget_meeting_search_index(db);
    std::atomic<bool> scanning = false;
    auto started = [](void* flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return 0;
    };
    (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
        sqlite3_progress_handler(c.handle(), 1000, started, &scanning);
        return {};
    });
    std::atomic<bool> other_done = false;
    bool done_before_search = false;
    std::thread search([&] {
        auto hits = search_meeting_texts(*db.store, "clientrega", 12);
        EXPECT_TRUE(hits.has_value() && hits->empty());
        done_before_search = other_done.load();
    });
    while (!scanning.load()) std::this_thread::yield();
    auto other = db.store->with([](db::Connection& c) { return c.query_value<std::int64_t>("SELECT 1"); });
    other_done = true;
    search.join();
    EXPECT_TRUE(other.has_value());
    EXPECT_TRUE(done_before_search) << "the other call waited for the whole search";
    (void)db.store->with([&](db::Connection& c) -> StorageResult<void> {
        sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
        return {};
    });
}

}  // namespace
}  // namespace zub
