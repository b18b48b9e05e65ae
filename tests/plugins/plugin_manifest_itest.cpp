// plugin_manifest and plugin_open_link against a plugin server on loopback (FakeBackend).
#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "plugins/manifest.hpp"
#include "support/fake_backend.hpp"
#include "support/test_app.hpp"

namespace zub::plugins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Drives the plugin_manifest and plugin_open_link commands through a test app, with a fake server
// playing the plugin's host. A test first scripts the server's replies, then invokes the command,
// then looks at the answer, at the requests the server received and at the captured log. The
// manifest tests cover address and id checks, the size and time limits, refused redirects and the
// icon, which comes back embedded as a data address or as null. The link test needs no server and
// reads what reached the launcher.
const std::string kSvg = "<svg xmlns='http://www.w3.org/2000/svg'/>";

class PluginManifestTest : public ::testing::Test {
protected:
    PluginManifestTest() {
        test::TestAppOptions options;
        options.register_states = false;
        // The fake server is on loopback, so plain http has to be admitted there for the manifest
        // to be fetched at all.
        options.settings.allow_loopback_http = true;
        app_ = std::make_unique<test::TestApp>(std::move(options));
    }

    Result<json> manifest(std::string url, std::string id = "crm") {
        return app_->invoke("plugin_manifest", {{"id", id}, {"url", url}});
    }
    std::string base() const { return server_.base_url() + "/app"; }
    // Tests script the same path several times and rely on the latest reply being the one served.
    void serve_manifest(json document) { server_.reply("GET", "/app/zub-plugin.json", Reply::json(document)); }

    // Declared before app_, so it is destroyed after it: the app never outlives the server it
    // talks to.
    test::FakeBackend server_;
    std::unique_ptr<test::TestApp> app_;
};

TEST_F(PluginManifestTest, the_manifest_and_its_svg_icon) {
    // The icon address is resolved against the manifest's own address: "../img/icon.svg" seen from
    // /app/zub-plugin.json is /img/icon.svg.
    serve_manifest({{"id", "crm"}, {"ponte", 3}, {"icone", "../img/icon.svg"}, {"motor", {{"versao", 1}}}});
    server_.reply("GET", "/img/icon.svg", Reply::text(kSvg, 200, "image/svg+xml"));
    // The query and fragment belong to the plugin's page and must not reach the manifest request,
    // whose query is checked to be empty below.
    auto got = manifest(base() + "?x=1#frag");
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(*got, (json{{"id", "crm"},
                          {"ponte", 3},
                          {"icone", "data:image/svg+xml;base64," + base64::encode(kSvg)},
                          {"motor", {{"versao", 1}}}}));
    auto asked = server_.requests_to("/app/zub-plugin.json");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "");
    EXPECT_FALSE(asked[0].header("authorization"));
}

TEST_F(PluginManifestTest, argument_and_manifest_refusals) {
    serve_manifest({{"id", "outro"}});
    struct Case {
        std::string id, url;
        std::string code;
    };
    // The fourth row gets a well-formed manifest whose id is "outro" while "crm" was asked for.
    // The last row points at port 1, where no plugin is expected to answer.
    const Case cases[] = {
        {"Crm", "ftp://x/", "parametro_invalido"},  // the id is checked first
        {"crm", "ftp://plugins.example/", "plugin_url_invalida"},
        {"crm", "https://user@plugins.example/", "plugin_url_invalida"},
        {"crm", server_.base_url() + "/app", "manifesto_de_outro"},
        {"crm", "http://127.0.0.1:1/app", "plugin_fora_do_ar"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest(c.url, c.id).error().code, c.code) << c.id << " " << c.url;
}

TEST_F(PluginManifestTest, the_body_cap_redirects_and_statuses) {
    std::string head = R"({"id":"crm","ponte":1,"pad":")";
    std::string tail = R"("})";
    // The fixed parts take 29 and 2 bytes, so 65,505 letters of padding bring the body to exactly
    // 65,536.
    std::string exact = head + std::string(65'536 - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(exact.size(), 65'536u);
    // Sent in pieces of 1,000 bytes, so no single piece comes near the cap and only the running
    // total can reach it.
    server_.reply("GET", "/app/zub-plugin.json", Reply::text(exact, 200, "application/json").in_chunks(1000));
    EXPECT_TRUE(manifest(base()));
    std::string over = head + std::string(65'537 - head.size() - tail.size(), 'p') + tail;
    server_.reply("GET", "/app/zub-plugin.json", Reply::text(over, 200, "application/json").in_chunks(1000));
    EXPECT_EQ(manifest(base()).error().code, "manifesto_invalido");
    // The byte 0xff cannot occur in UTF-8, so this short body fails on its text and not on its
    // size.
    server_.reply("GET", "/app/zub-plugin.json", Reply::text("{\"id\":\"crm\",\"ponte\":1,\"x\":\"\xff\"}", 200));
    EXPECT_EQ(manifest(base()).error().code, "manifesto_invalido");
    server_.reply("GET", "/app/zub-plugin.json", Reply::empty(302).with_header("Location", "/elsewhere.json"));
    log::Capture capture;
    EXPECT_EQ(manifest(base()).error().code, "plugin_fora_do_ar");
    // A redirect counts as an error status: its target is never requested.
    EXPECT_TRUE(server_.requests_to("/elsewhere.json").empty());
    EXPECT_TRUE(capture.has("o plugin respondeu com erro"));
    server_.reply("GET", "/app/zub-plugin.json", Reply::empty(500));
    EXPECT_EQ(manifest(base()).error().code, "plugin_fora_do_ar");
}

TEST_F(PluginManifestTest, a_held_body_past_the_limit_is_a_plugin_that_is_down) {
    app_->app().ensure<PluginLimits>().request = 300ms;
    // The body keeps coming at a 100 ms pace, so a limit on silence alone would not end it; the
    // 300 ms must cover the whole request.
    Reply slow = Reply::trickle(R"({"id":"crm","ponte":1})", 100ms);
    server_.reply("GET", "/app/zub-plugin.json", slow);
    EXPECT_EQ(manifest(base()).error().code, "plugin_fora_do_ar");
    Reply held = Reply::json({{"id", "crm"}, {"ponte", 1}});
    held.hold = true;
    server_.reply("GET", "/app/zub-plugin.json", held);
    EXPECT_EQ(manifest(base()).error().code, "plugin_fora_do_ar");
    server_.release_held();
    // Only the limits stored in this app were shortened; a fresh PluginLimits still carries the
    // default of 8 seconds.
    EXPECT_EQ(PluginLimits{}.request, 8s);
}

TEST_F(PluginManifestTest, icons_that_are_not_svg_or_elsewhere_become_null) {
    struct Case {
        const char* name;
        std::string icone;
        std::optional<Reply> reply;
        // True where the icon was requested and the reply was unusable; an address refused
        // beforehand leaves no warning.
        bool logged;
    };
    const Case cases[] = {
        {"404", "icon.svg", Reply::empty(404), true},
        {"a PNG", "icon.svg", Reply::text("\x89PNG\r\n\x1a\n", 200, "image/png"), true},
        {"another host", "https://other.example/icon.svg", std::nullopt, false},
        {"another port", "http://127.0.0.1:1/icon.svg", std::nullopt, false},
        {"data address", "data:image/svg+xml;base64,PHN2Zy8+", std::nullopt, false},
    };
    for (const auto& c : cases) {
        serve_manifest({{"id", "crm"}, {"ponte", 1}, {"icone", c.icone}});
        if (c.reply) server_.reply("GET", "/app/icon.svg", *c.reply);
        // A new capture for each row keeps one row's warning from satisfying the next.
        log::Capture capture;
        auto got = manifest(base());
        // A bad icon must not cost the plugin its manifest: the call still succeeds and only that
        // field is null.
        ASSERT_TRUE(got) << c.name << ": " << got.error().code;
        EXPECT_TRUE((*got)["icone"].is_null()) << c.name;
        EXPECT_EQ(capture.has("o ícone do plugin não veio como SVG"), c.logged) << c.name;
    }
}

TEST_F(PluginManifestTest, open_link_takes_https_addresses_only) {
    // The address must reach the launcher unchanged, query and fragment included.
    EXPECT_EQ(app_->invoke("plugin_open_link", {{"url", "https://docs.example/a?b=1#c"}}), Result<json>(json(nullptr)));
    EXPECT_EQ(app_->launcher().opened(), (std::vector<std::string>{"https://docs.example/a?b=1#c"}));
    for (std::string url : {"http://docs.example/", "mailto:a@b.example", "file:///etc/passwd", "not a url"})
        EXPECT_EQ(app_->invoke("plugin_open_link", {{"url", url}}).error().code, "parametro_invalido") << url;
    // The address is valid here, so "interno" can only come from the launcher's failure.
    app_->launcher().fail_with("no handler");
    EXPECT_EQ(app_->invoke("plugin_open_link", {{"url", "https://docs.example/"}}).error().code, "interno");
}

}  // namespace
}  // namespace zub::plugins
