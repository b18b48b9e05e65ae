/*
 * Checks how storage failures and change notices are reported to the interface. A storage error is
 * mapped to a short code for the caller and to a longer text for the log, and db_error_code joins
 * the two: it logs the text with the name of the operation and answers the code. Change events
 * carry no data, and an event whose name is not valid is dropped without reaching the listeners.
 */
#include <gtest/gtest.h>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

TEST(StorageErrorCodes, each_kind_has_its_code_and_text) {
    struct Case {
        StorageError e;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {StorageError::open, "storage_open", "falha ao abrir o banco local"},
        {StorageError::query, "storage_query", "falha ao ler/gravar no banco local"},
        {StorageError::not_found, "not_found", "reunião não encontrada"},
        {StorageError::invalid, "invalid", "operação inválida"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage_error_code(c.e), c.code);
        EXPECT_EQ((c.e).log_text(), c.text);
        // The distance from the start of the array is the case's index, so open must be 0 and
        // invalid 3. This needs c to be a reference: a copy would have an unrelated address.
        EXPECT_EQ(static_cast<int>(c.e), &c - cases);
    }
}

TEST(DbErrorCode, warns_first_then_answers_the_code) {
    log::Capture capture;
    EXPECT_EQ(db_error_code("list_meetings", StorageError::query), "storage_query");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "zub_desktop_lib::commands::meetings");
    EXPECT_EQ(records[0].message, "operação de banco falhou");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"op", "list_meetings"}));
    EXPECT_EQ(records[0].fields[1],
              (std::pair<std::string, std::string>{"error", "falha ao ler/gravar no banco local"}));
}

TEST(ChangeEvents, carry_null_and_bad_names_are_dropped) {
    test::TestApp t({.register_states = false});
    emit_meetings_changed(t.app());
    emit_notebook_changed(t.app());
    emit_event(t.app(), "bad name!");
    auto events = t.events().events();
    // Three events were emitted, but the one with a space and "!" in its name is missing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "meetings:changed");
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_EQ(events[1].name, "notebook:changed");
    EXPECT_TRUE(valid_event_name("boards:folders-changed"));
    EXPECT_FALSE(valid_event_name(""));
}

}  // namespace
}  // namespace zub
