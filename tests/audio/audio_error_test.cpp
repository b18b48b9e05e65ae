/*
 * Pins down the audio error value: the number, code and log text of each kind, and how it behaves
 * as the error of a `std::expected`. The table follows the order of the kinds, since a row's
 * position is also its expected number.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "audio/audio_error.hpp"

namespace zub::audio {
namespace {

TEST(AudioErrorValue, each_kind_keeps_its_number_code_and_log_text) {
    struct Case {
        AudioError e;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {AudioError::NoInput, "no_input", "nenhum microfone disponível"},
        {AudioError::NoOutput, "no_output", "nenhuma saída de áudio disponível"},
        {AudioError::Open, "open", "não deu para abrir o dispositivo de áudio"},
        {AudioError::SystemAudioUnsupported, "system_audio_unsupported",
         "captura do áudio do sistema não existe nesta plataforma ainda"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code);
        EXPECT_EQ(c.e.log_text(), c.text);
        EXPECT_EQ((c.e).code(), c.e.code());
        EXPECT_EQ((c.e).log_text(), c.e.log_text());
        // The pointer difference is the row's index, so the third row, `Open`, must convert to 2.
        // This works because the loop takes each row by reference; a copy would have an unrelated
        // address.
        EXPECT_EQ(static_cast<int>(c.e), &c - cases);
        EXPECT_EQ(testing::PrintToString(c.e), c.code);
    }
}

TEST(AudioErrorValue, a_kind_fails_an_expected_and_compares) {
    std::expected<int, AudioError> failed = std::unexpected(AudioError::Open);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AudioError::Open);
    EXPECT_NE(failed.error(), AudioError::NoInput);
    EXPECT_EQ(failed.error().kind(), AudioError::Open);
}

}  // namespace
}  // namespace zub::audio
