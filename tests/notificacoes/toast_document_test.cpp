// The toast document as the core builds it, and the tag/group key rule.
#include <gtest/gtest.h>

#include "notificacoes/toasts.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;
using notificacoes::toast_key;

// Ids run b1, b2 and so on with captions B1, B2: lower case for ids and upper case for captions
// lets a search for "b6" match an id without matching a caption. Starting from json::array() makes
// n = 0 an empty array and not null.
json buttons(int n) {
    json acoes = json::array();
    for (int i = 1; i <= n; ++i)
        acoes.push_back({{"id", "b" + std::to_string(i)}, {"rotulo", "B" + std::to_string(i)}});
    return acoes;
}

// Each test gets a new fixture and so a new app. The toasts shown inside one test pile up, which
// is why document_of works with the difference in count and not with an absolute one.
class ToastDocument : public ::testing::Test {
protected:
    // Registers the two categories the tests name: "sete" has more buttons than a toast shows,
    // "uma" has one marked destructive. A failed ASSERT here makes gtest skip the test body, so no
    // test runs against an empty registry.
    void SetUp() override {
        json categorias = json::array({
            {{"id", "sete"}, {"acoes", buttons(7)}},
            {{"id", "uma"}, {"acoes", json::array({{{"id", "apagar"}, {"rotulo", "Apagar"}, {"destrutiva", true}}})}},
        });
        ASSERT_TRUE(t.invoke("notifications_categories", {{"categorias", categorias}}));
    }

    // The document of the toast that `aviso` shows.
    std::string document_of(json aviso) {
        // Taken before the command so that a show which adds nothing is noticed. Without it,
        // shown().back() would hand back the toast of the previous call and a stale document could
        // pass.
        auto shown_before = t.toasts().shown().size();
        auto r = t.invoke("notifications_show", {{"aviso", std::move(aviso)}});
        EXPECT_TRUE(r) << (r ? "" : r.error().code);
        EXPECT_EQ(*r, json(nullptr));
        auto shown = t.toasts().shown();
        // Exactly one new toast is expected: with three shown before, anything but four gives the
        // marker text, which equals no expected document and so fails the caller's comparison.
        if (shown.size() != shown_before + 1) return "<no toast>";
        return shown.back().toast.document;
    }

    test::TestApp t;
};

// Ends inside the open binding element, so the text lines can follow directly; kBindingEnd closes
// binding and visual, and the toast element is closed by whoever joins the pieces.
constexpr std::string_view kHead = R"(<toast launch="open"><visual><binding template="ToastGeneric">)";
// The opening expected once a toast has buttons. It differs from kHead only in the two extra
// attributes on the toast element.
constexpr std::string_view kReminderHead =
    R"(<toast launch="open" scenario="reminder" useButtonStyle="true"><visual><binding template="ToastGeneric">)";
constexpr std::string_view kBindingEnd = "</binding></visual>";

// Joins the expected document of a toast without buttons. The tail goes after the visual part and
// before the closing toast tag: lines "<text>T</text>" with the audio element as tail give head,
// text, binding end, audio, "</toast>".
std::string plain(std::string_view lines, std::string_view tail = "") {
    return std::string(kHead) + std::string(lines) + std::string(kBindingEnd) + std::string(tail) + "</toast>";
}

TEST_F(ToastDocument, is_built_from_the_templates) {
    struct Case {
        const char* what;
        json aviso;
        std::string document;
    };
    // Rows are full documents compared as exact text, so element order and missing elements count
    // as much as content. In the positional row the first three items are id, title and subtitle,
    // and the final false turns the sound off.
    const std::vector<Case> cases = {
        {"title only, sound on", {{"id", "a"}, {"titulo", "Oi"}}, plain("<text>Oi</text>")},
        {"all three lines in order",
         {{"id", "a"}, {"titulo", "T"}, {"subtitulo", "S"}, {"corpo", "C"}},
         plain("<text>T</text><text>S</text><text>C</text>")},
        {"empty title still gives its line", {{"id", "a"}, {"titulo", ""}}, plain("<text></text>")},
        {"blank subtitle (spaces, tab, no-break space) gives no line",
         {{"id", "a"}, {"titulo", "T"}, {"subtitulo", " \t\u00a0\u2003"}, {"corpo", "C"}},
         plain("<text>T</text><text>C</text>")},
        {"body keeps its leading and trailing blanks",
         {{"id", "a"}, {"titulo", "T"}, {"corpo", " meio "}},
         plain("<text>T</text><text> meio </text>")},
        {"null optional texts count as absent",
         {{"id", "a"},
          {"titulo", "T"},
          {"subtitulo", nullptr},
          {"corpo", nullptr},
          {"grupo", nullptr},
          {"categoria", nullptr}},
         plain("<text>T</text>")},
        {"silent toast ends with the audio element",
         {{"id", "a"}, {"titulo", "T"}, {"som", false}},
         plain("<text>T</text>", R"(<audio silent="true"/>)")},
        {"sound explicitly on adds nothing", {{"id", "a"}, {"titulo", "T"}, {"som", true}}, plain("<text>T</text>")},
        {"unknown category: no actions, no reminder attributes",
         {{"id", "a"}, {"titulo", "T"}, {"categoria", "nao-registrada"}},
         plain("<text>T</text>")},
        {"markup is escaped, entities escaped again",
         {{"id", "a"}, {"titulo", "<b>&\"'</b>"}, {"corpo", "&lt;i&gt;"}},
         plain("<text>&lt;b&gt;&amp;&quot;&apos;&lt;/b&gt;</text><text>&amp;lt;i&amp;gt;</text>")},
        {"positional record", json::array({"a", "T", "S", nullptr, "g", nullptr, false}),
         plain("<text>T</text><text>S</text>", R"(<audio silent="true"/>)")},
    };
    // Uses EXPECT so that one wrong row does not hide the others; the row's description tells
    // which one failed. The id "a" repeats on purpose-neutral ground: each show must still add a
    // toast.
    for (const auto& c : cases) EXPECT_EQ(document_of(c.aviso), c.document) << c.what;
}

TEST_F(ToastDocument, seven_buttons_show_the_first_five_with_the_reminder_attributes) {
    auto doc = document_of({{"id", "a"}, {"titulo", "T"}, {"categoria", "sete"}, {"som", false}});
    std::string actions = "<actions>";
    // The loop stops at 5 although the category has seven entries: the first five are kept in
    // their registered order and the rest are dropped.
    for (int i = 1; i <= 5; ++i) {
        actions += R"(<action content="B)" + std::to_string(i) + R"(" arguments="b)" + std::to_string(i) +
                   R"(" activationType="foreground"/>)";
    }
    actions += "</actions>";
    EXPECT_EQ(doc, std::string(kReminderHead) + "<text>T</text>" + std::string(kBindingEnd) + actions +
                       R"(<audio silent="true"/></toast>)");
    EXPECT_EQ(doc.find("b6"), std::string::npos);
    EXPECT_EQ(doc.find("b7"), std::string::npos);
    // The button list handed over beside the document must be cut in the same way, or the two
    // would disagree about which buttons exist.
    auto toast = t.toasts().last().toast;
    // Fatal because the next line reads index 4, which would be out of bounds in a shorter list.
    ASSERT_EQ(toast.buttons.size(), 5u);
    EXPECT_EQ(toast.buttons[4].id, "b5");
}

TEST_F(ToastDocument, a_destructive_button_carries_the_critical_style) {
    auto doc = document_of({{"id", "a"}, {"titulo", "T"}, {"categoria", "uma"}});
    EXPECT_NE(
        doc.find(
            R"(<actions><action content="Apagar" arguments="apagar" activationType="foreground" hint-buttonStyle="Critical"/></actions>)"),
        std::string::npos)
        << doc;
}

// Both values end up inside quoted attributes, so a raw quote in an id would close the attribute
// early. The id a"b&lt; must come out as a&quot;b&amp;lt;: text that already looks like an entity
// is still plain text.
TEST_F(ToastDocument, button_captions_and_ids_are_escaped) {
    ASSERT_TRUE(t.invoke(
        "notifications_categories",
        {{"categorias",
          json::array({{{"id", "x"}, {"acoes", json::array({{{"id", "a\"b&lt;"}, {"rotulo", "<Sim>"}}})}}})}}));
    auto doc = document_of({{"id", "a"}, {"titulo", "T"}, {"categoria", "x"}});
    EXPECT_NE(doc.find(R"(<action content="&lt;Sim&gt;" arguments="a&quot;b&amp;lt;" activationType="foreground"/>)"),
              std::string::npos)
        << doc;
}

// The order matters because each replacement itself contains an ampersand. Replacing "<" first
// would give "&lt;", and the later ampersand step would turn that into "&amp;lt;".
TEST(ToastXml, escapes_the_five_characters_ampersand_first) {
    EXPECT_EQ(notificacoes::escape_toast_xml(R"(&<>"')"), "&amp;&lt;&gt;&quot;&apos;");
    EXPECT_EQ(notificacoes::escape_toast_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(notificacoes::escape_toast_xml("ção"), "ção");
}

// The limit is inclusive: 64 bytes come back unchanged and 65 become 16 lower-case hexadecimal
// digits. An empty text stays empty and is not hashed.
TEST(ToastKey, keeps_texts_up_to_64_bytes_and_hashes_longer_ones) {
    struct Case {
        std::string text;
        std::string key;
    };
    const std::string e_acute = "\u00e9";  // two bytes
    std::string forty_two_byte_chars;
    for (int i = 0; i < 40; ++i) forty_two_byte_chars += e_acute;
    const std::vector<Case> cases = {
        {"", ""},
        {"aviso-1", "aviso-1"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), "8087e9a889f8a14c"},
        {std::string(64, 'x') + "y", "7d70a42549704454"},
        // 40 characters but 80 bytes: bytes count, not characters.
        {forty_two_byte_chars, "b455665747c74705"},
        // Leading zeros are kept: always 16 digits.
        {"904-" + std::string(70, 'k'), "00008cd5cc9267e9"},
    };
    // Reports the size and not the text, since the length decides which branch a row takes.
    for (const auto& c : cases) EXPECT_EQ(toast_key(c.text), c.key) << c.text.size() << " bytes";
}

}  // namespace
}  // namespace zub
