// The hints for the room's recognition: language, key terms, speaker count and prompt.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transcription/hints.hpp"

namespace zub::transcription {
namespace {

// Checks how hints_of turns a requested language, a meeting and a project into a Pistas value, and
// how hints_message writes that value as JSON. Two small builders make the inputs and everything
// is passed as arguments, so no app or store is needed. Many expectations are exact strings, so a
// change in the wording, order or spacing of the prompt fails here.
Meeting meeting(std::string title, std::vector<Attendee> attendees = {}) {
    Meeting m;
    m.id = "m1";
    m.title = std::move(title);
    m.attendees = std::move(attendees);
    return m;
}

Project project(std::string title, std::optional<std::string> client) {
    Project p;
    p.id = "p1";
    p.title = std::move(title);
    // Without a name the project has no client at all, rather than one with an empty name.
    if (client) {
        Client c;
        c.id = "c1";
        c.name = *client;
        p.client = c;
    }
    return p;
}

TEST(MeetingHints, language_is_kept_only_when_exactly_pt_or_en_and_chooses_the_prompt_words) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> kept;
        std::string prompt;
    };
    // "EN" and "pt-BR" are dropped, not normalised, and the prompt then falls back to Portuguese.
    // The title's outer spaces are trimmed in each case.
    const std::vector<Case> cases{
        {"en", "en", "Work meeting at Orvane. Subject: Plano."},
        {"pt", "pt", "Reunião de trabalho da Orvane. Assunto: Plano."},
        {std::nullopt, std::nullopt, "Reunião de trabalho da Orvane. Assunto: Plano."},
        {"EN", std::nullopt, "Reunião de trabalho da Orvane. Assunto: Plano."},
        {"pt-BR", std::nullopt, "Reunião de trabalho da Orvane. Assunto: Plano."},
    };
    for (const auto& c : cases) {
        auto p = hints_of(c.given, meeting("  Plano "), std::nullopt);
        EXPECT_EQ(p.language, c.kept) << c.given.value_or("none");
        EXPECT_EQ(p.prompt, c.prompt) << c.given.value_or("none");
        EXPECT_TRUE(p.keyterms.empty());
        auto message = nlohmann::json::parse(hints_message(p));
        // Both branches are wrapped in json because the conditional needs one common type.
        EXPECT_EQ(message["language"], c.kept ? nlohmann::json(*c.kept) : nlohmann::json(nullptr));
    }
}

TEST(MeetingHints, an_empty_meeting_gives_no_prompt_and_a_missing_meeting_only_the_language) {
    // A title of blanks counts as empty, so not even the opening sentence is written.
    auto empty = hints_of("en", meeting("   "), std::nullopt);
    Pistas expected;
    expected.language = "en";
    EXPECT_EQ(empty, expected);
    EXPECT_EQ(hints_message(empty),
              R"({"keyterms":[],"language":"en","maxSpeakers":null,"prompt":null,"type":"hints"})");
    // An unknown language is dropped and the project is ignored when there is no meeting, which
    // leaves a default value.
    EXPECT_EQ(hints_of("xx", std::nullopt, project("P", "C")), Pistas{});
}

TEST(MeetingHints, full_prompt_and_key_terms_in_order) {
    auto p = hints_of("en",
                      meeting("Kickoff", {{"Ana ", std::string("ana@x.com")},
                                          {" Ana", std::nullopt},
                                          {"Bo", std::nullopt},
                                          {"", std::nullopt},
                                          {"Ana", std::nullopt}}),
                      project("Portal", "Acme"));
    // Names are trimmed and empty ones skipped. The second "Ana" goes because it follows an equal
    // name; the last stays because "Bo" stands between.
    EXPECT_EQ(p.keyterms, (std::vector<std::string>{"Acme", "Portal", "Ana", "Bo", "Ana"}));
    // All five attendees count, including the empty and repeated names.
    EXPECT_EQ(p.maxSpeakers, 5);
    // Unlike the key terms, the prompt keeps names as given: the space in "Ana " gives two before
    // the bracket, and the empty name leaves ", ,".
    EXPECT_EQ(p.prompt,
              "Work meeting at Orvane. Client: Acme. Project: Portal. Subject: Kickoff. People: Ana  "
              "(ana@x.com),  Ana, Bo, , Ana.");
    auto no_client = hints_of(std::nullopt, meeting(""), project("Portal", std::nullopt));
    EXPECT_EQ(no_client.keyterms, std::vector<std::string>{"Portal"});
    EXPECT_EQ(no_client.prompt, "Reunião de trabalho da Orvane. Projeto: Portal.");
}

TEST(MeetingHints, speakers_are_clamped_and_key_terms_capped) {
    struct Case {
        std::size_t attendees;
        std::optional<std::uint8_t> speakers;
    };
    // No attendees gives no speaker count; otherwise it is held between 2 and 10, so 1 becomes 2
    // and 15 becomes 10.
    for (const auto& c : std::vector<Case>{{0, std::nullopt}, {1, 2}, {2, 2}, {7, 7}, {10, 10}, {15, 10}, {300, 10}}) {
        std::vector<Attendee> people;
        for (std::size_t i = 0; i < c.attendees; ++i) people.push_back({"P" + std::to_string(i), std::nullopt});
        auto p = hints_of(std::nullopt, meeting("t", people), project("Portal", "Acme"));
        EXPECT_EQ(p.maxSpeakers, c.speakers) << c.attendees;
        // The 2 stands for the client and the project, which come on top of the attendees'
        // distinct names.
        EXPECT_EQ(p.keyterms.size(), std::min<std::size_t>(c.attendees + 2, kMaxKeyterms)) << c.attendees;
        // A UTF-8 character takes at most four bytes, so this bounds the bytes by the character
        // limit.
        EXPECT_LE(p.prompt->size(), 4 * kMaxPromptChars);
    }
}

TEST(MeetingHints, the_prompt_is_cut_at_1750_characters_not_bytes) {
    const std::string opening = "Reunião de trabalho da Orvane. Assunto: ";
    // opening has 40 characters; the subject is followed by a full stop.
    for (std::size_t total : {1750u, 1751u, 1800u}) {
        // 41 is the opening's 40 characters plus the full stop, so the uncut prompt has exactly
        // `total` characters.
        std::string subject(total - 41, 'x');
        // Two letters replace two, so the character count stays while the byte count grows; a cut
        // by bytes would come too early.
        subject.replace(0, 2, "çã");
        auto p = hints_of(std::nullopt, meeting(subject), std::nullopt);
        std::size_t chars = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts
        // characters.
        for (unsigned char ch : *p.prompt) chars += (ch & 0xC0) != 0x80;
        EXPECT_EQ(chars, std::min<std::size_t>(total, 1750)) << total;
        // At 1751 the full stop is the one character cut off; at 1800 the cut falls inside the
        // subject.
        EXPECT_EQ(p.prompt->ends_with('.'), total == 1750) << total;
    }
}

}  // namespace
}  // namespace zub::transcription
