// plugin_motor_abrir and the other engine commands through the dispatcher: manifest and signed
// package from a loopback server, the fake_engine helper as the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/session.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/motor/instalar_motor.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"
#include "support/test_app.hpp"

namespace zub::plugins::execucao {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Runs the engine commands from end to end: a fake server offers a manifest, a package and its
// signature, and the package holds a helper program that is installed and started as a real
// process. Opening yields a channel, lines and the exit come back as "plugin-motor" events, and
// closing ends the channel. Engines report from outside the test's thread, so the tests poll for
// events. A signed-in session is needed before an engine may start, and the fixture ends the
// engines still running before the app goes away.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class PluginMotorAbrirTest : public ::testing::Test {
protected:
    PluginMotorAbrirTest() {
        test::TestAppOptions options;
        options.register_states = false;
        options.settings.allow_loopback_http = true;
        // The app checks packages against this key, so what signer_ signs below is accepted.
        options.settings.plugins_pubkey = signer_.public_key_base64();
        app_ = std::make_unique<test::TestApp>(std::move(options));
        // Shortens the wait in the kill sequence so that teardown does not hold up each test.
        app_->app().ensure<MotorWaits>().kill_grace = 300ms;
        // Without ZUB_BUILD_DIR the helper is looked for in the working directory. A file that
        // cannot be opened reads as empty text, so a wrong directory shows up later, as an engine
        // that does not start.
        const char* build = std::getenv("ZUB_BUILD_DIR");
        auto engine = read_file(fs::path(build ? build : ".") / "zub_helper_fake_engine");
        // The mode matters: the engine is executed, so its entry carries the execute bits.
        package_ = test::make_tar_gz({test::TarEntry::file("engine", engine, 0755)});
        std::string plat(motor::kPlataforma);
        server_.reply(
            "GET", "/app/zub-plugin.json",
            Reply::json(
                {{"id", "crm"},
                 {"ponte", 1},
                 {"motor", {{"versao", "1.0"}, {"executavel", "engine"}, {"base", server_.base_url() + "/pkg"}}}}));
        // Follows from the manifest: base, then version, then platform, which gives /pkg/1.0/ and
        // the platform name before ".tar.gz".
        package_path_ = "/pkg/1.0/" + plat + ".tar.gz";
        server_.reply("GET", package_path_, Reply::text(package_, 200, "application/gzip"));
        // The signature is served beside the package under the same path plus ".minisig", and its
        // comment names the plugin, version and platform the package is meant for.
        server_.reply("GET", package_path_ + ".minisig",
                      Reply::text(signer_.sign(package_, "zub-plugin=crm versao=1.0 plataforma=" + plat)));
    }
    // Engines are separate processes that would outlast the test. They are killed and waited for
    // here, while app_ still exists, since members are destroyed only after this body.
    ~PluginMotorAbrirTest() override {
        matar_todos_os_motores(app_->app());
        test::eventually([&] { return motores_vivos(app_->app()) == 0; });
    }

    // Puts a session straight into the app's cache, so no login request takes place.
    void sign_in() {
        auth::StoredSession session;
        session.access_token = "at";
        session.email = "ana.lima@orvane.com.br";
        auth::cache_session(app_->app(), session);
    }

    Result<json> abrir(json extra = json::object(), std::string dono = "p1") {
        json args = {{"id", "crm"}, {"url", server_.base_url() + "/app"}, {"dono", dono}};
        // Values in extra replace the defaults of the same name, which lets a test override id,
        // url or dono as well as add fields.
        if (extra.is_object()) args.update(extra);
        return app_->invoke("plugin_motor_abrir", args);
    }

    // The engine events share one event name and differ by the "evento" field inside the payload;
    // the order of emission is kept.
    std::vector<json> events(std::string_view evento) {
        std::vector<json> out;
        for (const auto& e : app_->events().named("plugin-motor")) {
            auto p = json::parse(e.payload);
            if (p["evento"] == evento) out.push_back(p);
        }
        return out;
    }

    test::MinisignSigner signer_;
    test::FakeBackend server_;
    std::unique_ptr<test::TestApp> app_;
    std::string package_;
    std::string package_path_;
};

TEST_F(PluginMotorAbrirTest, installs_starts_talks_and_closes) {
    sign_in();
    auto canal = abrir({{"args", {"echo"}}, {"sessao", nullptr}});
    ASSERT_TRUE(canal) << canal.error().code;
    ASSERT_TRUE(canal->is_string());
    ASSERT_FALSE(events("motor.baixando").empty());
    EXPECT_EQ(events("motor.baixando").back()["dono"], "p1");
    // The same dono and sessao: the same engine, without reading the manifest again.
    server_.clear_requests();
    // Leaving sessao out equals sending null, as the first call did. The other address is not
    // looked at, because the running engine is found first.
    EXPECT_EQ(abrir({{"url", "https://elsewhere.example/"}}), canal);
    EXPECT_TRUE(server_.requests().empty());

    EXPECT_EQ(app_->invoke("plugin_motor_enviar", {{"dono", "p1"}, {"canal", *canal}, {"linha", "oi"}}), json(nullptr));
    // The line goes through the engine process and back, so it arrives some time after the send
    // command has answered.
    ASSERT_TRUE(test::eventually([&] { return !events("motor.linha").empty(); }));
    EXPECT_EQ(events("motor.linha")[0]["dados"], (json{{"canal", *canal}, {"linha", "oi"}}));
    EXPECT_EQ(app_->invoke("plugin_motor_fechar", {{"dono", "p1"}, {"canal", *canal}}), json(nullptr));
    ASSERT_TRUE(test::eventually([&] { return !events("motor.fechou").empty(); }));
    EXPECT_EQ(events("motor.fechou")[0]["dados"], (json{{"canal", *canal}, {"codigo", 0}}));
    // The channel is gone once the engine has exited, so closing it twice is an error and not a
    // repeated success.
    EXPECT_EQ(app_->invoke("plugin_motor_fechar", {{"dono", "p1"}, {"canal", *canal}}).error().code, "canal_fechado");
}

TEST_F(PluginMotorAbrirTest, argument_refusals) {
    struct Case {
        json extra;
        std::string code;
    };
    // No test user is signed in, yet the answers name the argument: these checks come before the
    // session check, which would answer "sem_permissao".
    const Case cases[] = {
        {{{"id", "Crm"}}, "parametro_invalido"},        {{{"dono", "p 1"}}, "parametro_invalido"},
        {{{"sessao", "a b"}}, "parametro_invalido"},    {{{"env", {{"ZUB_X", "1"}}}}, "parametro_invalido"},
        {{{"url", "ftp://x/"}}, "plugin_url_invalida"},
    };
    for (const auto& c : cases) {
        auto got = abrir(c.extra, "refusals");
        ASSERT_FALSE(got) << c.extra.dump();
        EXPECT_EQ(got.error().code, c.code) << c.extra.dump();
    }
    // A value of another type is the bridge's argument error.
    auto bad = abrir({{"env", {{"X", 1}}}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().code.find("invalid args `env`"), std::string::npos);
}

TEST_F(PluginMotorAbrirTest, without_a_signed_in_user_the_engine_is_installed_but_not_started) {
    EXPECT_EQ(abrir().error().code, "sem_permissao");
    // The refusal comes after installation: the package was fetched once although no process was
    // started.
    EXPECT_EQ(server_.requests_to(package_path_).size(), 1u);
    EXPECT_EQ(motores_vivos(app_->app()), 0u);
}

TEST_F(PluginMotorAbrirTest, a_dono_closed_during_the_download_starts_nothing) {
    sign_in();
    auto held = Reply::text(package_, 200, "application/gzip");
    // Holding the package reply freezes the opening in mid-download, which makes the moment of the
    // close below certain and not a matter of timing.
    held.hold = true;
    server_.reply("GET", package_path_, held);
    Result<json> got;
    std::thread opener([&] { got = abrir({{"args", {"sleep"}}}); });
    // The close must come after the download has begun; otherwise it would test a dono that was
    // closed before opening.
    ASSERT_TRUE(test::eventually([&] { return !server_.requests_to(package_path_).empty(); }));
    EXPECT_EQ(app_->invoke("plugin_motor_fechar_todos", {{"dono", "p1"}}), json(nullptr));
    server_.release_held();
    // The thread writes got, so it may be read only after the join.
    opener.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "canal_fechado");
    EXPECT_EQ(motores_vivos(app_->app()), 0u);
    // Closing everything marks the dono itself: a later opening under "p1" is refused too, while
    // "p2" is unaffected.
    EXPECT_EQ(abrir(json::object(), "p1").error().code, "canal_fechado");
    EXPECT_TRUE(abrir({{"args", {"sleep"}}}, "p2"));
}

TEST_F(PluginMotorAbrirTest, a_manifest_without_an_engine) {
    sign_in();
    // Takes the place of the fixture's manifest and leaves out "motor"; with a user signed in, the
    // missing engine is the sole reason to refuse.
    server_.reply("GET", "/app/zub-plugin.json", Reply::json({{"id", "crm"}, {"ponte", 1}}));
    EXPECT_EQ(abrir().error().code, "motor_indisponivel");
}

}  // namespace
}  // namespace zub::plugins::execucao
