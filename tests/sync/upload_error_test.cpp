#include <gtest/gtest.h>

#include "sync/upload_error.hpp"

namespace zub {
namespace {

TEST(UploadErrorText, has_the_fixed_texts) {
    EXPECT_EQ(upload_error_text({UploadError::Deleted{}}), "a reunião foi apagada");
    EXPECT_EQ(upload_error_text({UploadError::AlreadyCopied{"abc"}}), "já existe a cópia abc desta reunião");
    EXPECT_EQ(upload_error_text({UploadError::Text{"recusado"}}), "recusado");
}

}  // namespace
}  // namespace zub
