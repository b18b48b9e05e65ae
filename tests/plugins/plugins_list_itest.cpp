// plugins_list, plugin_api and plugin_agentes against the backend on loopback (FakeBackend).
#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"

namespace zub::plugins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Drives the plugin commands of a signed-in app against a fake backend: each test scripts the
// reply of a route, invokes a command and compares the JSON value or error code that comes back.
// The constructor signs in once, so the tests start with a usable session. Scripting a route again
// replaces its earlier reply, which lets one test walk through several answers. What the app sent
// is read back from the requests the backend recorded, and format failures are also checked in the
// captured log.
class PluginsListTest : public ::testing::Test {
protected:
    PluginsListTest() : app_(test::backend_options(server_)) {
        test::sign_in_directly(app_, server_.identity(), 3600s);
    }

    // Builds an entry with all six keys present, so a test gets a bad one by erasing or
    // overwriting a single key.
    json entry(std::string id, std::string url, json icon = nullptr) {
        return {{"id", id}, {"namePt", "Vendas"}, {"nameEn", "Sales"}, {"url", url}, {"position", 2}, {"icon", icon}};
    }

    // Members are built in declaration order and app_ takes its options from server_, so the
    // server must stay first. It is then also destroyed last, after the app that talks to it.
    test::FakeBackend server_;
    test::TestApp app_;
};

TEST_F(PluginsListTest, the_list_keeps_acceptable_entries_in_order) {
    const std::string svg = "  <svg/>";
    // Eight entries go in and three come out. The upper-case id, the 65-character id, "..", the
    // ftp address and the address with a user part each cost their own entry, not the list. The
    // last entry is in array form: id, namePt, nameEn, url, position, with the icon left out.
    server_.reply("GET", "/api/v1/plugins",
                  Reply::json({{"plugins",
                                {entry("crm", "https://p.example/crm", svg), entry("Crm", "https://p.example/x"),
                                 entry(std::string(65, 'a'), "https://p.example/x"), entry("..", "https://p.example/x"),
                                 entry("ftp", "ftp://p.example/x"), entry("user", "https://u@p.example/x"),
                                 entry("pic", "https://p.example/pic", "https://p.example/icon.png"),
                                 json::array({"pos", "Pos", "Pos", "https://p.example/pos", 1.5})}}}));
    auto got = app_.invoke("plugins_list");
    ASSERT_TRUE(got) << got.error().code;
    ASSERT_EQ(got->size(), 3u);
    // The two leading spaces of the icon are part of the encoded text, so it is recognised as SVG
    // without being trimmed. The integer 2 sent as position equals 2.0 here because the JSON
    // library compares numbers across types.
    EXPECT_EQ((*got)[0], (json{{"id", "crm"},
                               {"namePt", "Vendas"},
                               {"nameEn", "Sales"},
                               {"url", "https://p.example/crm"},
                               {"position", 2.0},
                               {"icon", "data:image/svg+xml;base64," + base64::encode(svg)}}));
    // An icon given as a web address becomes null, but its entry stays in the list.
    EXPECT_TRUE((*got)[1]["icon"].is_null());
    EXPECT_EQ((*got)[2]["id"], "pos");
    EXPECT_EQ((*got)[2]["position"], 1.5);
    EXPECT_TRUE(server_.requests_to("/api/v1/plugins").front().header("authorization"));
}

TEST_F(PluginsListTest, absent_empty_and_malformed_lists) {
    struct Case {
        const char* name;
        Reply reply;
        Result<json> answer;
    };
    // A missing name or a position of the wrong type fails the whole list, unlike an unacceptable
    // id or address, which drops one entry.
    json no_name = entry("crm", "https://p.example/");
    no_name.erase("namePt");
    json text_position = entry("crm", "https://p.example/");
    text_position["position"] = "2";
    // The body is a valid empty list, so the dropped connection alone can explain the failure.
    Reply dropped = Reply::json({{"plugins", json::array()}});
    dropped.fault = Reply::Fault::drop_before_answer;
    // A null or absent list answers null and stays distinct from an empty one, which answers []. A
    // refusal takes its code from the body's error text, or from the status when there is no body,
    // as in http_500.
    const Case cases[] = {
        {"null", Reply::json({{"plugins", nullptr}}), json(nullptr)},
        {"absent", Reply::json(json::object()), json(nullptr)},
        {"empty", Reply::json({{"plugins", json::array()}}), json::array()},
        {"an entry without namePt", Reply::json({{"plugins", {no_name}}}), fail("resposta_invalida")},
        {"position as text", Reply::json({{"plugins", {text_position}}}), fail("resposta_invalida")},
        {"a refusal", Reply::json({{"error", "sem_acesso"}}, 403), fail("sem_acesso")},
        {"a bare status", Reply::empty(500), fail("http_500")},
        {"dropped", dropped, fail("sync_offline")},
    };
    for (const auto& c : cases) {
        server_.reply("GET", "/api/v1/plugins", c.reply);
        // Declared inside the loop so that each case is checked against its own capture.
        log::Capture capture;
        EXPECT_EQ(app_.invoke("plugins_list"), c.answer) << c.name;
        if (!c.answer && c.answer.error().code == "resposta_invalida") {
            EXPECT_TRUE(capture.has("a lista de plugins veio num formato inesperado")) << c.name;
        }
    }
}

TEST_F(PluginsListTest, the_relay_and_the_agents) {
    // The 201 here is the plugin's status carried inside the JSON, apart from the status of the
    // relay's own HTTP reply.
    server_.reply("POST", "/api/v1/plugins/crm/call", Reply::json({{"status", 201}, {"body", {{"ok", true}}}}));
    EXPECT_EQ(app_.invoke("plugin_api", {{"id", "crm"}, {"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}}),
              Result<json>(json{{"status", 201}, {"body", {{"ok", true}}}}));
    // The id goes into the address and is not repeated in the body.
    EXPECT_EQ(server_.requests_to("/api/v1/plugins/crm/call").back().json(),
              (json{{"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}}));
    // A null body is left out of the relayed JSON, so the backend sees the same request as for a
    // call without one.
    EXPECT_TRUE(app_.invoke("plugin_api", {{"id", "crm"}, {"method", "GET"}, {"path", "/y"}, {"body", nullptr}}));
    EXPECT_EQ(server_.requests_to("/api/v1/plugins/crm/call").back().json(), (json{{"method", "GET"}, {"path", "/y"}}));
    server_.reply("POST", "/api/v1/plugins/crm/call", Reply::json({{"status", 204}}));
    EXPECT_EQ(app_.invoke("plugin_api", {{"id", "crm"}, {"method", "GET"}, {"path", "/"}}),
              Result<json>(json{{"status", 204}, {"body", nullptr}}));
    // 65536 is one above the largest unsigned 16-bit value, 65535. It must be refused, not wrapped
    // round to 0.
    server_.reply("POST", "/api/v1/plugins/crm/call", Reply::json({{"status", 65536}}));
    log::Capture capture;
    EXPECT_EQ(app_.invoke("plugin_api", {{"id", "crm"}, {"method", "GET"}, {"path", "/"}}).error().code,
              "resposta_invalida");
    EXPECT_TRUE(capture.has("a resposta do repasse veio num formato inesperado"));
    EXPECT_EQ(app_.invoke("plugin_api", {{"id", "a/b"}, {"method", "GET"}, {"path", "/"}}).error().code,
              "parametro_invalido");

    server_.reply("GET", "/api/v1/plugins/crm/ia/agents", Reply::json({{"agents", {{{"id", "vendas"}}}}}));
    EXPECT_EQ(app_.invoke("plugin_agentes", {{"id", "crm"}, {"categoria", "vendas-b2b"}}),
              Result<json>(json{{"agents", {{{"id", "vendas"}}}}}));
    EXPECT_EQ(server_.requests_to("/api/v1/plugins/crm/ia/agents").back().query, "category=vendas-b2b");
    // These cover upper case, a leading hyphen, the empty text, a length of 121, a space and the
    // characters that would split the query into more parameters.
    for (const std::string& categoria :
         std::vector<std::string>{"Vendas", "-vendas", "", std::string(121, 'a'), "a b", "a&b=c"})
        EXPECT_EQ(app_.invoke("plugin_agentes", {{"id", "crm"}, {"categoria", categoria}}).error().code,
                  "parametro_invalido")
            << categoria;
    // 120 characters pass and the 121 above do not, which pins the limit from both sides.
    EXPECT_TRUE(app_.invoke("plugin_agentes", {{"id", "crm"}, {"categoria", std::string(120, 'a')}}));
}

}  // namespace
}  // namespace zub::plugins
