// The full-text index of a database from before it (or of chat messages from before chat indexing):
// the opening leaves the data for the fill, a search during the fill answers what it answers after
// it while other calls keep being served, and every batch of the fill reads only its own rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/fulltext_fill.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

namespace fs = std::filesystem;

// A small vocabulary with accents, shared prefixes and digits, so that words repeat across texts
// and many texts score alike.
const std::vector<std::string> kWords = {"reunião", "reuniao", "ata",     "atas",      "orçamento", "contrato",
                                         "prazo",   "q3",      "2024",    "ação",      "acao",      "plano",
                                         "cliente", "entrega", "revisão", "cronograma"};

std::string random_text(std::mt19937& rng, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += (out.empty() ? "" : " ") + kWords[rng() % kWords.size()];
    return out;
}

// How much of each kind of data a test database holds.
struct Sizes {
    int meetings = 0;
    int notes = 0;
    int snapshots = 0;
    int chats = 0;
    int messages = 0;
    int segments = 0;
};

// The data of every indexed kind, random words of kWords, written without the index's triggers.
std::string data_script(const Sizes& n) {
    std::mt19937 rng(17);
    std::string sql = "BEGIN;";
    auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    for (int i = 0; i < n.meetings; ++i) {
        sql += "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES ('m" + std::to_string(i) +
               "', " + quoted(random_text(rng, 3)) + ", " + std::to_string(i) + ", " + quoted(random_text(rng, 12)) +
               ", " + quoted(random_text(rng, 6)) + ");";
    }
    for (int i = 0; i < n.notes; ++i) {
        sql += "INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) VALUES ('n" +
               std::to_string(i) + "', NULL, " + quoted(random_text(rng, 2)) + ", " + quoted(random_text(rng, 20)) +
               ", 1, 1);";
    }
    static const char* kOwners[] = {"notebook", "notes", "shared"};
    for (int i = 0; i < n.snapshots; ++i) {
        auto owner = i % 3 == 0 ? "n" + std::to_string(i % std::max(n.notes, 1)) : "m" + std::to_string(i);
        sql += "INSERT INTO whiteboard_snapshots (id, owner_kind, owner_id, texto, updated_at_ms) VALUES ('w" +
               std::to_string(i) + "', '" + kOwners[i % 3] + "', '" + owner + "', " + quoted(random_text(rng, 8)) +
               ", 1);";
    }
    for (int c = 0; c < n.chats; ++c) {
        sql += "INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) VALUES ('c" + std::to_string(c) +
               "', NULL, '', 1, 1);";
    }
    for (int i = 0; i < n.messages; ++i) {
        sql += "INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c" + std::to_string(i % n.chats) +
               "', 'user', " + quoted(random_text(rng, 1 + i % 15)) + ", 1);";
    }
    for (int i = 0; i < n.segments; ++i) {
        sql += "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('m" +
               std::to_string(i % std::max(n.meetings, 1)) + "', 'me', " + std::to_string(i) + ", " +
               quoted(random_text(rng, 1 + i % 10)) + ");";
    }
    return sql + "COMMIT;";
}

std::string drop_search_triggers() {
    std::string sql;
    for (const auto& t : schema::search_triggers()) sql += "DROP TRIGGER " + std::string(t.name) + ";";
    return sql;
}

// A database file written by a build from before the index: the current schema without the
// index's tables and triggers, holding what `data` writes. With `chat_only_missing`, the index is
// there and holds everything but the chat messages (a build from before chat indexing).
void write_older_file(const fs::path& folder, const std::string& data, bool chat_only_missing = false) {
    ASSERT_TRUE(open_store(folder));
    auto file = folder / "zub.db";
    if (chat_only_missing) {
        test::run_raw_sql(file, "DROP TRIGGER busca_chat_nova;" + data);
        return;
    }
    test::run_raw_sql(file, drop_search_triggers() +
                                "DROP TABLE busca_transcricao; DROP TABLE busca_documentos; DROP TABLE busca_ids; "
                                "DROP TABLE busca_preenchimento;" +
                                data);
}

std::shared_ptr<Store> open_copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy_file(from / "zub.db", to / "zub.db", fs::copy_options::overwrite_existing);
    auto store = open_store(to);
    EXPECT_TRUE(store);
    return store.value_or(nullptr);
}

bool complete(Store& store, FulltextPart parts = FulltextPart::all) {
    return store.with([&](db::Connection& db) { return fulltext_index_complete(db, parts); }).value();
}

// Steps the fill as the app's upkeep task does, one batch per step.
void fill_by_steps(Store& store, int steps = 1 << 30) {
    for (int i = 0; i < steps; ++i) {
        auto more = store.with([](db::Connection& db) {
            return fill_fulltext_index_step(db, FulltextPart::all, std::chrono::milliseconds(0));
        });
        ASSERT_TRUE(more);
        if (!*more) return;
    }
}

enum class Search { notes, chats, sources, transcripts_only, documents_only };

struct Query {
    Search search;
    std::string text;
};

// One search's whole answer (references, order and snippets) as text.
std::string answer(Store& store, const Query& q) {
    std::string out;
    const std::vector<std::string> kinds = {"notes",       "shared",       "notebook",
                                            "lousa_notes", "lousa_shared", "lousa_notebook"};
    switch (q.search) {
        case Search::notes: {
            auto hits = search_notes(store, fts_query(q.text).value(), 200).value();
            for (const auto& h : hits) out += h.note_ref + "=" + h.snippet + "\n";
            break;
        }
        case Search::chats: {
            auto hits = search_chat_messages(store, fts_query(q.text).value(), 200).value();
            for (const auto& h : hits) out += h.chat_id + "=" + h.snippet + "\n";
            break;
        }
        case Search::sources:
        case Search::transcripts_only:
        case Search::documents_only: {
            auto any = fts_query_any(q.text, 8).value();
            auto hits = search_hits(store, any, q.search == Search::documents_only ? 0 : 24,
                                    q.search == Search::transcripts_only ? 0 : 10, kinds)
                            .value();
            for (const auto& t : hits.transcripts) out += std::to_string(t.segment_id) + "@" + t.meeting_id + "\n";
            for (const auto& d : hits.documents) out += d.kind + ":" + d.ref_id + "\n";
            break;
        }
    }
    return out;
}

TEST(FulltextFill, a_search_during_the_fill_answers_what_it_answers_after_the_fill) {
    test::TempDir dir;
    write_older_file(
        dir / "older",
        data_script({.meetings = 400, .notes = 200, .snapshots = 90, .chats = 12, .messages = 400, .segments = 1200}));
    const Query kQueries[] = {
        {Search::notes, "contrato"},        {Search::notes, "Reuni"},         {Search::notes, "orçamento ACAO"},
        {Search::notes, "revisao 2024 q3"}, {Search::notes, "ausente"},       {Search::chats, "prazo"},
        {Search::chats, "cronograma ata"},  {Search::sources, "contrato q3"}, {Search::transcripts_only, "entrega"},
        {Search::documents_only, "plano"},
    };
    auto after_store = open_copy(dir / "older", dir / "after");
    fill_by_steps(*after_store);
    ASSERT_TRUE(complete(*after_store));
    std::map<std::size_t, std::string> after;
    for (std::size_t i = 0; i < std::size(kQueries); ++i) {
        after[i] = answer(*after_store, kQueries[i]);
        if (kQueries[i].text != "ausente") {
            EXPECT_FALSE(after[i].empty()) << kQueries[i].text;
        }
    }

    // From the opening, and with the fill stopped in each kind of document and in the segments.
    for (int done_steps : {0, 2, 5, 9, 12}) {
        for (std::size_t i = 0; i < std::size(kQueries); ++i) {
            SCOPED_TRACE(kQueries[i].text + " after " + std::to_string(done_steps) + " steps");
            auto during = open_copy(dir / "older", dir / "during");
            fill_by_steps(*during, done_steps);
            ASSERT_FALSE(complete(*during));
            EXPECT_EQ(answer(*during, kQueries[i]), after[i]);
        }
    }
}

// While a search fills the part of the index it reads, another call (here: one that reads how far
// the fill is) gets the store between the search's steps.
TEST(FulltextFill, a_search_during_the_fill_lets_other_calls_in_between_its_steps) {
    test::TempDir dir;
    write_older_file(dir.path(), data_script({.meetings = 3000, .notes = 10, .chats = 1, .messages = 10}));
    auto store = open_store(dir.path()).value();
    ASSERT_FALSE(complete(*store, FulltextPart::documents));
    auto progress = [&] {
        return test::value(*store,
                           "SELECT etapa || ':' || coalesce(ate, '') || ':' || coalesce(segmentos_ate, '') FROM "
                           "busca_preenchimento");
    };
    auto before = progress();

    std::atomic<bool> started = false;
    std::atomic<bool> searching = true;
    std::set<std::string> seen;
    std::thread other([&] {
        while (searching) {
            seen.insert(progress());
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    auto hits = search_notes(*store, fts_query("contrato").value(), 200);
    searching = false;
    other.join();
    ASSERT_TRUE(hits);
    EXPECT_FALSE(hits->empty());
    EXPECT_TRUE(complete(*store, FulltextPart::documents));
    seen.erase(before);
    seen.erase(progress());
    seen.erase("<none>");
    EXPECT_FALSE(seen.empty()) << "the other call got the store only before or after the whole fill";
}

// A step whose time is spent ends after its first batch, and that batch is small: on a busy
// machine a step overruns its budget by one short batch at most.
TEST(FulltextFill, a_step_whose_time_is_spent_indexes_one_small_batch) {
    test::TempDir dir;
    write_older_file(
        dir.path(),
        "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES ('m', 'r', 1, '', '');"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1000) INSERT INTO "
        "transcript_segments (meeting_id, source, at_ms, text) SELECT 'm', 'me', i, 'o cliente pediu' "
        "FROM k;");
    auto store = open_store(dir.path()).value();
    auto step = [&] {
        return store
            ->with([](db::Connection& db) {
                return fill_fulltext_index_step(db, FulltextPart::transcripts, std::chrono::milliseconds(0));
            })
            .value();
    };
    ASSERT_TRUE(step());
    // The segments are numbered from 1: the mark is how many the step indexed.
    auto indexed = std::stoll(test::value(*store, "SELECT segmentos_ate FROM busca_preenchimento"));
    EXPECT_GE(indexed, 1);
    EXPECT_LE(indexed, 64);
    while (step()) {
    }
    EXPECT_TRUE(complete(*store, FulltextPart::transcripts));
}

// The virtual machine instructions each batch of the fill runs (its statements and the index's own)
// stay what they were for the first batch of its kind, at the last one: a batch reads its own rows
// and not those of the batches before it.
TEST(FulltextFill, each_batch_of_the_fill_costs_what_the_first_of_its_kind_did) {
    test::TempDir dir;
    const int kBatches = 24;
    // Every text of a kind alike, so that indexing one costs what indexing another does.
    auto rows = [](std::int64_t count, const std::string& insert) {
        return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(count) +
               ") " + insert + ";";
    };
    const auto documents = kFulltextDocumentBatch * kBatches;
    write_older_file(
        dir.path(),
        "BEGIN;" +
            rows(documents,
                 "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) SELECT printf('m%06d', i), "
                 "'reunião', i, 'notas do contrato', 'prazo' FROM k") +
            rows(documents,
                 "INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) SELECT "
                 "printf('n%06d', i), NULL, 'nota', 'corpo da nota', 1, 1 FROM k") +
            rows(documents,
                 "INSERT INTO whiteboard_snapshots (id, owner_kind, owner_id, texto, updated_at_ms) SELECT "
                 "printf('w%06d', i), 'notes', printf('m%06d', i), 'lousa do plano', 1 FROM k") +
            "INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) VALUES ('c', NULL, '', 1, 1);" +
            rows(documents,
                 "INSERT INTO chat_messages (chat_id, role, text, at_ms) SELECT 'c', 'user', 'pergunta do chat', i "
                 "FROM k") +
            rows(kFulltextSegmentBatch * kBatches,
                 "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) SELECT printf('m%06d', 1 + i % "
                 "100), 'me', i, 'então o cliente pediu a entrega' FROM k") +
            "COMMIT;");
    auto store = open_store(dir.path()).value();
    std::int64_t steps = 0;
    auto handler = [](void* count) {
        ++*static_cast<std::int64_t*>(count);
        return 0;
    };
    // Per kind ("segments" for the segments), the instructions of each full batch in fill order.
    std::map<std::string, std::vector<std::int64_t>> costs;
    for (;;) {
        auto kind =
            test::value(*store, "SELECT CASE WHEN etapa <> '' THEN etapa ELSE 'segments' END FROM busca_preenchimento");
        if (kind == "<none>") break;
        steps = 0;
        auto more = store->with([&](db::Connection& db) -> StorageResult<bool> {
            sqlite3_progress_handler(db.handle(), 1, handler, &steps);
            auto r = fill_fulltext_index_step(db, FulltextPart::all, std::chrono::milliseconds(0));
            sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
            return r;
        });
        ASSERT_TRUE(more);
        auto now =
            test::value(*store, "SELECT CASE WHEN etapa <> '' THEN etapa ELSE 'segments' END FROM busca_preenchimento");
        // A step that only moved on to the next kind is no batch.
        if (now == kind) costs[kind].push_back(steps);
        if (!*more) break;
    }
    ASSERT_TRUE(complete(*store));
    for (const char* kind : {"notes", "notebook", "lousa", "chat", "segments"}) {
        SCOPED_TRACE(kind);
        const auto& batch = costs[kind];
        ASSERT_GE(batch.size(), static_cast<std::size_t>(kBatches));
        // The first batch of a kind may be the one that pays for setting up its statements; the
        // second stands for the start.
        auto start = batch[1];
        auto end = batch[kBatches - 1];
        EXPECT_LT(end, start * 3 / 2) << "start " << start << ", end " << end;
    }
}

// A file whose only texts are chat messages, from before the index or from before chat indexing:
// the opening leaves them to the fill, a chat search finds them all meanwhile, and once filled a
// later opening has nothing left to do.
TEST(FulltextFill, chat_messages_of_an_older_file_are_indexed_after_the_opening) {
    for (bool index_before_chats : {false, true}) {
        SCOPED_TRACE(index_before_chats ? "index from before chat indexing" : "file from before the index");
        test::TempDir dir;
        write_older_file(dir.path(), data_script({.chats = 5, .messages = 800}), index_before_chats);
        auto store = open_store(dir.path()).value();
        EXPECT_EQ(test::value(*store, "SELECT count(*) FROM busca_ids WHERE tipo = 'chat_msg'"), "0");
        EXPECT_FALSE(complete(*store, FulltextPart::documents));
        EXPECT_EQ(complete(*store, FulltextPart::transcripts), index_before_chats);

        // Each chat holds "prazo" somewhere; a second search comes once the first one filled.
        auto first = answer(*store, {Search::chats, "prazo"});
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5) << first;
        auto second = answer(*store, {Search::chats, "cronograma ata"});
        fill_by_steps(*store);
        EXPECT_TRUE(complete(*store));
        EXPECT_EQ(test::value(*store, "SELECT count(*) FROM busca_ids WHERE tipo = 'chat_msg'"), "800");
        EXPECT_EQ(test::value(*store, "SELECT count(*) FROM busca_documentos"), "800");
        EXPECT_EQ(answer(*store, {Search::chats, "prazo"}), first);
        EXPECT_EQ(answer(*store, {Search::chats, "cronograma ata"}), second);

        store.reset();
        store = open_store(dir.path()).value();
        EXPECT_TRUE(complete(*store));
    }
}

}  // namespace
}  // namespace zub
