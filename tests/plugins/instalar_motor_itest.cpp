// instalar_motor against a package server on loopback (FakeBackend), with packages written by
// libarchive and signatures made in the test. Every refusal leaves no file under the data folder
// and nothing in a folder outside it that the package aims at.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "plugins/motor/desempacotar.hpp"
#include "plugins/motor/instalar_motor.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/test_pki.hpp"
#include "support/tls_file_server.hpp"

namespace zub::plugins::motor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::TarEntry;

const std::string kPlat(kPlataforma);
const std::string kEngine = "#!engine\n";

std::string comment_for(std::string plugin = "crm", std::string versao = "1.0", std::string plat = kPlat) {
    return "zub-plugin=" + plugin + " versao=" + versao + " plataforma=" + plat;
}

// Every file and link under `root` (folders alone do not count), relative.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    // With the error code, a missing root ends the walk at once and gives an empty list, so
    // "nothing was left" also holds when the folder was not created.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Links are not followed: a link to a folder is listed as an entry of its own instead of
        // being taken for a folder.
        auto status = it->symlink_status();
        if (!fs::is_directory(status)) out.push_back(fs::relative(it->path(), root).string());
        // An unpacking folder left behind is listed even when it is empty, which the rule above
        // would hide.
        if (it->path().filename().string().starts_with(".extraindo-")) out.push_back(it->path().string());
    }
    // Directory order is unspecified, so the list is sorted to compare with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
}

// Ties a signer, a package server and an app together: the app is built with the signer's public
// key, publish() puts a package and its signature on the server, and install() runs the real
// installation against it. mutex_ guards events_, because the emitter runs wherever the
// installation runs and two installations may overlap.
class InstalarMotorTest : public ::testing::Test {
protected:
    InstalarMotorTest() { make_app(signer_.public_key_base64()); }

    // Can be called again to change the key. The old app is destroyed before the next one is
    // built, and the limits belong to the app, so a test that changes limits has to do so after
    // this call.
    void make_app(std::string key) {
        app_.reset();
        test::TestAppOptions options;
        options.register_states = false;
        // FakeBackend answers over plain http on loopback, which the app has to be told to accept.
        options.settings.allow_loopback_http = true;
        options.settings.plugins_pubkey = std::move(key);
        app_ = std::make_unique<test::TestApp>(std::move(options));
        auto& limits = app_->app().ensure<MotorLimits>();
        // Short enough for the stalled download test to give up well before its second chunk
        // arrives after 4000 ms.
        limits.low_speed = http::LowSpeed{1000ms, 1};
        limits.connect = 5000ms;
    }

    // The path that url_do_pacote gives for the base address in motor(): for version 2.0,
    // "/pkg/2.0/", the platform word and ".tar.gz".
    std::string package_path(std::string versao = "1.0") const { return "/pkg/" + versao + "/" + kPlat + ".tar.gz"; }
    // The signature is served at the package's own path with ".minisig" added. Publishing the same
    // version again replaces both answers.
    void publish(const std::string& package, const std::string& signature, std::string versao = "1.0") {
        server_.reply("GET", package_path(versao), Reply::text(package, 200, "application/gzip"));
        server_.reply("GET", package_path(versao) + ".minisig", Reply::text(signature));
    }
    // The version goes both into the path and into the signed comment. If the two differed, the
    // signature would be refused.
    void publish_signed(const std::string& package, std::string versao = "1.0") {
        publish(package, signer_.sign(package, comment_for("crm", versao)), versao);
    }

    MotorDoManifesto motor(std::string versao = "1.0", std::string executavel = "engine") const {
        return MotorDoManifesto{std::move(versao), server_.base_url() + "/pkg", std::move(executavel)};
    }

    // Blocks until the coroutine has finished on the app's executor, so the emitter may hold a
    // pointer to the fixture. The answer is the path of the executable or an error code.
    std::expected<fs::path, std::string> install(MotorDoManifesto m) {
        Emissor emissor = [this](std::string_view evento, const json& dados) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(evento), dados});
        };
        return test::co_run(app_->app().runtime().get_executor(),
                            instalar_motor(app_->app(), "crm", std::move(m), std::move(emissor)));
    }
    std::expected<fs::path, std::string> install() { return install(motor()); }

    fs::path engine_root() const { return app_->data_dir() / "plugins" / "crm" / "motor"; }
    fs::path install_folder(std::string versao = "1.0") const { return engine_root() / versao / kPlat; }

    // Counts requests for the archive, not for its signature, so 0 means the installation ended
    // before the download began.
    std::size_t package_requests(std::string versao = "1.0") const {
        return server_.requests_to(package_path(versao)).size();
    }

    log::Capture capture_;
    test::MinisignSigner signer_;
    test::FakeBackend server_;
    std::unique_ptr<test::TestApp> app_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

TEST(NomeDoExecutavel, the_exe_rule_is_for_windows_words_only) {
    struct Case {
        std::string executavel, plataforma, nome;
    };
    // On Windows ".exe" is added unless the name already ends in it in lower case, hence
    // "Engine.EXE.exe". On Linux the name stays as given.
    const Case cases[] = {
        {"engine.exe", "windows-x86_64", "engine.exe"},     {"engine", "windows-x86_64", "engine.exe"},
        {"Engine.EXE", "windows-x86_64", "Engine.EXE.exe"}, {"engine", "linux-x86_64", "engine"},
        {"engine.exe", "linux-aarch64", "engine.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(nome_do_executavel(c.executavel, c.plataforma), c.nome) << c.executavel;
    EXPECT_EQ(url_do_pacote("https://p.example/m", "2.1", "linux-x86_64"),
              "https://p.example/m/2.1/linux-x86_64.tar.gz");
}

TEST(CaminhoDaEntrada, roots_drives_and_dots_go_and_climbing_entries_are_skipped) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Empty and "." parts are dropped, so "./a//b/./c" becomes "a/b/c". Any ".." rejects the
    // entry, even in "a/../b", which would stay inside. A path with no part left is rejected too.
    const Case cases[] = {
        {"engine", "engine"},   {"/abs/x", "abs/x"},      {"./a//b/./c", "a/b/c"}, {"C:/x", "x"},
        {"../x", std::nullopt}, {"a/../b", std::nullopt}, {"/", std::nullopt},     {".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(caminho_da_entrada(c.in), c.out) << c.in;
}

TEST(ReportEngineDownload, at_most_one_report_per_spacing_but_always_the_last) {
    std::vector<json> seen;
    Emissor emissor = [&](std::string_view, const json& dados) { seen.push_back(dados); };
    UltimoRelato ultimo;
    // The times are made up and passed in, so the test does not have to sleep.
    auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    report_engine_download(emissor, ultimo, t0, 250ms, 10, 100);
    report_engine_download(emissor, ultimo, t0 + 100ms, 250ms, 20, 100);  // too soon
    // Exactly one spacing after the first report is enough: the limit is inclusive.
    report_engine_download(emissor, ultimo, t0 + 250ms, 250ms, 30, 100);
    report_engine_download(emissor, ultimo, t0 + 260ms, 250ms, 100, 100);  // finished
    // Without a total the download cannot be known to be finished, and this comes 10 ms after the
    // last report, so it is dropped. The three that pass are 10, 30 and 100.
    report_engine_download(emissor, ultimo, t0 + 270ms, 250ms, 40, std::nullopt);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (json{{"recebido", 10}, {"total", 100}}));
    EXPECT_EQ(seen[2], (json{{"recebido", 100}, {"total", 100}}));
}

TEST_F(InstalarMotorTest, installs_once_with_its_marker_and_reports_the_finished_download) {
    auto package = test::make_tar_gz(
        {TarEntry::file("engine", kEngine), TarEntry::folder("lib"), TarEntry::file("lib/data.txt", "d", 0644)});
    publish_signed(package);
    auto got = install();
    ASSERT_TRUE(got) << got.error() << capture_.text();
    EXPECT_EQ(*got, install_folder() / "engine");
    // The marker holds the signature's trusted comment, which ties the folder to a plugin, a
    // version and a platform.
    std::ifstream marker(install_folder() / ".conferido");
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, comment_for());
    {
        // Reports in between depend on timing, so the test looks at the last one, where the bytes
        // received equal the total.
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back().first, "motor.baixando");
        EXPECT_EQ(events_.back().second, (json{{"recebido", package.size()}, {"total", package.size()}}));
    }
    // Installed: used as it is, nothing downloaded again.
    auto again = install();
    ASSERT_TRUE(again);
    // Still one request after two installations: the second call answered from the marker and the
    // executable on disk.
    EXPECT_EQ(package_requests(), 1u);
    // The full list also shows that no temporary archive or unpacking folder stayed behind.
    EXPECT_EQ(files_under(engine_root()),
              (std::vector<std::string>{"1.0/" + kPlat + "/.conferido", "1.0/" + kPlat + "/engine",
                                        "1.0/" + kPlat + "/lib/data.txt"}));
    EXPECT_EQ(fs::status(engine_root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstalarMotorTest, signature_files_with_crlf_or_as_base64_are_accepted) {
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    std::string signature = signer_.sign(package, comment_for());
    // Turns each line end into CR LF, as a text-mode transfer or an editor might.
    std::string crlf;
    for (char c : signature) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    publish(package, crlf);
    ASSERT_TRUE(install());
    // Without this the second install() would find version 1.0 in place and return before reading
    // the new signature.
    fs::remove_all(engine_root());
    publish(package, base64::encode(signature));
    auto got = install();
    ASSERT_TRUE(got) << got.error() << capture_.text();
}

TEST_F(InstalarMotorTest, tokens_in_any_order_with_extras_are_accepted) {
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    // The tokens are looked up by name: their order does not matter and the unknown "extra=1" is
    // ignored.
    publish(package, signer_.sign(package, "extra=1 plataforma=" + kPlat + " versao=1.0 zub-plugin=crm"));
    auto got = install();
    ASSERT_TRUE(got) << got.error() << capture_.text();
}

TEST_F(InstalarMotorTest, a_signature_by_debians_minisign_is_accepted) {
    test::TempDir work;
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    // Signs with the real program, so the format is checked against something other than the
    // test's own signer.
    auto made = test::sign_with_minisign_program(work.path(), package, comment_for());
    ASSERT_TRUE(made) << "the minisign program is installed by scripts/install-deps.sh";
    // The key given here is the base64 of the whole public key file. The app is rebuilt because
    // the fixture's app holds the key of signer_.
    make_app(base64::encode(made->public_key_file));
    publish(package, made->signature_file);
    auto got = install();
    ASSERT_TRUE(got) << got.error() << capture_.text();
}

// One refused package: the answer, whether the package itself was asked for, and what the
// package aimed at outside the install folder stays untouched.
struct Refusal {
    std::string name;
    // Called when its row runs, not when the table is built, and answers the package and its
    // signature. `outside` is the folder a hostile entry can aim at.
    std::function<std::pair<std::string, std::string>(InstalarMotorTest&, const fs::path& outside)> make;
    std::string code;
    // False where the signature file alone is enough to refuse, which has to happen before the
    // archive is requested.
    bool package_asked;
};

TEST_F(InstalarMotorTest, the_refusal_table_leaves_nothing_behind) {
    test::TempDir outside_dir;
    const fs::path outside = outside_dir.path();
    // A second key pair that the app does not know.
    test::MinisignSigner stranger;
    auto good = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    auto sign = [this](const std::string& p) { return signer_.sign(p, comment_for()); };
    // The signature is genuine for whatever the entries hold, so a refusal of such a package has
    // to come from unpacking or from the check of the executable.
    auto signed_package = [&](std::vector<TarEntry> entries) {
        auto p = test::make_tar_gz(entries);
        return std::pair{p, sign(p)};
    };
    // The rows follow the order of the checks: first what the signature file alone gives away,
    // then a package that does not match its signature, then correctly signed packages that cannot
    // be unpacked or hold no usable executable.
    const std::vector<Refusal> rows = {
        {"other key",
         [&](auto&, auto&) {
             return std::pair{good, stranger.sign(good, comment_for())};
         },
         "motor_assinatura", false},
        {"legacy Ed",
         [&](auto&, auto&) {
             // The older minisign form, which signs the file itself instead of its hash. The key
             // is the right one, so the form alone is the cause of the refusal.
             return std::pair{good, signer_.sign(good, comment_for(), test::MinisignSigner::Kind::legacy)};
         },
         "motor_assinatura", false},
        {"4,097-byte signature",
         [&](auto&, auto&) {
             auto s = sign(good);
             // Pads with spaces to exactly 4,097 bytes. The signature has to start out shorter
             // than that, or the unsigned subtraction would wrap around.
             s += std::string(4'097 - s.size(), ' ');
             return std::pair{good, s};
         },
         "motor_assinatura", false},
        {"another plugin",
         [&](auto&, auto&) {
             // The key and the bytes are right here and in the next two rows. One word of the
             // signed comment names something else, so a package cannot be passed off as another.
             return std::pair{good, signer_.sign(good, comment_for("outro"))};
         },
         "motor_assinatura", false},
        {"another version",
         [&](auto&, auto&) {
             return std::pair{good, signer_.sign(good, comment_for("crm", "2.0"))};
         },
         "motor_assinatura", false},
        {"another platform",
         [&](auto&, auto&) {
             return std::pair{good, signer_.sign(good, comment_for("crm", "1.0", "windows-x86_64"))};
         },
         "motor_assinatura", false},
        {"right plugin only in second place",
         [&](auto&, auto&) {
             // The comment reads "zub-plugin=outro zub-plugin=crm ...": a later token does not
             // make up for a wrong first one.
             return std::pair{good, signer_.sign(good, "zub-plugin=outro " + comment_for())};
         },
         "motor_assinatura", false},
        {"edited trusted comment",
         [&](auto&, auto&) {
             auto s = signer_.sign(good, comment_for("outro"));
             auto at = s.find("zub-plugin=outro");
             // Swaps the 16 characters of "zub-plugin=outro" for the expected word without signing
             // again. The words now match, but minisign's second signature covers the trusted
             // comment and no longer verifies.
             s.replace(at, 16, "zub-plugin=crm");
             return std::pair{good, s};
         },
         "motor_assinatura", false},
        {"a flipped bit",
         [&](auto&, auto&) {
             auto s = sign(good);
             auto p = good;
             // Changes the lowest bit of the middle byte after signing. The signature file is in
             // order by itself, so this shows up only once the package has been downloaded.
             p[p.size() / 2] ^= 0x01;
             return std::pair{p, s};
         },
         "motor_assinatura", true},
        {"not gzip",
         [&](auto&, auto&) {
             // Signed as it is, so it passes the signature check and fails when it is opened as an
             // archive.
             std::string p = "this is not a gzip file at all";
             return std::pair{p, sign(p)};
         },
         "motor_indisponivel", true},
        {"no executable", [&](auto&, auto&) { return signed_package({TarEntry::file("other", kEngine)}); },
         "motor_indisponivel", true},
        {"executable not executable",
         [&](auto&, auto&) { return signed_package({TarEntry::file("engine", kEngine, 0644)}); }, "motor_indisponivel",
         true},
        {"a folder as executable", [&](auto&, auto&) { return signed_package({TarEntry::folder("engine")}); },
         "motor_indisponivel", true},
        {"link as executable",
         [&](auto&, auto&) {
             // The link leads to a good executable in the same package, and is still refused: the
             // executable has to be a regular file.
             return signed_package({TarEntry::file("real", kEngine), TarEntry::symlink("engine", "real")});
         },
         "motor_indisponivel", true},
        {"d → outside, then d/f",
         [&](auto&, const fs::path& out) {
             // If the link were created and then followed, "d/f" would be written as a file "f" in
             // the outside folder.
             return signed_package({TarEntry::file("engine", kEngine), TarEntry::symlink("d", out.string()),
                                    TarEntry::file("d/f", "pwned")});
         },
         "motor_indisponivel", true},
        {"relative link climbing out, then through it",
         [&](auto&, auto&) {
             return signed_package({TarEntry::file("engine", kEngine), TarEntry::symlink("d", "../../../../x"),
                                    TarEntry::file("d/f", "pwned")});
         },
         "motor_indisponivel", true},
        {"a file through a link that stays inside",
         [&](auto&, auto&) {
             // Nothing here would leave the install folder. The rule is simpler than that: no
             // entry is written through a link, wherever it leads.
             return signed_package({TarEntry::file("engine", kEngine), TarEntry::folder("sub"),
                                    TarEntry::symlink("d", "sub"), TarEntry::file("d/f", "x")});
         },
         "motor_indisponivel", true},
        {"hard link out",
         [&](auto&, const fs::path& out) {
             // A hard link would share the victim's data, so a later write to "h" would change a
             // file outside.
             return signed_package(
                 {TarEntry::file("engine", kEngine), TarEntry::hardlink("h", (out / "victim").string())});
         },
         "motor_indisponivel", true},
        {"hard link to an unknown entry",
         [&](auto&, auto&) {
             // The target of a hard link has to be an entry of the package, and "nothing" is not
             // one.
             return signed_package({TarEntry::file("engine", kEngine), TarEntry::hardlink("h", "nothing")});
         },
         "motor_indisponivel", true},
        {"device",
         [&](auto&, auto&) {
             TarEntry device{TarEntry::Type::char_device, "null", {}, 0666, {}};
             return signed_package({TarEntry::file("engine", kEngine), device});
         },
         "motor_indisponivel", true},
        {"fifo",
         [&](auto&, auto&) {
             TarEntry fifo{TarEntry::Type::fifo, "pipe", {}, 0644, {}};
             return signed_package({TarEntry::file("engine", kEngine), fifo});
         },
         "motor_indisponivel", true},
    };
    // Every row has to leave this file, and nothing else, in the outside folder.
    std::ofstream(outside / "victim") << "victim";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [package, signature] = row.make(*this, outside);
        // The server is shared by all rows, so the count further down needs a clean start for each
        // one.
        server_.clear_requests();
        publish(package, signature);
        auto got = install();
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), row.code);
        EXPECT_EQ(package_requests(), row.package_asked ? 1u : 0u);
        // Looks at the whole data folder, so a stray file outside the plugin's own folder would be
        // seen too.
        EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
        EXPECT_EQ(files_under(outside), std::vector<std::string>{"victim"});
        // The list of names would not show a victim overwritten in place, so its content is read
        // as well.
        std::ifstream victim(outside / "victim");
        std::string text((std::istreambuf_iterator<char>(victim)), {});
        EXPECT_EQ(text, "victim");
    }
}

TEST_F(InstalarMotorTest, server_answers_and_sizes) {
    auto good = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    auto sig = signer_.sign(good, comment_for());
    auto& limits = app_->app().ensure<MotorLimits>();
    // The default cap is 512 MiB: 512 * 1,048,576 = 536,870,912.
    EXPECT_EQ(limits.max_package, 536'870'912u);
    limits.max_package = good.size() - 1;
    struct Row {
        std::string name;
        Reply signature, package;
        std::string code;
    };
    // A server error or a broken connection gives "offline". An answer of 403 or 404, or a package
    // over the cap, gives "motor_indisponivel".
    std::vector<Row> rows = {
        {"signature 404", Reply::empty(404), Reply::text(good), "motor_indisponivel"},
        {"signature 500", Reply::empty(500), Reply::text(good), "offline"},
        {"package 403", Reply::text(sig), Reply::empty(403), "motor_indisponivel"},
        {"package 404", Reply::text(sig), Reply::empty(404), "motor_indisponivel"},
        {"package 500", Reply::text(sig), Reply::empty(500), "offline"},
        {"package too large, announced", Reply::text(sig), Reply::text(good), "motor_indisponivel"},
        {"package too large, streamed", Reply::text(sig), Reply::text(good).in_chunks(64), "motor_indisponivel"},
        {"package server drops mid-body", Reply::text(sig),
         [&] {
             // The fault is a field of the reply, so the row builds one and changes it before
             // handing it over.
             auto r = Reply::text(good);
             r.fault = Reply::Fault::drop_mid_body;
             return r;
         }(),
         "offline"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The cap is chosen by the start of the row's name, one byte below the package for the two
        // "too large" rows. Renaming those rows would turn them into ordinary installations.
        limits.max_package = row.name.starts_with("package too large") ? good.size() - 1 : kMaxPackageBytes;
        server_.reply("GET", package_path() + ".minisig", row.signature);
        server_.reply("GET", package_path(), row.package);
        auto got = install();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), row.code);
        EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
    }
    // The cap itself is not refused.
    limits.max_package = good.size();
    // The signature from the last row is still on the server, so just the package has to be
    // replaced. A success has to come last: once installed, the version would not be requested
    // again.
    server_.reply("GET", package_path(), Reply::text(good).in_chunks(64));
    EXPECT_TRUE(install());
}

TEST_F(InstalarMotorTest, a_stalled_package_is_offline_and_leaves_no_temporary_file) {
    auto good = test::make_tar_gz({TarEntry::file("engine", kEngine, 0755)});
    auto r = Reply::text(good);
    // Ten bytes arrive at once and the rest after 4000 ms, past the one-second low-speed window
    // set in make_app.
    r.chunks = {good.substr(0, 10), good.substr(10)};
    r.chunk_delay = 4000ms;
    server_.reply("GET", package_path() + ".minisig", Reply::text(signer_.sign(good, comment_for())));
    server_.reply("GET", package_path(), r);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "offline");
    EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
}

TEST_F(InstalarMotorTest, entries_that_climb_are_skipped_roots_stripped_and_modes_masked) {
    // One package holds each case: set-id bits, an entry that climbs, an absolute path, a folder
    // without write permission, links that stay inside, and a second "engine" that comes after a
    // hard link to the first.
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine, 06777), TarEntry::file("../x", "up"),
                                      TarEntry::file("/abs/y", "abs"), TarEntry::folder("bin", 0555),
                                      TarEntry::file("bin/tool", "t", 0700), TarEntry::symlink("bin/up", "../engine"),
                                      TarEntry::hardlink("copy", "engine"), TarEntry::file("engine", kEngine, 04755)});
    publish_signed(package);
    auto got = install();
    ASSERT_TRUE(got) << got.error() << capture_.text();
    // Taken literally, "../x" would land here, beside the platform's folder. The entry is skipped
    // and the rest of the package still installs.
    EXPECT_FALSE(fs::exists(engine_root() / "1.0" / "x"));
    EXPECT_FALSE(fs::exists(install_folder().parent_path() / "x"));
    EXPECT_TRUE(fs::is_regular_file(install_folder() / "abs" / "y"));
    struct stat st {};
    ASSERT_EQ(::stat((install_folder() / "engine").c_str(), &st), 0);
    // Either "engine" entry has to end up like this: 06777 loses the set-id bits and the write
    // permission of group and others, 04755 loses the set-user-id bit.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // From "bin", the target "../engine" is the executable in the install folder, so the link does
    // not leave it and is kept.
    EXPECT_TRUE(fs::is_symlink(install_folder() / "bin" / "up"));
    EXPECT_TRUE(fs::is_regular_file(install_folder() / "copy"));
    // The folder was packed as 0555. Without the owner's write permission, an ordinary user could
    // not create "bin/tool" in it.
    ASSERT_EQ(::stat((install_folder() / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the owner keeps every right on a folder
}

TEST_F(InstalarMotorTest, more_than_20000_entries_are_refused) {
    std::vector<TarEntry> entries{TarEntry::file("engine", kEngine)};
    // With "engine" already in the list, this makes kMaxEntries + 1 entries, one more than is
    // accepted. The files are empty, so their size plays no part.
    for (std::size_t i = 0; i < kMaxEntries; ++i) entries.push_back(TarEntry::file("f/" + std::to_string(i), ""));
    publish_signed(test::make_tar_gz(entries));
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "motor_indisponivel");
    EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
}

TEST_F(InstalarMotorTest, a_package_unpacking_past_its_cap_is_refused) {
    auto& limits = app_->app().ensure<MotorLimits>();
    // The default is 2 GiB. The 64-bit type matters, since 2 << 30 does not fit in a 32-bit int.
    EXPECT_EQ(limits.max_unpacked, std::uint64_t{2} << 30);
    // A gzip bomb in small: 4 MiB of zeros in a package of a few KiB, against a 1 MiB cap.
    limits.max_unpacked = 1u << 20;
    auto bomb =
        test::make_tar_gz({TarEntry::file("engine", kEngine), TarEntry::file("zeros", std::string(4u << 20, '\0'))});
    // Shows that the size of the download gives no hint: the package is far below any download cap
    // and just the unpacked bytes exceed theirs.
    EXPECT_LT(bomb.size(), 64u * 1024);
    publish_signed(bomb);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "motor_indisponivel");
    EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
    // At the cap itself it installs.
    limits.max_unpacked = kEngine.size() + (4u << 20);
    // The same package is still published. The cap is now 9 + 4,194,304 = 4,194,313 bytes, the
    // exact sum of its two files.
    ASSERT_TRUE(install());
}

// A folder of files with holes, as `truncate` leaves them: one ending in a hole, one with a hole
// between two pieces of data, one that is a hole only (64 MiB each, nothing on the disk). Answers
// each file's name and bytes.
std::vector<std::pair<std::string, std::string>> write_sparse_files(const fs::path& folder) {
    constexpr std::size_t kSize = 64u << 20;
    // The expected bytes, built in memory apart from the files on disk, so the holes are compared
    // as real zeros.
    std::vector<std::pair<std::string, std::string>> files{{"bin/cauda", std::string(kSize, '\0')},
                                                           {"bin/meio", std::string(kSize, '\0')},
                                                           {"bin/vazio", std::string(kSize, '\0')},
                                                           {"engine", kEngine}};
    files[0].second.replace(0, 3, "abc");
    files[1].second.replace(0, 6, "comeco");
    files[1].second.replace(32u << 20, 4, "meio");
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "engine", std::ios::binary) << kEngine;
    // A package whose "engine" lacks the execute permission is refused, so the source file needs
    // it before packing.
    fs::permissions(folder / "engine", fs::perms::owner_exec, fs::perm_options::add);
    {
        // The scope closes the stream, so its bytes are in the file before resize_file stretches
        // it.
        std::ofstream cauda(folder / "bin" / "cauda", std::ios::binary);
        cauda << "abc";
    }
    {
        std::ofstream meio(folder / "bin" / "meio", std::ios::binary);
        meio << "comeco";
        // Seeking past the end and writing there leaves a hole between the sixth byte and the 32
        // MiB mark.
        meio.seekp(32u << 20);
        meio << "meio";
    }
    std::ofstream(folder / "bin" / "vazio", std::ios::binary).close();
    // Growing a file this way adds zeros without writing them, which gives the hole at the end, or
    // the whole file for "vazio".
    for (const char* name : {"cauda", "meio", "vazio"}) fs::resize_file(folder / "bin" / name, kSize);
    return files;
}

// file_size throws when the file does not exist, so callers first make sure that it does.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

TEST_F(InstalarMotorTest, entries_with_holes_install_at_their_full_size) {
    test::TempDir source;
    auto expected = write_sparse_files(source.path());
    // GNU tar stores holes only when asked; bsdtar (libarchive) always does.
    auto gnu_tar = [&](std::string format) {
        auto out = source.path().parent_path() / ("sparse-" + format + ".tar.gz");
        // Runs inside the source folder, so the entries are named "engine" and "bin/..." and not
        // by their full path.
        std::string command = "cd '" + source.path().string() + "' && tar --sparse --format=" + format + " -czf '" +
                              out.string() + "' engine bin";
        // An empty answer stands for a failed command. The loop below asserts against it, so the
        // failure is reported under the row's name.
        if (std::system(command.c_str()) != 0) return std::string();
        auto bytes = read_file(out);
        // The archive lies beside the temporary folder, not in it, so it is not removed along with
        // that folder.
        fs::remove(out);
        return bytes;
    };
    struct Row {
        std::string name;
        std::string package;
    };
    // Holes are written in more than one way in tar archives, so the same files are packed by
    // three writers and have to come out the same.
    std::vector<Row> rows{{"libarchive", test::make_tar_gz_of_folder(source.path())},
                          {"gnu", gnu_tar("gnu")},
                          {"posix", gnu_tar("posix")}};
    int version = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.package.empty());
        EXPECT_LT(row.package.size(), 64u * 1024);  // the holes travel as holes
        // Each row gets a version of its own: 1.0, 2.0, 3.0. With a shared one, the later rows
        // would find it installed and unpack nothing.
        std::string versao = std::to_string(version++) + ".0";
        publish_signed(row.package, versao);
        auto got = install(motor(versao));
        ASSERT_TRUE(got) << got.error() << capture_.text();
        for (const auto& [name, content] : expected) {
            SCOPED_TRACE(name);
            auto installed = install_folder(versao) / name;
            ASSERT_EQ(fs::file_size(installed), content.size());
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings on a
            // failure, up to 64 MiB each.
            EXPECT_TRUE(read_file(installed) == content);
        }
    }
}

TEST_F(InstalarMotorTest, the_unpack_cap_counts_the_holes_of_an_entry) {
    test::TempDir source;
    write_sparse_files(source.path());
    auto package = test::make_tar_gz_of_folder(source.path());
    ASSERT_LT(package.size(), 64u * 1024);
    // Three 64 MiB files of a few bytes of data each, against a cap of 100 MiB.
    app_->app().ensure<MotorLimits>().max_unpacked = 100u << 20;
    // The full sizes add up to over 192 MiB, and the second large file already brings the sum to
    // 128 MiB. Counting just the stored bytes would let the package through.
    publish_signed(package);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "motor_indisponivel");
    EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});
}

TEST_F(InstalarMotorTest, a_new_version_replaces_the_old_folders_and_crash_leftovers_go) {
    publish_signed(test::make_tar_gz({TarEntry::file("engine", kEngine)}), "1.0");
    ASSERT_TRUE(install(motor("1.0")));
    // A loose file that matches no temporary name, to show that the cleanup leaves it alone.
    std::ofstream(engine_root() / "keep.txt") << "k";
    // Leftovers of an interrupted run: a partial archive directly under the engine's folder, and
    // an unpacking folder under the version's.
    std::ofstream(engine_root() / ".baixando-old.tar.gz") << "partial";
    fs::create_directories(engine_root() / "2.0" / ".extraindo-old" / "x");
    publish_signed(test::make_tar_gz({TarEntry::file("engine", kEngine)}), "2.0");
    auto got = install(motor("2.0"));
    ASSERT_TRUE(got) << got.error() << capture_.text();
    EXPECT_FALSE(fs::exists(engine_root() / "1.0"));
    EXPECT_TRUE(fs::exists(engine_root() / "keep.txt"));
    EXPECT_FALSE(fs::exists(engine_root() / ".baixando-old.tar.gz"));
    EXPECT_FALSE(fs::exists(engine_root() / "2.0" / ".extraindo-old"));
}

TEST_F(InstalarMotorTest, a_version_whose_marker_or_executable_went_is_installed_again) {
    publish_signed(test::make_tar_gz({TarEntry::file("engine", kEngine)}));
    ASSERT_TRUE(install());
    fs::remove(install_folder() / ".conferido");
    // The link leads to a regular file that exists, so a check that followed links would take the
    // version as installed.
    fs::create_symlink("engine", install_folder() / ".conferido");  // a link does not count
    ASSERT_TRUE(install());
    EXPECT_EQ(package_requests(), 2u);
    // symlink_status looks at the marker itself, which shows that the link was replaced and not
    // written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_folder() / ".conferido")));
}

TEST_F(InstalarMotorTest, two_installs_at_once_download_once) {
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    auto r = Reply::text(package);
    // Holds the first download open long enough for the other call to arrive while it is running.
    r.delay = 300ms;
    server_.reply("GET", package_path(), r);
    server_.reply("GET", package_path() + ".minisig", Reply::text(signer_.sign(package, comment_for())));
    std::expected<fs::path, std::string> a, b;
    std::thread other([&] { a = install(); });
    b = install();
    // `a` is written by the other thread, so it may be read only after the join.
    other.join();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The call that came second has to wait and use the result of the first, and both get a path.
    EXPECT_EQ(package_requests(), 1u);
}

TEST_F(InstalarMotorTest, a_broken_built_in_key_refuses_before_any_request) {
    make_app("not base64 at all");
    publish_signed(test::make_tar_gz({TarEntry::file("engine", kEngine)}));
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "motor_assinatura");
    // Not even the signature is requested, since no answer could be verified with this key.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zub::plugins::motor

namespace zub::plugins::motor {
namespace {

TEST_F(InstalarMotorTest, https_redirects_are_followed_up_to_five_and_only_to_https) {
    test::TestAuthority ca("ZUB Test CA");
    // The certificate names the loopback address, so the host check passes and trust in the root
    // is all that is left to decide.
    test::TlsFileServer tls(ca.issue("127.0.0.1", {"IP:127.0.0.1"}));
    auto package = test::make_tar_gz({TarEntry::file("engine", kEngine)});
    tls.file("/files/pkg", package);
    tls.file("/files/sig", signer_.sign(package, comment_for()));
    std::string path = "/pkg/1.0/" + kPlat + ".tar.gz";
    // Makes a path of `hops` redirects from the package's address to the file. For 3: the package
    // path, /hop3-1, /hop3-2, /files/pkg. The number in the names keeps chains of different
    // lengths apart, and each call replaces the redirect at the package path.
    auto chain = [&](int hops) {
        std::string from = path;
        for (int i = 1; i < hops; ++i) {
            std::string to = "/hop" + std::to_string(hops) + "-" + std::to_string(i);
            tls.redirect(from, tls.base_url() + to);
            from = to;
        }
        tls.redirect(from, tls.base_url() + "/files/pkg");
    };
    // The signature takes one redirect in every case below, so the outcome depends on the
    // package's path.
    tls.redirect(path + ".minisig", tls.base_url() + "/files/sig", 301);
    MotorDoManifesto over_tls{"1.0", tls.base_url() + "/pkg", "engine"};

    // An unknown root: nothing is reached.
    EXPECT_EQ(install(over_tls).error(), "offline");

    // From here on the test authority is trusted, so the later refusals are about the redirects.
    app_->app().ensure<MotorLimits>().test_root_pem = ca.root_pem();
    // One redirect more than is followed.
    chain(6);
    EXPECT_EQ(install(over_tls).error(), "offline");
    EXPECT_EQ(files_under(app_->data_dir()), std::vector<std::string>{});

    tls.redirect(path, server_.base_url() + "/plain");  // https → http is not followed
    // The real package waits at the http address, so following the redirect would succeed and the
    // test would notice.
    server_.reply("GET", "/plain", Reply::text(package));
    EXPECT_EQ(install(over_tls).error(), "offline");
    EXPECT_TRUE(server_.requests_to("/plain").empty());

    // The accepted length comes last: after a success, version 1.0 is in place and further calls
    // would not reach the server.
    chain(5);
    auto got = install(over_tls);
    ASSERT_TRUE(got) << got.error() << capture_.text();
}

}  // namespace
}  // namespace zub::plugins::motor
