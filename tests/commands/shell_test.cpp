/*
 * Runs the `open_link` and `open_manual_download` commands through a TestApp and checks three
 * results: the reply, the addresses the app's launcher was given, and the log records. A
 * log::Capture is set up before the invoke it watches, so records from that call land in it. On
 * failure the two commands differ: `open_link` answers the fixed code `interno` and logs the
 * launcher's text as a warning, while `open_manual_download` answers that text itself and logs
 * nothing.
 */
#include <gtest/gtest.h>

#include "commands/shell.hpp"
#include "lib/log.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// One test wants this text absent and another compares it with the logged message. When the
// command's warning is reworded, change it here too, or the absence check would pass without
// proving anything.
constexpr std::string_view kWarnText = "não deu para abrir o link fora do app";

bool logged_warn(const log::Capture& capture) {
    return capture.has(kWarnText);
}

TEST(OpenLink, hands_accepted_addresses_to_the_system_in_their_normalised_form) {
    struct Case {
        std::string url;
        std::string opened;
    };
    // Web addresses gain a root path, lose dot segments (`/a/../b` becomes `/b`) and get a
    // lower-case scheme and host, while the path `/Doc` keeps its case. In the mailto subject, `á`
    // becomes its two UTF-8 bytes, `%C3%A1`. For the application schemes only the scheme changes
    // case; the bars and `%3a` pass through as written.
    const std::vector<Case> cases = {
        {"https://example.com", "https://example.com/"},
        {"http://example.com/a/../b?x=1", "http://example.com/b?x=1"},
        {"HTTPS://Example.COM/Doc", "https://example.com/Doc"},
        {"mailto:alguem@example.com?subject=Olá", "mailto:alguem@example.com?subject=Ol%C3%A1"},
        {"msteams:/l/meetup-join/19%3ameeting", "msteams:/l/meetup-join/19%3ameeting"},
        {"ms-word:ofe|u|https://x.example/a.docx", "ms-word:ofe|u|https://x.example/a.docx"},
        {"onenote:https://x.example/n", "onenote:https://x.example/n"},
        {"ms-excel:ofv|u|https://x.example/a.xlsx", "ms-excel:ofv|u|https://x.example/a.xlsx"},
        {"ms-visio:ofv|u|https://x.example/a.vsdx", "ms-visio:ofv|u|https://x.example/a.vsdx"},
        {"ms-access:ofv|u|https://x.example/a.accdb", "ms-access:ofv|u|https://x.example/a.accdb"},
        {"ms-project:ofv|u|https://x.example/a.mpp", "ms-project:ofv|u|https://x.example/a.mpp"},
        {"MS-PowerPoint:ofv|u|https://x.example/a.pptx", "ms-powerpoint:ofv|u|https://x.example/a.pptx"},
    };
    for (const auto& c : cases) {
        // A fresh app per row keeps earlier addresses out of the launcher's list, so comparing the
        // whole vector also proves that exactly one address was handed over.
        test::TestApp t;
        log::Capture capture;
        auto r = t.invoke("open_link", {{"url", c.url}});
        ASSERT_TRUE(r) << c.url << " -> " << r.error().code;
        EXPECT_EQ(*r, json(nullptr));
        EXPECT_EQ(t.launcher().opened(), std::vector<std::string>{c.opened}) << c.url;
        EXPECT_FALSE(logged_warn(capture));
    }
}

TEST(OpenLink, refuses_other_addresses_with_parametro_invalido_and_logs_nothing) {
    test::TestApp t;
    log::Capture capture;
    for (const std::string url :
         {"javascript:alert(1)", "file:///etc/passwd", "ftp://files.example/x", "data:text/html,<b>x</b>",
          "tel:+5511999", "about:blank", "ws://example.com", "smb://server/share", "ms-settings:privacy",
          "not an address", "", "example.com", "https://", "http:", "//example.com/x", "https://exa mple.com"}) {
        auto r = t.invoke("open_link", {{"url", url}});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().code, "parametro_invalido") << url;
    }
    // App and capture are shared by the whole loop, so these two checks cover every address in the
    // list at once.
    EXPECT_TRUE(t.launcher().opened().empty());
    EXPECT_TRUE(capture.records().empty()) << capture.text();
}

TEST(OpenLink, reads_url_with_the_bridge_texts) {
    test::TestApp t;
    EXPECT_EQ(t.invoke("open_link").error().code,
              "invalid args `url` for command `open_link`: command open_link missing required key url");
    EXPECT_EQ(t.invoke("open_link", {{"url", 5}}).error().code,
              "invalid args `url` for command `open_link`: invalid type: integer `5`, expected a string");
    // A null value counts as present with the wrong type, while `URL` in capitals counts as
    // missing, because keys are matched by case.
    EXPECT_EQ(t.invoke("open_link", {{"url", nullptr}}).error().code,
              "invalid args `url` for command `open_link`: invalid type: null, expected a string");
    EXPECT_EQ(t.invoke("open_link", {{"URL", "https://example.com"}}).error().code,
              "invalid args `url` for command `open_link`: command open_link missing required key url");
    EXPECT_TRUE(t.launcher().opened().empty());
}

TEST(OpenLink, a_failed_hand_over_answers_interno_and_warns_with_error_and_scheme) {
    test::TestApp t;
    t.launcher().fail_with("Nenhum aplicativo registrado");
    log::Capture capture;
    // The upper-case scheme makes the `esquema` field below prove that the normalised scheme is
    // logged; the rest of the address stays out of the record.
    auto r = t.invoke("open_link", {{"url", "MAILTO:a@example.com"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "interno");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "zub_desktop_lib::visualizador");
    EXPECT_EQ(records[0].message, kWarnText);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(records[0].fields, (Fields{{"error", "Nenhum aplicativo registrado"}, {"esquema", "mailto"}}));
}

TEST(OpenManualDownload, opens_the_backend_download_page_for_the_platform) {
    test::TestApp product;
    ASSERT_TRUE(product.invoke("open_manual_download", {{"ignored", true}}));
    EXPECT_EQ(product.launcher().opened(),
              std::vector<std::string>{Settings::from_build().backend_url + "/baixar/windows"});

    test::TestAppOptions options;
    options.settings.backend_url = "https://backend.example";
    test::TestApp t(options);
    auto r = t.invoke("open_manual_download");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(nullptr));
    EXPECT_EQ(t.launcher().opened(), std::vector<std::string>{"https://backend.example/baixar/windows"});
}

TEST(OpenManualDownload, a_failure_answers_the_system_error_text_unchanged_and_logs_nothing) {
    test::TestApp t;
    t.launcher().fail_with("Failed to execute default handler: No such file or directory");
    log::Capture capture;
    auto r = t.invoke("open_manual_download");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "Failed to execute default handler: No such file or directory");
    EXPECT_TRUE(capture.records().empty()) << capture.text();
}

}  // namespace
}  // namespace zub
