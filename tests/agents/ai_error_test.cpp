/*
 * Checks how refused, unauthorized and storage errors turn into codes, and the first two also into
 * log text.
 */
#include <gtest/gtest.h>

#include "agents/ai_error.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {

TEST(AiErrorCode, maps_every_kind_and_logs_nothing) {
    // Opened before the first conversion, so a record written by any call below would reach the
    // last check.
    log::Capture capture;
    EXPECT_EQ(codigo_do_erro_de_ia(AiError::refused("ai_outdated")), "ai_outdated");
    EXPECT_EQ(codigo_do_erro_de_ia(AiError::unauthorized()), "unauthorized");
    EXPECT_EQ(codigo_do_erro_de_ia(AiError::storage(StorageError::not_found)), "not_found");
    EXPECT_EQ(AiError::refused("x").log_text(), "o servidor recusou (x)");
    EXPECT_EQ(AiError::unauthorized().log_text(), "sessão expirada — entre de novo");
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace zub
