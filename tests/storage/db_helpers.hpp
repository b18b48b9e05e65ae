#pragma once
// Reads of single values for storage tests, on top of the shared store fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/store_fixture.hpp"

namespace zub::test {

/// The first column of the first row as an integer (-1 and a test failure when there is none).
inline std::int64_t number(StoreFixture& db, std::string_view sql) {
    auto r = db.store->with([&](db::Connection& c) { return c.query_value<std::int64_t>(sql); });
    EXPECT_TRUE(r.has_value() && r->has_value()) << sql;
    return r && *r ? **r : -1;
}

/// The first column of the first row as text: "<null>" for NULL, "<none>" for no row.
inline std::string text(StoreFixture& db, std::string_view sql) {
    auto r = db.store->with([&](db::Connection& c) { return c.query_value<std::optional<std::string>>(sql); });
    EXPECT_TRUE(r.has_value()) << sql;
    if (!r || !*r) return "<none>";
    return **r ? ***r : "<null>";
}

}  // namespace zub::test
