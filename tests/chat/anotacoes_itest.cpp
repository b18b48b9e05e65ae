// The notebook context of a chat request on a real database: which notes a turn carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat/anotacoes.hpp"
#include "storage/notebook.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace zub::chat {
namespace {

class NotebookContext : public ::testing::Test {
protected:
    NotebookContext() : store(open_store(dir.path()).value()) {}
    void note(const std::string& id, const std::string& title) {
        // Stored exactly as given (creating trims the title; an edit keeps it as typed).
        ASSERT_TRUE(create_notebook_note(*store, id, std::nullopt, "").has_value());
        ASSERT_TRUE(update_notebook_note(*store, id, NoteColumn::title, title).has_value());
        ASSERT_TRUE(update_notebook_note(*store, id, NoteColumn::body, "corpo de " + id).has_value());
    }
    void changed_at(const std::string& id, std::int64_t at_ms) {
        auto changed = store->with([&](db::Connection& db) -> StorageResult<void> {
            ZUB_TRY_VOID(db.run("UPDATE notebook_notes SET updated_at_ms = ?2 WHERE id = ?1", id, at_ms));
            return {};
        });
        ASSERT_TRUE(changed.has_value());
    }
    static ChatMessage assistant(std::string text) {
        ChatMessage m;
        m.role = "assistant";
        m.text = std::move(text);
        return m;
    }
    static std::string proposal(const std::string& id) {
        return "`````zub-anotacao\nacao: editar\ntitulo: X\nid: " + id + "\n---\ntexto\n`````";
    }
    // The ids of the notes the context carries, in order.
    std::vector<std::string> carried(std::string_view message, const std::vector<ChatMessage>& earlier = {},
                                     const std::vector<std::string>& references = {}) {
        auto context = contexto_das_anotacoes(*store, message, earlier, references);
        EXPECT_TRUE(context.has_value());
        std::vector<std::string> ids;
        if (!context) return ids;
        for (const auto& n : (*context)["notes"]) ids.push_back(n["id"].get<std::string>());
        return ids;
    }
    test::TempDir dir;
    std::shared_ptr<Store> store;
};

TEST_F(NotebookContext, an_empty_notebook_gives_the_empty_index_and_no_notes) {
    auto context = contexto_das_anotacoes(*store, "qualquer coisa", {}, {"n1"}).value();
    EXPECT_EQ(context["index"], "Pastas: nenhuma.\nAnotações: nenhuma ainda.");
    EXPECT_EQ(context["notes"], nlohmann::json::array());
}

TEST_F(NotebookContext, a_title_is_matched_lower_cased_and_without_accents_but_n_is_not_ntilde) {
    note("ata", "Ata");
    note("orc", "Orçamento Anual");
    note("reu", "  Reunião de Vendas  ");
    note("ano", "Año Nuevo");
    struct Case {
        const char* name;
        const char* message;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a three-character title never matches", "a ata de ontem", {}},
        {"ç and case folded", "e o ORCAMENTO ANUAL?", {"orc"}},
        {"accented vowel folded, title trimmed", "resuma a reuniao de vendas", {"reu"}},
        {"the title inside a longer word still matches", "xreunião de vendasx", {"reu"}},
        {"n does not match ñ", "planos do ano nuevo", {}},
        {"Ñ lower-cased matches ñ", "planos do AÑO NUEVO", {"ano"}},
        {"part of a title does not match", "orçamento", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(carried(c.message), c.expected) << c.name;
}

TEST_F(NotebookContext, the_latest_proposal_comes_first_and_a_deleted_note_still_counts_among_the_three) {
    note("plano", "Plano de Vendas");
    note("ref1", "Primeira");
    note("ref2", "Segunda");
    note("antiga", "Antiga");
    note("gone", "Apagada");
    ASSERT_TRUE(delete_notebook_note(*store, "gone").has_value());

    // The latest assistant message with a proposal id wins over older ones, mentioned or not.
    std::vector<ChatMessage> earlier = {assistant(proposal("antiga")), assistant("sem proposta"),
                                        assistant(proposal("ref2") + "\n" + proposal("plano")),
                                        assistant("também sem")};
    EXPECT_EQ(carried("nada a ver", earlier), (std::vector<std::string>{"plano"}));

    // Four candidates (deleted proposal, title, two references): the deleted note takes one of
    // the three places and is skipped, so two notes are carried.
    earlier = {assistant(proposal("gone"))};
    EXPECT_EQ(carried("o plano de vendas", earlier, {"ref1", "ref2"}), (std::vector<std::string>{"plano", "ref1"}));

    // Repeated candidates count once.
    EXPECT_EQ(carried("o plano de vendas", {assistant(proposal("plano"))}, {"plano", "ref1", "ref2"}),
              (std::vector<std::string>{"plano", "ref1", "ref2"}));
}

TEST_F(NotebookContext, the_index_and_the_named_notes_go_by_latest_change_and_keep_the_listing_order_among_equals) {
    // 152 notes changed at three times (2, 1, 0 by turns); the index shows 150 of them.
    for (int i = 0; i < 152; ++i) {
        const std::string id = fmt::format("n{:03}", i);
        note(id, "Título " + id);
        changed_at(id, 2 - i % 3);
    }
    std::string expected = "Pastas: nenhuma.\nAnotações (id · título · pasta):\n";
    int listed = 0;
    for (int time = 2; time >= 0; --time)
        for (int i = 0; i < 152; ++i)
            if (2 - i % 3 == time && listed++ < 150)
                expected += fmt::format("- n{0:03} · «Título n{0:03}» · raiz\n", i);
    auto context = contexto_das_anotacoes(*store, "nada", {}, {}).value();
    EXPECT_EQ(context["index"], expected);

    // Named in the message: n005 (time 0), n004 and n001 (time 1), n003 (time 2); three are carried.
    EXPECT_EQ(carried("título n005, título n004, título n003 e título n001"),
              (std::vector<std::string>{"n003", "n001", "n004"}));
    // An ASCII title and an accented one compare alike.
    note("ascii", "PLANO Geral");
    changed_at("ascii", 5);
    note("acento", "Ação Geral");
    changed_at("acento", 7);
    EXPECT_EQ(carried("o plano geral e a acao geral"), (std::vector<std::string>{"acento", "ascii"}));
}

}  // namespace
}  // namespace zub::chat
