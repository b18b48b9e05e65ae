/*
 * Exercises the SQLite wrapper on real databases, each test building its own StoreFixture. Work on
 * the connection goes through store->with, whose callback returns a StorageResult. ZUB_TRY unwraps
 * a result or returns its error from that callback, so a failed step also ends the scope of an
 * open transaction. The f.count and f.value checks run once with has returned and so see what was
 * really kept.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/sqlite.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

TEST(Sqlite, binds_and_reads_every_kind_of_value) {
    StoreFixture f;
    f.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)");
    std::vector<std::uint8_t> blob = {0, 1, 2, 255};
    auto r = f.store->with([&](db::Connection& db) -> StorageResult<void> {
        // The length is given because the text holds a zero byte, where a plain C string would
        // end: "ação" takes 6 bytes in UTF-8, and the zero and the x make 8. The empty optional in
        // the last place goes in as NULL.
        ZUB_TRY(db.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::string("ação\0x", 8), 42, 1.5, db::Blob{blob},
                       std::optional<std::string>{}));
        // The extra parentheses keep the commas between the template arguments from splitting the
        // macro's argument.
        auto row = ZUB_TRY((db.query_row<std::string, std::int64_t, double, db::Bytes, std::optional<std::string>>(
            "SELECT a, b, c, d, e FROM t")));
        EXPECT_TRUE(row.has_value());
        auto [a, b, c, d, e] = *row;
        EXPECT_EQ(a, std::string("ação\0x", 8));
        EXPECT_EQ(b, 42);
        EXPECT_EQ(c, 1.5);
        EXPECT_EQ(d, blob);
        EXPECT_FALSE(e.has_value());
        return {};
    });
    ASSERT_TRUE(r);
}

TEST(Sqlite, strict_reads_refuse_null_and_wrong_types) {
    StoreFixture f;
    f.exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES (NULL, 'x'), ('7', 3)");
    f.store->with([&](db::Connection& db) -> StorageResult<void> {
        // Column types in SQLite are only affinities: 'x' stays text in the INTEGER column and '7'
        // stays text in the TEXT one. A strict read converts neither, so both integer reads fail,
        // as does NULL read as a plain string.
        EXPECT_EQ(db.query_value<std::string>("SELECT a FROM t WHERE b = 'x'").error(), StorageError::query);
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT b FROM t WHERE b = 'x'").error(), StorageError::query);
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT a FROM t WHERE b = 3").error(), StorageError::query);
        // Two layers of optional: the outer one says a row was found, the inner one whether its
        // value is NULL. A query that finds no row, as with b = 99 below, leaves the outer one
        // empty and is no error.
        EXPECT_EQ(*db.query_value<std::optional<std::string>>("SELECT a FROM t WHERE b = 'x'"),
                  std::optional<std::optional<std::string>>(std::optional<std::string>{}));
        EXPECT_EQ(*db.query_value<std::int64_t>("SELECT b FROM t WHERE b = 99"), std::nullopt);
        return {};
    });
}

TEST(Sqlite, a_text_holds_exactly_one_statement) {
    StoreFixture f;
    f.exec("CREATE TABLE t (a INTEGER)");
    f.store->with([&](db::Connection& db) -> StorageResult<void> {
        EXPECT_FALSE(db.prepare("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
        EXPECT_TRUE(db.prepare("INSERT INTO t VALUES (1);  "));
        EXPECT_FALSE(db.prepare("SELEC nonsense"));
        EXPECT_FALSE(db.prepare(""));
        return {};
    });
    // Preparing only compiles a text; nothing was stepped, so even the accepted INSERT added no
    // row.
    EXPECT_EQ(f.count("SELECT * FROM t"), 0);
}

TEST(Sqlite, a_failure_in_the_middle_of_a_transaction_rolls_everything_back) {
    StoreFixture f;
    f.exec("CREATE TABLE t (a INTEGER PRIMARY KEY)");
    auto r = f.store->with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY(db.run("INSERT INTO t VALUES (1)"));
        ZUB_TRY(db.run("INSERT INTO t VALUES (2)"));
        // ZUB_TRY returns here, before the commit, and leaving the callback destroys tx, which
        // takes rows 1 and 2 back.
        ZUB_TRY(db.run("INSERT INTO t VALUES (1)"));  // duplicate key
        return tx.commit();
    });
    EXPECT_EQ(r.error(), StorageError::query);
    EXPECT_EQ(f.count("SELECT * FROM t"), 0);
    // The connection is usable again afterwards (no transaction left open).
    EXPECT_TRUE(f.store->with([](db::Connection& db) { return db.run("INSERT INTO t VALUES (3)"); }));
    EXPECT_EQ(f.count("SELECT * FROM t"), 1);
}

TEST(Sqlite, a_nested_transaction_rolls_back_only_its_own_work) {
    StoreFixture f;
    f.exec("CREATE TABLE t (a INTEGER)");
    auto r = f.store->with([&](db::Connection& db) -> StorageResult<void> {
        auto outer = ZUB_TRY(db.begin());
        ZUB_TRY(db.run("INSERT INTO t VALUES (1)"));
        {
            // A begin inside an open transaction nests. This scope ends without a commit and loses
            // row 2 alone, while row 1 still waits for the outer commit.
            auto inner = ZUB_TRY(db.begin());
            ZUB_TRY(db.run("INSERT INTO t VALUES (2)"));
        }  // dropped without commit
        {
            auto inner = ZUB_TRY(db.begin());
            ZUB_TRY(db.run("INSERT INTO t VALUES (3)"));
            ZUB_TRY_VOID(inner.commit());
        }
        return outer.commit();
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(f.value("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), "1,3");
}

TEST(Sqlite, a_poisoned_store_answers_storage_query_without_touching_the_connection) {
    StoreFixture f;
    try {
        // An exception that leaves the callback reaches the caller and poisons the store: the next
        // call gets an error and its callback does not run.
        f.store->with([](db::Connection&) -> StorageResult<void> { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    bool called = false;
    auto r = f.store->with([&](db::Connection&) -> StorageResult<void> {
        called = true;
        return {};
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(r.error(), StorageError::query);
    EXPECT_EQ(storage_error_code(r.error()), "storage_query");
}

TEST(Sqlite, callers_on_many_threads_are_serialised_by_the_store_lock) {
    StoreFixture f;
    f.exec("CREATE TABLE t (n INTEGER)");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 20; ++i) {
                auto r = f.store->with([&](db::Connection& db) -> StorageResult<void> {
                    // The transaction begins and commits within one call of with, so the store's
                    // lock covers it whole and no other thread's statements can land inside it.
                    auto tx = ZUB_TRY(db.begin());
                    ZUB_TRY(db.run("INSERT INTO t VALUES (?1)", t * 100 + i));
                    ZUB_TRY(db.run("INSERT INTO t VALUES (?1)", -(t * 100 + i)));
                    return tx.commit();
                });
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads x 20 rounds x 2 rows make 320, and every n is cancelled by its -n, so a pair
    // stored by half would show in both numbers.
    EXPECT_EQ(f.value("SELECT count(*) || ':' || sum(n) FROM t"), "320:0");
}

}  // namespace
}  // namespace zub
