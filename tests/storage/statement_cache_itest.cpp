// The connection's cache of prepared statements: reuse, nothing carried from one use to the next,
// a text used twice at once, schema changes, the size bound and a connection closed under a lent
// statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "storage/sqlite.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

struct CacheFixture : ::testing::Test {
    StoreFixture f;
    void SetUp() override {
        f.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    }

    template <class F>
    void with(F&& fn) {
        ASSERT_TRUE(f.store->with([&](db::Connection& db) -> StorageResult<void> {
            fn(db);
            return {};
        }));
    }
};

TEST_F(CacheFixture, a_cached_statement_is_reused_and_comes_back_reset_without_bindings) {
    with([](db::Connection& db) {
        constexpr std::string_view kSql = "SELECT a FROM t WHERE b = ?1 OR ?1 IS NULL ORDER BY a";
        sqlite3_stmt* first = nullptr;
        {
            auto st = db.cached(kSql).value();
            first = st.handle();
            st.bind(1, "y");
            ASSERT_TRUE(st.step().value());
            EXPECT_EQ(st.int64(0), 2);
            // Left in the middle of its rows, with a value bound.
        }
        EXPECT_EQ(sqlite3_stmt_busy(first), 0) << "a statement back in the cache holds no read open";
        auto again = db.cached(kSql).value();
        EXPECT_EQ(again.handle(), first);
        // No binding left over: ?1 is NULL, so every row comes, from the first.
        std::string seen;
        while (again.step().value()) seen += std::to_string(again.int64(0));
        EXPECT_EQ(seen, "123");
        EXPECT_EQ(db.cached_count(), 1u);
    });
}

TEST_F(CacheFixture, the_query_helpers_take_cached_texts) {
    with([](db::Connection& db) {
        EXPECT_EQ(db.run(db::cached("INSERT INTO t VALUES (?1, ?2)"), 4, "w").value(), 1);
        EXPECT_EQ(db.run(db::cached("INSERT INTO t VALUES (?1, ?2)"), 5, "v").value(), 1);
        EXPECT_EQ(db.query_value<std::string>(db::cached("SELECT b FROM t WHERE a = ?1"), 5).value(), "v");
        EXPECT_EQ(db.query_value<std::string>(db::cached("SELECT b FROM t WHERE a = ?1"), 9).value(), std::nullopt);
        EXPECT_EQ(db.query_column<std::int64_t>(db::cached("SELECT a FROM t ORDER BY a")).value().size(), 5u);
        EXPECT_EQ(db.cached_count(), 3u);
    });
}

TEST_F(CacheFixture, a_text_already_in_use_gets_a_statement_of_its_own) {
    with([](db::Connection& db) {
        constexpr std::string_view kSql = "SELECT a FROM t ORDER BY a";
        auto outer = db.cached(kSql).value();
        std::string pairs;
        while (outer.step().value()) {
            auto inner = db.cached(kSql).value();
            EXPECT_NE(inner.handle(), outer.handle());
            ASSERT_TRUE(inner.step().value());
            pairs += std::to_string(outer.int64(0)) + std::to_string(inner.int64(0)) + " ";
        }
        EXPECT_EQ(pairs, "11 21 31 ");
        EXPECT_EQ(db.cached_count(), 1u);
    });
}

TEST_F(CacheFixture, a_failed_binding_does_not_follow_the_statement_back_into_the_cache) {
    with([](db::Connection& db) {
        constexpr std::string_view kSql = "SELECT count(*) FROM t WHERE a > ?1";
        {
            auto st = db.cached(kSql).value();
            st.bind(7, 1);  // no such parameter
            EXPECT_EQ(st.step().error(), StorageError::query);
        }
        EXPECT_EQ(db.query_value<std::int64_t>(db::cached(kSql), 1).value(), 2);
    });
}

TEST_F(CacheFixture, a_cached_statement_follows_schema_changes) {
    with([](db::Connection& db) {
        constexpr std::string_view kSql = "SELECT * FROM t WHERE a = ?1";
        EXPECT_EQ(db.cached(kSql).value().column_count(), 2);
        ASSERT_TRUE(db.exec_batch("ALTER TABLE t ADD COLUMN c TEXT NOT NULL DEFAULT 'novo'; CREATE INDEX t_a ON t(a)"));
        {
            auto st = db.cached(kSql).value();
            st.bind(1, 2);
            ASSERT_TRUE(st.step().value());
            EXPECT_EQ(st.column_count(), 3);
            EXPECT_EQ(st.text(2), "novo");
        }
        // The table gone: the statement fails like a fresh one would, and works again once the
        // table is back.
        ASSERT_TRUE(db.exec_batch("DROP TABLE t"));
        EXPECT_EQ(db.query_value<std::int64_t>(db::cached("SELECT a FROM t WHERE a = ?1"), 1).error(),
                  StorageError::query);
        ASSERT_TRUE(db.exec_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
        EXPECT_EQ(db.query_value<std::int64_t>(db::cached("SELECT a FROM t WHERE a = ?1"), 1).value(), 1);
    });
}

TEST_F(CacheFixture, the_cache_keeps_at_most_its_size_and_drops_the_least_recently_used) {
    with([](db::Connection& db) {
        auto text = [](std::size_t i) { return "SELECT " + std::to_string(i) + " + count(*) FROM t"; };
        sqlite3_stmt* kept = db.cached(text(0)).value().handle();
        for (std::size_t i = 1; i <= db::kStatementCacheSize + 10; ++i) {
            EXPECT_EQ(db.query_value<std::int64_t>(db::cached(text(i))).value(), static_cast<std::int64_t>(i) + 3);
            // Text 0 is used all along, so it is never the one dropped.
            EXPECT_EQ(db.cached(text(0)).value().handle(), kept);
        }
        EXPECT_EQ(db.cached_count(), db::kStatementCacheSize);
    });
}

TEST(StatementCache, a_statement_lent_out_when_the_connection_closes_is_finalized_when_it_goes) {
    test::TempDir dir;
    std::optional<db::Connection> db{db::Connection::open((dir.path() / "c.db").string()).value()};
    ASSERT_TRUE(db->exec_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
    auto idle = db->cached("SELECT count(*) FROM t").value();
    idle = db->prepare("SELECT 1").value();  // the cached one goes back
    auto lent = db->cached("SELECT a FROM t").value();
    ASSERT_TRUE(lent.step().value());
    // Moving the connection takes its cache along; closing it leaves the lent statement usable
    // for release only. Under ASan this checks that nothing is freed twice or read after free.
    db::Connection moved = std::move(*db);
    db.reset();
    EXPECT_EQ(moved.cached_count(), 2u);
    { db::Connection gone = std::move(moved); }
    SUCCEED();
}

}  // namespace
}  // namespace zub
