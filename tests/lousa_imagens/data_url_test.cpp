// Data URLs of images: what is read, what is refused, and what is written back.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lousa_imagens/data_url.hpp"

namespace zub::lousa_imagens {
namespace {

// An empty optional in the last field means that the text must be refused. The name is printed
// when a row fails.
struct Case {
    std::string name;
    std::string text;
    std::optional<DataUrl> read;
};

TEST(DataUrl, reads_only_base64_data_urls_of_images) {
    // Matching is exact: capitals in the scheme or in the media type are refused. Parameters
    // before ";base64" stay in the mime, and an empty payload is valid and gives no bytes. The
    // base64 is strict too, so "AQ" without its "==" is refused, while "AQI=" gives the bytes 1
    // and 2.
    const Case cases[] = {
        {"png", "data:image/png;base64,AQI=", DataUrl{"image/png", {1, 2}}},
        {"nothing after the comma", "data:image/png;base64,", DataUrl{"image/png", {}}},
        {"bare image/", "data:image/;base64,AQ==", DataUrl{"image/", {1}}},
        {"a parameter", "data:image/svg+xml;charset=utf-8;base64,AQ==", DataUrl{"image/svg+xml;charset=utf-8", {1}}},
        {"media type in capitals", "data:IMAGE/PNG;base64,AQ==", std::nullopt},
        {"scheme in capitals", "DATA:image/png;base64,AQ==", std::nullopt},
        {"not an image", "data:text/plain;base64,AQ==", std::nullopt},
        {"no ;base64", "data:image/png,AQ==", std::nullopt},
        {";base64 not right before the comma", "data:image/png;base64;x=1,AQ==", std::nullopt},
        {"no comma", "data:image/png;base64", std::nullopt},
        {"line break in the base64", "data:image/png;base64,AQID\nBA==", std::nullopt},
        {"space in the base64", "data:image/png;base64, AQ==", std::nullopt},
        {"missing fill", "data:image/png;base64,AQ", std::nullopt},
        {"url-safe alphabet", "data:image/png;base64,-_8=", std::nullopt},
        {"empty", "", std::nullopt},
        {"a comma inside the base64", "data:image/png;base64,AQ==,AQ==", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares the whole optional, so an accepted row checks both mime and bytes.
        EXPECT_EQ(ler_data_url(c.text), c.read) << c.name;
    }
}

TEST(DataUrl, writes_what_it_reads) {
    // The texts cover an empty payload, one with both "/" and "+", and a mime with a parameter
    // that must come back in place.
    for (const std::string text : {"data:image/png;base64,", "data:image/jpeg;base64,/+8A",
                                   "data:image/svg+xml;charset=utf-8;base64,PHN2Zy8+"}) {
        auto read = ler_data_url(text);
        // Stops here on a refusal, because the next line reads through the optional.
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(escrever_data_url(read->mime, read->bytes), text);
    }
}

}  // namespace
}  // namespace zub::lousa_imagens
