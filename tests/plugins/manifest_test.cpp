/*
 * Pins down, case by case, how a plugin's id, address, icon and manifest are accepted or refused
 * before anything is loaded or run. Most tests are tables: each row pairs an input with the
 * expected result, and one loop feeds every row to the function and prints the input on a
 * mismatch. The address functions build on each other, since an icon is resolved against a base
 * that was normalised first. The manifest is read in two stages, first the outer fields and then,
 * by a separate function, the engine section. No state is shared between the tests.
 */
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins {
namespace {

using nlohmann::json;

// The length limit is met from both sides: 64 characters pass, 65 and zero fail. Dots are allowed
// even in front, as in "..a", but an id made of dots alone is refused, because "." and ".." would
// name folders in a path.
TEST(PluginId, the_rule_table) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"crm", true},   {"a.b-c_d9", true}, {std::string(64, 'a'), true},
        {"..a", true},   {"", false},        {std::string(65, 'a'), false},
        {"Crm", false},  {"c rm", false},    {".", false},
        {"..", false},   {"...", false},     {"a/b", false},
        {"café", false}, {"a%2f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_plugin_id(c.id), c.valid) << c.id;
}

// An accepted address loses its query and fragment, its default port and any "..", and always
// gains a closing slash. That slash matters for relative addresses: "icon.svg" against ".../app/"
// stays inside app, while against ".../app" it would replace that last segment.
TEST(PluginAddress, normalised_base_addresses) {
    struct Case {
        std::string text;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"https://plugins.example/app?x=1#top", "https://plugins.example/app/"},
        {"https://plugins.example/app/", "https://plugins.example/app/"},
        {"https://plugins.example/index.html", "https://plugins.example/index.html/"},
        {"https://plugins.example", "https://plugins.example/"},
        {"https://plugins.example:443/a", "https://plugins.example/a/"},
        {"https://plugins.example:8443/a", "https://plugins.example:8443/a/"},
        {"HTTPS://Plugins.Example/a/../b", "https://plugins.example/b/"},
        {"https://user@plugins.example/", std::nullopt},
        {"https://:pw@plugins.example/", std::nullopt},
        {"https://user:pw@plugins.example/", std::nullopt},
        {"http://plugins.example/", std::nullopt},
        {"http://127.0.0.1:9/", std::nullopt},
        {"ftp://plugins.example/", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"/relative", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto base = normalizar_url_do_plugin(c.text);
        // Turning both outcomes into an optional text lets one comparison cover accepted and
        // refused rows; href is read only when there is a result.
        EXPECT_EQ(base ? std::optional(base->href) : std::nullopt, c.base) << c.text;
    }
    // The same host and port are refused in the table above, so plain http depends on the caller
    // passing the loopback option, and even then only for a loopback host.
    EXPECT_EQ(normalizar_url_do_plugin("http://127.0.0.1:9/p", PlainHttp::loopback)->href, "http://127.0.0.1:9/p/");
    EXPECT_FALSE(normalizar_url_do_plugin("http://example.org/p", PlainHttp::loopback));
}

// The origin is scheme, host and port together, compared after the address is resolved.
// "../shared/icon.svg" may therefore leave the plugin's folder, ":443" equals the https default
// and passes, and ":444" or "//other.example" fails.
TEST(PluginAddress, icons_stay_on_the_plugins_origin) {
    auto base = *normalizar_url_do_plugin("https://plugins.example/apps/crm/");
    struct Case {
        std::string icone;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"icon.svg", "https://plugins.example/apps/crm/icon.svg"},
        {"./img/icon.svg?v=2", "https://plugins.example/apps/crm/img/icon.svg?v=2"},
        {"../shared/icon.svg", "https://plugins.example/apps/shared/icon.svg"},
        {"/icon.svg", "https://plugins.example/icon.svg"},
        {"https://plugins.example/x.svg", "https://plugins.example/x.svg"},
        {"https://plugins.example:443/x.svg", "https://plugins.example/x.svg"},
        {"https://plugins.example:444/x.svg", std::nullopt},
        {"https://other.example/x.svg", std::nullopt},
        {"//other.example/x.svg", std::nullopt},
        {"http://plugins.example/x.svg", std::nullopt},
        {"data:image/svg+xml,<svg/>", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(url_do_icone(base, c.icone), c.address) << c.icone;
}

TEST(PluginIcon, svg_texts_become_data_addresses) {
    // Encodes the whole text, so the expected values also prove that leading blanks and the XML
    // declaration are kept in the result and skipped only for the check.
    auto data = [](std::string text) { return "data:image/svg+xml;base64," + base64::encode(text); };
    struct Case {
        std::string text;
        std::optional<std::string> address;
    };
    // The size cap counts bytes of the text before encoding: "<svg>" is 5 bytes, so 65,531 more
    // make 65,536 and pass, and one further byte is refused.
    const Case cases[] = {
        {"<svg/>", data("<svg/>")},
        {"  \n\u00a0<svg width='1'/>", data("  \n\u00a0<svg width='1'/>")},
        {"<?xml version='1.0'?>\n<svg/>", data("<?xml version='1.0'?>\n<svg/>")},
        {"<?xml version='1.0'?><html/>", std::nullopt},
        {"<SVG/>", std::nullopt},
        {"https://x/icon.png", std::nullopt},
        {"\x89PNG\r\n", std::nullopt},
        {"<svg>" + std::string(65'536 - 5, 'x'), data("<svg>" + std::string(65'536 - 5, 'x'))},
        {"<svg>" + std::string(65'536 - 4, 'x'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(icone_em_data_url(c.text), c.address) << c.text.substr(0, 20);
}

TEST(PluginManifest, reading_rules) {
    struct Case {
        std::string body;
        std::expected<std::uint64_t, std::string> ponte;
    };
    // The id is checked before ponte, so {"id":"outro"} reports another plugin's manifest although
    // its ponte is missing too. ponte must be written as a positive integer: 1.0 and 1e0 are
    // refused despite equalling 1, and the largest 64-bit value must survive unrounded. A repeated
    // key is refused even when both values agree.
    const Case cases[] = {
        {R"({"id":"crm","ponte":1})", 1u},
        {R"({"id":"crm","ponte":18446744073709551615})", 18446744073709551615u},
        {R"({"id":"crm","ponte":0})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":-1})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":1.5})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":1.0})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":1e0})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":"1"})", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm"})", std::unexpected("manifesto_invalido")},
        {R"({"id":"outro"})", std::unexpected("manifesto_de_outro")},
        {R"({"ponte":1})", std::unexpected("manifesto_de_outro")},
        {R"({"id":1,"ponte":1})", std::unexpected("manifesto_de_outro")},
        {R"([1])", std::unexpected("manifesto_invalido")},
        {R"({"id":"crm","ponte":1,"id":"crm"})", std::unexpected("manifesto_invalido")},
        {"not json", std::unexpected("manifesto_invalido")},
    };
    for (const auto& c : cases) {
        auto m = ler_manifesto(c.body, "crm");
        using Read = std::expected<std::uint64_t, std::string>;
        Read got = m ? Read(m->ponte) : Read(std::unexpected(m.error()));
        EXPECT_EQ(got, c.ponte) << c.body;
    }
    auto m = ler_manifesto(R"({"id":"crm","ponte":2,"icone":"i.svg","motor":{"versao":"x"},"extra":[]})", "crm");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->icone, "i.svg");
    // The engine section is kept as raw JSON: this one lacks executavel and base and still reads.
    // The inner parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(m->motor, (json{{"versao", "x"}}));
    // An optional field of the wrong type counts as absent and does not fail the manifest.
    m = ler_manifesto(R"({"id":"crm","ponte":2,"icone":3,"motor":7})", "crm");
    EXPECT_FALSE(m->icone);
    EXPECT_FALSE(m->motor);
}

TEST(PluginManifest, the_engine_section) {
    json good = {{"versao", "1.2.0-beta+5"}, {"executavel", "motor.exe"}, {"base", "https://pkg.example/motores/"}};
    auto read = ler_motor_do_manifesto(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->versao, "1.2.0-beta+5");
    EXPECT_EQ(read->executavel, "motor.exe");
    EXPECT_EQ(read->base, "https://pkg.example/motores");
    // Works on a copy of the good section, so each case differs from it in exactly one key and a
    // refusal can only come from that key.
    auto with = [&](std::string key, json value) {
        json m = good;
        m[key] = std::move(value);
        return ler_motor_do_manifesto(m);
    };
    EXPECT_EQ(with("base", "https://pkg.example")->base, "https://pkg.example");
    // All closing slashes go, not just one, which leaves a base that a path can be joined to with
    // a single slash.
    EXPECT_EQ(with("base", "https://pkg.example/a//")->base, "https://pkg.example/a");
    EXPECT_EQ(with("versao", std::string(32, '1'))->versao, std::string(32, '1'));
    // Every refusal gives the same error, whichever key is at fault. A version may contain "-" but
    // not begin with it, and 33 characters are one too many.
    const std::pair<std::string, json> refused[] = {
        {"versao", "-1"},
        {"versao", ""},
        {"versao", std::string(33, '1')},
        {"versao", 1},
        {"executavel", "a/b"},
        {"executavel", ".hidden"},
        {"executavel", std::string(65, 'a')},
        {"executavel", "mötor"},
        {"base", "https://pkg.example/?q=1"},
        {"base", "https://pkg.example/#f"},
        {"base", "http://pkg.example/"},
        {"base", "https://u@pkg.example/"},
        {"base", "not an address"},
    };
    for (const auto& [key, value] : refused) EXPECT_EQ(with(key, value).error(), "motor_indisponivel") << key << value;
    // Leaving a key out is refused in the same way as giving it a bad value.
    json missing = good;
    missing.erase("base");
    EXPECT_EQ(ler_motor_do_manifesto(missing).error(), "motor_indisponivel");
    EXPECT_TRUE(nome_seguro("motor.exe"));
    EXPECT_FALSE(nome_seguro(""));
}

}  // namespace
}  // namespace zub::plugins
