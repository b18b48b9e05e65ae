/*
 * Pins the Portuguese log text of an upload error: a fixed sentence, one with the copy's id
 * inserted, or given text unchanged.
 */
#include <gtest/gtest.h>

#include "sync/upload_error.hpp"

namespace zub {
namespace {

TEST(UploadErrorText, has_the_fixed_texts) {
    EXPECT_EQ(UploadError{UploadError::Deleted{}}.log_text(), "a reunião foi apagada");
    EXPECT_EQ(UploadError{UploadError::AlreadyCopied{"abc"}}.log_text(), "já existe a cópia abc desta reunião");
    EXPECT_EQ(UploadError{UploadError::Text{"recusado"}}.log_text(), "recusado");
}

}  // namespace
}  // namespace zub
