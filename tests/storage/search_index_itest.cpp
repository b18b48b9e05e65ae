/*
 * Writes rows with plain SQL and checks what the schema's triggers leave in the full-text tables
 * busca_documentos and busca_transcricao. A document is found by its rowid, which leads to its
 * kind and source id in busca_ids, so those two tables have to change together. Each test opens
 * its own StoreFixture, changes source rows and then searches for old and new words.
 */
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

// "tipo:ref_id" of every document matching `word`, sorted.
std::string documents_with(StoreFixture& f, const std::string& word) {
    // The word goes into the SQL unescaped, so pass plain words without quotes. group_concat gives
    // NULL over no rows, and coalesce turns that into the empty string the tests expect for no
    // match.
    return f.value(
        "SELECT coalesce(group_concat(k, ' '), '') FROM (SELECT b.tipo || ':' || b.ref_id AS k FROM busca_documentos d "
        "JOIN busca_ids b ON b.id = d.rowid WHERE busca_documentos MATCH '" +
        word + "' ORDER BY k)");
}

std::string segments_with(StoreFixture& f, const std::string& word) {
    return f.value(
        "SELECT coalesce(group_concat(rowid, ' '), '') FROM (SELECT rowid FROM busca_transcricao "
        "WHERE busca_transcricao MATCH '" +
        word + "' ORDER BY rowid)");
}

TEST(SearchIndex, triggers_keep_every_kind_of_document_current) {
    StoreFixture f;
    f.exec(
        "INSERT INTO meetings(id, title, started_at_ms, notes, shared_notes) VALUES ('m1', 'Reunião Orçamento', 1, "
        "'notas privadas', 'notas compartilhadas');"
        "INSERT INTO notebook_notes(id, title, body, created_at_ms, updated_at_ms) VALUES ('n1', 'Caderno', 'ação', 1, "
        "1);"
        "INSERT INTO whiteboard_snapshots(id, owner_kind, owner_id, texto, updated_at_ms) VALUES ('w1', 'notes', 'm1', "
        "'lousa desenho', 1);"
        "INSERT INTO chat_messages(chat_id, role, text, at_ms) VALUES ('c1', 'user', 'pergunta sobre prazo', 1);"
        "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('m1', 'me', 1, 'Olá pessoal');");
    // The search folds case and accents, so reuniao finds Reunião. The title is part of both the
    // notes and the shared document, while privadas is found in the notes document alone.
    EXPECT_EQ(documents_with(f, "reuniao"), "notes:m1 shared:m1");
    EXPECT_EQ(documents_with(f, "privadas"), "notes:m1");
    EXPECT_EQ(documents_with(f, "acao"), "notebook:n1");
    EXPECT_EQ(documents_with(f, "desenho"), "lousa_notes:w1");
    // The key is the message's row number, not its chat_id c1.
    EXPECT_EQ(documents_with(f, "prazo"), "chat_msg:1");
    EXPECT_EQ(segments_with(f, "ola"), "1");

    // Enhanced notes are not indexed; a title change re-indexes both documents.
    f.exec("UPDATE meetings SET enhanced_notes = 'melhoradas' WHERE id = 'm1'");
    EXPECT_EQ(documents_with(f, "melhoradas"), "");
    f.exec("UPDATE meetings SET title = 'Planejamento' WHERE id = 'm1'");
    EXPECT_EQ(documents_with(f, "orcamento"), "");
    EXPECT_EQ(documents_with(f, "planejamento"), "notes:m1 shared:m1");

    // The owner kind is part of the document's tipo, so this update has to replace lousa_notes:w1
    // rather than add a second document.
    f.exec("UPDATE whiteboard_snapshots SET owner_kind = 'notebook' WHERE id = 'w1'");
    EXPECT_EQ(documents_with(f, "desenho"), "lousa_notebook:w1");
    f.exec("UPDATE transcript_segments SET text = 'Tchau' WHERE id = 1");
    EXPECT_EQ(segments_with(f, "ola"), "");
    EXPECT_EQ(segments_with(f, "tchau"), "1");

    f.exec(
        "DELETE FROM meetings; DELETE FROM notebook_notes; DELETE FROM whiteboard_snapshots; DELETE FROM chat_messages;"
        "DELETE FROM transcript_segments;");
    // Counted table by table, because the join in documents_with would hide a row left in just one
    // of them.
    EXPECT_EQ(f.count("SELECT * FROM busca_documentos"), 0);
    EXPECT_EQ(f.count("SELECT * FROM busca_ids"), 0);
    EXPECT_EQ(segments_with(f, "tchau"), "");
}

TEST(SearchIndex, a_meeting_inserted_over_leftover_documents_replaces_them) {
    StoreFixture f;
    // With the trigger dropped, the DELETE leaves the documents of m1 in the index, and the second
    // INSERT meets them under the same id.
    f.exec(
        "INSERT INTO meetings(id, title, started_at_ms) VALUES ('m1', 'velho', 1);"
        "DROP TRIGGER busca_reuniao_saiu; DELETE FROM meetings;"
        "INSERT INTO meetings(id, title, started_at_ms) VALUES ('m1', 'novo', 2);");
    EXPECT_EQ(documents_with(f, "velho"), "");
    EXPECT_EQ(documents_with(f, "novo"), "notes:m1 shared:m1");
}

TEST(SearchIndex, a_meeting_whose_id_changes_takes_its_documents_along) {
    StoreFixture f;
    f.exec(
        "INSERT INTO meetings(id, title, started_at_ms, notes) VALUES ('local', 'Diretoria', 1, 'pauta');"
        "UPDATE meetings SET id = 'server' WHERE id = 'local';");
    EXPECT_EQ(documents_with(f, "diretoria"), "notes:server shared:server");
    EXPECT_EQ(f.count("SELECT * FROM busca_ids WHERE ref_id = 'local'"), 0);
    // Later edits replace the documents instead of adding a second set.
    f.exec("UPDATE meetings SET notes = 'ata' WHERE id = 'server'");
    EXPECT_EQ(documents_with(f, "diretoria"), "notes:server shared:server");
    EXPECT_EQ(documents_with(f, "pauta"), "");
    // Deleting it leaves nothing behind.
    f.exec("DELETE FROM meetings");
    // Documents still filed under the id local would have survived this delete, since the meeting
    // is now server.
    EXPECT_EQ(f.count("SELECT * FROM busca_documentos"), 0);
    EXPECT_EQ(f.count("SELECT * FROM busca_ids"), 0);
}

}  // namespace
}  // namespace zub
