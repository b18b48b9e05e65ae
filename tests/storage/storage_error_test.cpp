/*
 * Pins down StorageError as a small value: built from a kind, compared with one, carried by
 * std::expected and std::variant, and turned into a code or a log text.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <variant>

#include "storage/storage_error.hpp"

namespace zub {
namespace {

StorageResult<int> failing(StorageError e) {
    return std::unexpected(e);
}
// Unlike failing, this hands std::unexpected the bare kind, so the conversion to StorageError
// happens on return.
StorageResult<int> failing_with_a_kind() {
    return std::unexpected(StorageError::not_found);
}

TEST(StorageErrorValue, a_kind_converts_compares_and_survives_expected_and_variant) {
    StorageError e = StorageError::invalid;
    EXPECT_EQ(e, StorageError::invalid);
    EXPECT_NE(e, StorageError::query);
    EXPECT_EQ(e.kind(), StorageError::invalid);
    EXPECT_EQ(static_cast<int>(e), 3);
    EXPECT_EQ(sizeof(StorageError), 1u);

    auto kind_only = failing_with_a_kind();
    ASSERT_FALSE(kind_only);
    EXPECT_EQ(kind_only.error(), StorageError::not_found);
    EXPECT_EQ(kind_only.error().code(), "not_found");
    EXPECT_EQ(failing(StorageError::open).error().log_text(), "falha ao abrir o banco local");

    // The bare kind must select the StorageError alternative, not the string.
    std::variant<std::string, StorageError> either = StorageError::query;
    ASSERT_TRUE(std::holds_alternative<StorageError>(either));
    EXPECT_EQ(std::get<StorageError>(either).code(), "storage_query");
}

// Without a printer of its own, googletest would show the value as raw bytes in failure messages.
TEST(StorageErrorValue, test_output_shows_the_code) {
    EXPECT_EQ(testing::PrintToString(StorageError(StorageError::not_found)), "not_found");
}

}  // namespace
}  // namespace zub
