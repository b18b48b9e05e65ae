// The indexed meeting search against the plain scan it replaces: random meetings and queries must
// give the same hits, in the same order, with the same excerpts. The scan is kept here as the
// reference.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "db_helpers.hpp"
#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"

namespace zub {

// A failed comparison shows the hits, not their bytes.
void PrintTo(const MeetingHit& hit, std::ostream* os) {
    *os << "{" << hit.id << " " << meeting_hit_field_text(hit.field) << " " << hit.startedAtMs << "}";
}

namespace {

// The search as a scan of every row with sem_acento and LIKE, one statement per field.
std::vector<MeetingHit> scan_search(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    if (words.empty()) return {};
    std::vector<std::string> patterns;
    for (const auto& w : words) patterns.push_back(search_pattern(w));
    std::vector<MeetingHit> hits;
    auto read = [&](const std::string& sql, MeetingHitField field) {
        auto r = store.with([&](db::Connection& db) -> StorageResult<void> {
            auto st = ZUB_TRY(db.prepare(sql));
            int i = 0;
            for (const auto& p : patterns) st.bind(++i, p);
            st.bind(++i, static_cast<std::int64_t>(limit));
            while (ZUB_TRY(st.step())) {
                auto [id, title, started, project, text] = ZUB_TRY(
                    (st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
                auto snippet = field == MeetingHitField::title ? std::string() : meeting_excerpt(text, words.front());
                hits.push_back(MeetingHit{id, title, started, project, field, snippet});
            }
            return {};
        });
        ASSERT_TRUE(r.has_value()) << sql;
    };
    const std::pair<MeetingHitField, std::string> fields[] = {{MeetingHitField::title, "title"},
                                                              {MeetingHitField::notes, "notes"},
                                                              {MeetingHitField::shared, "shared_notes"}};
    for (const auto& [field, column] : fields) {
        read("SELECT id, title, started_at_ms, project_id, " + column + " FROM meetings WHERE " +
                 condicoes_like_sem_acento(column, words.size()) + " ORDER BY started_at_ms DESC LIMIT ?",
             field);
    }
    // The newest matching segment stands for its meeting (the scan itself leaves the choice open).
    read(
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM meetings m "
        "JOIN transcript_segments s ON s.id = (SELECT max(s2.id) FROM transcript_segments s2 "
        "WHERE s2.meeting_id = m.id AND " +
            condicoes_like_sem_acento("s2.text", words.size()) + ") ORDER BY m.started_at_ms DESC LIMIT ?",
        MeetingHitField::transcript);
    return merge_meeting_hits(std::move(hits), limit);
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
    // times, re-keyed meetings, edited, moved and deleted segments, deleted meetings.
    void mutate(SearchData& data, int meetings) {
        for (int i = 0; i < meetings / 3; ++i) {
            auto id = "m" + std::to_string(data.pick(static_cast<std::size_t>(meetings)));
            std::string sql;
            switch (data.pick(7)) {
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

    test::StoreFixture db;
};

TEST_F(MeetingSearchIndex, random_queries_find_what_the_scan_finds) {
    for (unsigned seed : {1u, 2u, 3u}) {
        db.exec("DELETE FROM transcript_segments; DELETE FROM meetings;");
        SearchData data(seed);
        fill(data, 120);
        expect_same_answers(data, 100);
        mutate(data, 120);
        expect_same_answers(data, 100);
    }
}

// Words of one or two characters go past the index to the scan, which stops once the newest
// meetings fill the page; the answers must not change, also when nothing or very little matches.
TEST_F(MeetingSearchIndex, queries_of_short_words_only_find_what_the_scan_finds) {
    SearchData data(11);
    fill(data, 150);
    const std::string kShort[] = {"x", "de", "é",  "E", "a", "ç", "zq",  "e\u0301",
                                  "%", "_",  "\\", "ñ", "Ó", "(", "de,", "ÿ"};
    for (int q = 0; q < 150; ++q) {
        std::string query;
        for (auto n = 1 + data.pick(3); n > 0; --n)
            query += (query.empty() ? "" : " ") + kShort[data.pick(std::size(kShort))];
        auto limit = static_cast<std::uint32_t>(1 + data.pick(20));
        auto found = search_meeting_texts(*db.store, query, limit);
        ASSERT_TRUE(found.has_value()) << query;
        ASSERT_EQ(*found, scan_search(*db.store, query, limit)) << "query: " << query << " limit " << limit;
    }
}

// The short-word scan reads the newest thousand meetings one by one and falls back to one pass
// over every segment when they do not fill the page: hits only in older meetings, hits on both
// sides of that line, and a page filled by the newest.
TEST_F(MeetingSearchIndex, the_short_word_scan_finds_hits_beyond_the_newest_meetings) {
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

TEST_F(MeetingSearchIndex, a_database_from_before_the_index_is_indexed_once_at_opening) {
    SearchData data(7);
    fill(data, 80);
    db.store.reset();
    test::run_raw_sql(db.db_path(),
                      "DROP TRIGGER search_meeting_added; DROP TRIGGER search_meeting_changed; "
                      "DROP TRIGGER search_meeting_removed; DROP TRIGGER search_segment_added; "
                      "DROP TRIGGER search_segment_changed; DROP TRIGGER search_segment_removed; "
                      "DROP TABLE search_meeting_title; DROP TABLE search_meeting_notes; "
                      "DROP TABLE search_meeting_shared; DROP TABLE search_segment_text; "
                      "DROP TABLE search_meeting_keys;");
    db.store = open_store(db.dir.path()).value();
    db.exec("PRAGMA synchronous = OFF");
    EXPECT_EQ(db.count("SELECT 1 FROM search_meeting_keys"), db.count("SELECT 1 FROM meetings"));
    expect_same_answers(data, 100);
    // A second opening leaves the index as it is.
    db.store.reset();
    db.store = open_store(db.dir.path()).value();
    expect_same_answers(data, 50);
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
