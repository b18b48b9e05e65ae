// Form bodies: exact bytes under a given boundary, and fresh boundaries that no part holds.
#include "lib/http/multipart.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/sha256.hpp"

namespace zub::http {
namespace {

TEST(Multipart, writes_text_and_file_parts_as_rfc_7578_forms) {
    auto form = multipart_with_boundary(
        {FormPart::text("baseHash", "abc"), FormPart::file("file", std::string("\0\r\n", 3), "modelo.docx", "x/y"),
         FormPart::text("na\"me\r\n", "")},
        "B");
    EXPECT_EQ(form.content_type, "multipart/form-data; boundary=B");
    EXPECT_EQ(form.body,
              std::string("--B\r\nContent-Disposition: form-data; name=\"baseHash\"\r\n\r\nabc\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"modelo.docx\"\r\n"
                          "Content-Type: x/y\r\n\r\n\0\r\n\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"na%22me%0D%0A\"\r\n\r\n\r\n"
                          "--B--\r\n",
                          231));
}

TEST(Multipart, each_form_gets_a_fresh_boundary_that_no_part_holds) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto form = multipart({FormPart::text("a", "zub-form-")});
        // insert answers false for a boundary already seen, so one repeat among the twenty forms
        // fails.
        EXPECT_TRUE(seen.insert(form.boundary).second);
        EXPECT_EQ(form.body.find("--" + form.boundary + "\r\n"), 0u);
        EXPECT_TRUE(form.body.ends_with("--" + form.boundary + "--\r\n"));
    }
}

TEST(Sha256, digests_are_lower_case_hex) {
    // The comparison is on text, so upper-case digits would fail.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zub::http
