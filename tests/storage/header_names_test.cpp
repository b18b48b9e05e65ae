// Both storage headers that name bound values can be used from one file: each concept has its
// own name.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "storage/backup_document.hpp"
#include "storage/meetings.hpp"

namespace zub {
namespace {

TEST(StorageHeaderNames, page_values_and_backup_values_are_distinct_types_in_one_file) {
    PageQueryValue page = std::string("texto");
    SqlValue backup = std::string("texto");
    EXPECT_EQ(std::get<std::string>(page), std::get<std::string>(backup));
    static_assert(!std::is_same_v<PageQueryValue, SqlValue>);
}

}  // namespace
}  // namespace zub
