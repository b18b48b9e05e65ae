#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/base64.hpp"
#include "support/child_process.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_app.hpp"

namespace zub::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeBackend;
using test::MinisignSigner;
using test::Reply;

// 14 header bytes plus 200,000 make 200,014 bytes, long enough to span many of the 4096 and 8192
// byte chunks used below and to be cut off in the middle.
const std::string kPackage = "#!new program\n" + std::string(200'000, 'p');
// The signed trusted comment. Its versao and plataforma tokens have to agree with the published
// version and the running platform, or download refuses the signature.
const std::string kComment = "timestamp:1765000000 versao=1.0.28 plataforma=linux-x86_64";

// Matches on the prefix alone, which is wider than the updater's own clean-up: a name such as
// .zub-desktop-notes is listed here although a check keeps it.
std::vector<fs::path> leftovers(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".zub-desktop-")) out.push_back(entry.path());
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    // Runs anew for each test, so a test may replace the program or the package reply without
    // affecting the next one.
    UpdaterTest() {
        test::write_file(executable(), "#!old program\n");
        fs::permissions(executable(), fs::perms(0755));
        server_.reply("GET", "/pkg/zub-desktop", Reply::text(kPackage, 200, "application/octet-stream"));
    }

    fs::path executable() const { return install_.path() / "zub-desktop"; }

    // An App whose updater asks the loopback server and replaces the temporary executable.
    std::unique_ptr<test::TestApp> make_app(std::string pubkey, std::uint64_t max_size = std::uint64_t{512} << 20) {
        test::TestAppOptions options;
        options.register_states = false;
        options.settings.allow_loopback_http = true;
        auto made = std::make_unique<test::TestApp>(std::move(options));
        // The setup is held by reference, so a test can still change it on a finished app, as the
        // offline test does with the endpoint, provided it does so before the check.
        UpdaterSetup& s = setup(made->app());
        s.endpoint = server_.base_url() + "/releases/latest.json";
        s.pubkey = std::move(pubkey);
        s.executable = executable();
        // The default limit is 512 << 20, or 536,870,912 bytes, far above the test package; the
        // size test passes a limit one byte too small instead.
        s.max_size = max_size;
        return made;
    }

    // Built on first use and then kept, so successive check, download and install calls in one
    // test see the same pending update. Tests that need another key, endpoint or limit build their
    // own app and cannot use the helpers below, which go through this one.
    test::TestApp& app() {
        if (!app_) app_ = make_app(signer_.public_key_base64());
        return *app_;
    }

    // The signature is inserted as given, so a test can publish a malformed one; check does not
    // judge it, only download does.
    json release(std::string version, std::string signature) {
        return {{"version", version},
                {"notes", "fixes"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", server_.base_url() + "/pkg/zub-desktop"}, {"signature", signature}}}}}};
    }
    void publish(const json& document) { server_.reply("GET", "/releases/latest.json", Reply::json(document)); }
    // Version and comment are independent arguments. Changing only the version leaves
    // versao=1.0.28 in the comment, which makes a mismatching release.
    void publish_signed(std::string comment = kComment, std::string version = "1.0.28") {
        publish(release(version, signer_.sign_base64(kPackage, comment)));
    }

    // Blocks until the coroutine finishes on the app's own executor and returns its result, which
    // lets the tests read as plain sequential code.
    Result<nlohmann::ordered_json> run(boost::asio::awaitable<Result<nlohmann::ordered_json>> op) {
        return test::co_run(app().app().runtime().get_executor(), std::move(op));
    }
    Result<nlohmann::ordered_json> check() { return run(updater::check(app().app())); }
    Result<nlohmann::ordered_json> download() { return run(updater::download(app().app())); }
    Result<nlohmann::ordered_json> install() { return run(updater::install(app().app())); }

    std::size_t package_requests() { return server_.requests_to("/pkg/zub-desktop").size(); }

    // Holds after any refused download: the old bytes are still in place and the partial file has
    // been removed.
    void expect_untouched(const std::string& why) {
        EXPECT_EQ(test::read_file(executable()), "#!old program\n") << why;
        EXPECT_TRUE(leftovers(install_.path()).empty()) << why;
    }

    FakeBackend server_;
    MinisignSigner signer_;
    test::TempDir install_;
    // Declared last so that it is destroyed first, while the server and the install folder that
    // its updater points to still exist.
    std::unique_ptr<test::TestApp> app_;
};

// The running version is 1.0.27. Versions compare by number, not as text: 1.0.9 is older although
// it sorts after 1.0.27 as a string. A pre-release ranks below its own release, so 1.0.27-rc.1 is
// no update while 1.1.0-rc.1 is.
TEST_F(UpdaterTest, check_answers_only_a_newer_release_with_an_entry_for_this_platform) {
    struct Case {
        const char* name;
        std::string body;
        // Three outcomes are told apart: an object for an update, a successful null for nothing to
        // offer, and an error for a document that cannot be used.
        Result<json> answer;
    };
    auto doc = [&](std::string version) { return release(version, "sig").dump(); };
    json no_entry = release("1.0.28", "sig");
    no_entry["platforms"] = {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}};
    // Notes and date are optional and come back as null. The url "u" passes too, since a check
    // only reports the release and does not fetch the package.
    json minimal = {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
    const json newer = {
        {"version", "1.0.28"}, {"currentVersion", "1.0.27"}, {"date", "2026-12-01T00:00:00Z"}, {"notes", "fixes"}};
    const Case cases[] = {
        {"newer", doc("1.0.28"), newer},
        {"equal", doc("1.0.27"), json(nullptr)},
        {"older", doc("1.0.9"), json(nullptr)},
        {"newer pre-release", doc("1.1.0-rc.1"),
         json{{"version", "1.1.0-rc.1"},
              {"currentVersion", "1.0.27"},
              {"date", "2026-12-01T00:00:00Z"},
              {"notes", "fixes"}}},
        {"pre-release of this version", doc("1.0.27-rc.1"), json(nullptr)},
        {"no entry for this platform", no_entry.dump(), json(nullptr)},
        {"without notes and date", minimal.dump(),
         json{{"version", "2.0.0"}, {"currentVersion", "1.0.27"}, {"date", nullptr}, {"notes", nullptr}}},
        {"not a version", doc("1.0"), fail("update_failed")},
        {"bad JSON", "{\"version\": ", fail("update_failed")},
        {"a key twice", R"({"version":"1.0.28","version":"1.0.29","platforms":{}})", fail("update_failed")},
        {"no platforms", R"({"version":"1.0.28"})", fail("update_failed")},
        {"over 1 MiB", R"({"version":"1.0.28","notes":")" + std::string(1 << 20, 'n') + R"(","platforms":{}})",
         fail("update_failed")},
    };
    for (const auto& c : cases) {
        server_.reply("GET", "/releases/latest.json", Reply::text(c.body, 200, "application/json"));
        auto got = check();
        if (c.answer) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().code;
            // Converting to plain json sorts the keys, so this comparison ignores their order; the
            // next one covers it by requiring version first, where sorted keys would put
            // currentVersion.
            EXPECT_EQ(json(*got), *c.answer) << c.name;
            if (!got->is_null()) {
                EXPECT_EQ(got->begin().key(), "version") << c.name;
            }
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().code, c.answer.error().code) << c.name;
        }
    }
    auto asked = server_.requests_to("/releases/latest.json");
    ASSERT_FALSE(asked.empty());
    // The release server must not receive the app's credentials.
    EXPECT_FALSE(asked.front().header("authorization"));
}

TEST_F(UpdaterTest, a_release_server_that_cannot_be_reached_is_offline_and_a_redirect_is_not_followed) {
    // The redirect target is never requested, and the 302 itself counts as a failed update rather
    // than as being offline.
    server_.reply("GET", "/releases/latest.json", Reply::empty(302).with_header("Location", "/elsewhere"));
    EXPECT_EQ(check().error().code, "update_failed");
    EXPECT_TRUE(server_.requests_to("/elsewhere").empty());
    auto lonely = make_app(signer_.public_key_base64());
    // Nothing is expected to listen on port 1, so the connection is refused and the error is
    // update_offline instead of update_failed.
    setup(lonely->app()).endpoint = "http://127.0.0.1:1/releases/latest.json";
    auto got = test::co_run(lonely->app().runtime().get_executor(), updater::check(lonely->app()));
    EXPECT_EQ(got.error().code, "update_offline");
}

TEST_F(UpdaterTest, a_verified_update_replaces_the_executable) {
    publish_signed();
    ASSERT_TRUE(check());
    auto downloaded = download();
    ASSERT_TRUE(downloaded) << downloaded.error().code;
    // The verified package waits as one temporary file beside the program, which stays unchanged
    // until install.
    EXPECT_EQ(leftovers(install_.path()).size(), 1u);
    EXPECT_EQ(test::read_file(executable()), "#!old program\n");
    ASSERT_TRUE(install());
    EXPECT_EQ(test::read_file(executable()), kPackage);
    // The new file must end up executable like the old one, not with the narrower mode a temporary
    // file may have.
    EXPECT_EQ(fs::status(executable()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(leftovers(install_.path()).empty());
    auto progress = app().events().named(kProgressEvent);
    ASSERT_FALSE(progress.empty());
    // The last progress event reports the full size, 200,014 of 200,014. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(json::parse(progress.back().payload), (json{{"received", kPackage.size()}, {"total", kPackage.size()}}));
    EXPECT_FALSE(server_.requests_to("/pkg/zub-desktop").front().header("authorization"));
    // Installed: nothing is pending any more.
    EXPECT_EQ(install().error().code, "update_not_checked");
    EXPECT_EQ(download().error().code, "update_not_checked");
}

// A leftover is a regular file with the prefix and a UUID-shaped name, in either letter case, that
// no one holds locked. Links, folders and other names stay.
TEST_F(UpdaterTest, a_check_removes_what_crashed_downloads_left_and_only_that) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    test::TempDir elsewhere;
    const fs::path outside = elsewhere / "target";
    int held = -1;
    const std::vector<Case> cases = {
        {"a crashed download", ".zub-desktop-0f8c3c1e-5a51-4a8e-9b0e-2f6a1c3d4e5f",
         [](const fs::path& p) { test::write_file(p, "half an update"); }, true},
        {"upper-case digits", ".zub-desktop-0F8C3C1E-5A51-4A8E-9B0E-2F6A1C3D4E5F",
         [](const fs::path& p) { test::write_file(p, "half"); }, true},
        {"a download still running", ".zub-desktop-11111111-2222-4333-8444-555555555555",
         [&](const fs::path& p) {
             test::write_file(p, "in progress");
             // The lock belongs to this open file description, so it conflicts with a separate
             // open even within the same process. Keeping the descriptor open until after the
             // check is what makes the download look alive.
             held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
         },
         false},
        {"another name", ".zub-desktop-notes", [](const fs::path& p) { test::write_file(p, "mine"); }, false},
        {"a link", ".zub-desktop-22222222-2222-4333-8444-555555555555",
         [&](const fs::path& p) {
             // The link's target lies outside the install folder and is read back later, to show
             // that clean-up neither removes nor alters what a link points to.
             test::write_file(outside, "elsewhere");
             fs::create_symlink(outside, p);
         },
         false},
        {"a folder", ".zub-desktop-33333333-2222-4333-8444-555555555555",
         [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    for (const auto& c : cases) c.make(install_.path() / c.file);
    publish_signed();
    ASSERT_TRUE(check());
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(install_.path() / c.file)), !c.removed) << c.name;
    EXPECT_EQ(test::read_file(outside), "elsewhere");
    ::close(held);

    // A downloaded update waiting for its install is not a leftover.
    ASSERT_TRUE(download());
    // This second check meets the waiting file and must keep it, or the install that follows would
    // have nothing to put in place.
    ASSERT_TRUE(check());
    ASSERT_TRUE(install());
    EXPECT_EQ(test::read_file(executable()), kPackage);
}

TEST_F(UpdaterTest, download_and_install_does_both_and_needs_a_check_first) {
    EXPECT_EQ(run(updater::download_and_install(app().app())).error().code, "update_not_checked");
    EXPECT_EQ(install().error().code, "update_not_checked");
    publish_signed();
    ASSERT_TRUE(check());
    auto done = run(updater::download_and_install(app().app()));
    ASSERT_TRUE(done) << done.error().code;
    EXPECT_EQ(test::read_file(executable()), kPackage);
}

// Everything that can be judged from the signature text is refused before any package request;
// only the mismatch with the package bytes needs the body. A refusal also drops the pending
// update, hence the new check in each round.
TEST_F(UpdaterTest, signature_refusals_leave_nothing_behind) {
    MinisignSigner other;
    std::string flipped = kPackage;
    // Turns one 'p' (0x70) into 't' (0x74). The signature made over this copy is valid in itself,
    // but the server still sends kPackage, so only comparing the downloaded bytes reveals the
    // difference.
    flipped[100] ^= 0x04;
    std::string good = signer_.sign(kPackage, kComment);
    std::string edited = good;
    // Same length, so the layout is intact, but minisign's second signature covers the trusted
    // comment and no longer matches.
    edited.replace(edited.find("1.0.28"), 6, "1.0.29");
    struct Case {
        const char* name;
        std::string signature;
        bool fetched;  ///< refused only after the package was read
    };
    const Case cases[] = {
        {"another key", other.sign_base64(kPackage, kComment), false},
        {"legacy Ed signature", base64::encode(signer_.sign(kPackage, kComment, MinisignSigner::Kind::legacy)), false},
        {"edited trusted comment", base64::encode(edited), false},
        {"another version", signer_.sign_base64(kPackage, "versao=1.0.29 plataforma=linux-x86_64"), false},
        {"an older version", signer_.sign_base64(kPackage, "versao=1.0.20 plataforma=linux-x86_64"), false},
        {"another platform", signer_.sign_base64(kPackage, "versao=1.0.28 plataforma=windows-x86_64"), false},
        {"no tokens", signer_.sign_base64(kPackage, "timestamp:1765000000"), false},
        {"not base64", "%%%", false},
        {"a flipped bit", signer_.sign_base64(flipped, kComment), true},
    };
    for (const auto& c : cases) {
        publish(release("1.0.28", c.signature));
        ASSERT_TRUE(check()) << c.name;
        // Forgets the requests of earlier rounds so that the package count below belongs to this
        // download alone.
        server_.clear_requests();
        auto got = download();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().code, "update_signature") << c.name;
        EXPECT_EQ(package_requests(), c.fetched ? 1u : 0u) << c.name;
        EXPECT_EQ(install().error().code, "update_not_checked") << c.name;
        expect_untouched(c.name);
    }
}

// The signature field may hold the base64 of a minisign signature file or its plain text; here it
// is the text with each line feed turned into a CRLF pair.
TEST_F(UpdaterTest, the_signature_file_text_itself_and_crlf_line_ends_are_accepted) {
    std::string text = signer_.sign(kPackage, kComment);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    publish(release("1.0.28", crlf));
    ASSERT_TRUE(check());
    auto got = download();
    EXPECT_TRUE(got) << got.error().code;
}

TEST_F(UpdaterTest, an_update_signed_by_the_minisign_program_is_accepted) {
    // A missing minisign program fails the test instead of skipping it, so agreement with the real
    // tool cannot go untested unnoticed.
    ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0) << "Debian's minisign is needed";
    test::TempDir work;
    auto made = test::sign_with_minisign_program(work.path(), kPackage, kComment);
    ASSERT_TRUE(made);
    // The key is the base64 of the whole public key file, and it differs from the fixture's key,
    // so this app is driven directly rather than through the helpers.
    auto other = make_app(base64::encode(made->public_key_file));
    publish(release("1.0.28", base64::encode(made->signature_file)));
    auto ex = other->app().runtime().get_executor();
    ASSERT_TRUE(test::co_run(ex, updater::check(other->app())));
    auto got = test::co_run(ex, updater::download_and_install(other->app()));
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(test::read_file(executable()), kPackage);
}

TEST_F(UpdaterTest, size_status_and_broken_bodies_fail_and_leave_nothing) {
    struct Case {
        const char* name;
        Reply reply;
        const char* code;
    };
    Reply dropped = Reply::text(kPackage, 200, "application/octet-stream");
    // The connection breaks after part of the body was sent, which is reported as a network
    // problem, unlike an HTTP error status.
    dropped.fault = Reply::Fault::drop_mid_body;
    const Case cases[] = {
        {"not found", Reply::empty(404), "update_failed"},
        {"server error", Reply::empty(500), "update_failed"},
        {"dropped mid-body", dropped, "update_offline"},
        {"a byte more than was signed", Reply::text(kPackage + "!", 200).in_chunks(4096), "update_signature"},
    };
    for (const auto& c : cases) {
        publish_signed();
        ASSERT_TRUE(check());
        server_.reply("GET", "/pkg/zub-desktop", c.reply);
        auto got = download();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().code, c.code) << c.name;
        expect_untouched(c.name);
    }
}

// The limit is 200,013 bytes for a package of 200,014. It has to hold both when the size is known
// up front and when it only shows while the chunks arrive; both give update_failed.
TEST_F(UpdaterTest, a_larger_update_than_allowed_is_refused_announced_or_streamed) {
    auto small_app = make_app(signer_.public_key_base64(), kPackage.size() - 1);
    test::TestApp& small = *small_app;
    auto ex = small.app().runtime().get_executor();
    for (bool announced : {true, false}) {
        publish_signed();
        ASSERT_TRUE(test::co_run(ex, updater::check(small.app())));
        Reply reply = Reply::text(kPackage, 200, "application/octet-stream");
        if (!announced) reply.in_chunks(8192);
        server_.reply("GET", "/pkg/zub-desktop", reply);
        auto got = test::co_run(ex, updater::download(small.app()));
        ASSERT_FALSE(got) << announced;
        EXPECT_EQ(got.error().code, "update_failed") << announced;
        expect_untouched(announced ? "announced" : "streamed");
    }
}

TEST_F(UpdaterTest, a_folder_that_is_not_the_users_refuses_before_downloading) {
    publish_signed();
    ASSERT_TRUE(check());
    // A system install: as root, a folder of another owner; otherwise a folder the user may not write.
    if (::geteuid() == 0) {
        // Permission bits do not stop root from writing, so under root the refusal has to come
        // from the folder's owner.
        ASSERT_EQ(::chown(install_.path().c_str(), 65534, 65534), 0);
    } else {
        fs::permissions(install_.path(), fs::perms(0555));
    }
    auto got = download();
    // Access is restored before any assertion on the result, because a failing ASSERT returns at
    // once and would leave the folder read-only.
    fs::permissions(install_.path(), fs::perms(0700));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(install_.path().c_str(), 0, 0), 0);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "update_not_writable");
    // The folder is judged first, so nothing is fetched that could not be installed.
    EXPECT_EQ(package_requests(), 0u);
    expect_untouched("not writable");
}

TEST_F(UpdaterTest, after_an_install_the_restart_runs_the_new_program) {
    const char* build = std::getenv("ZUB_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    fs::path probe = fs::path(build) / "zub_helper_restart_probe";
    std::string program = test::read_file(probe);
    ASSERT_FALSE(program.empty());
    fs::remove(executable());
    fs::copy_file(probe, executable());
    test::Child running({executable().string()}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(running.wait_for_output("\n", std::chrono::seconds(20)));
    std::string before = running.output();

    // The update has the same bytes as the running program, so contents cannot tell old from new;
    // the inode number does.
    server_.reply("GET", "/pkg/zub-desktop", Reply::text(program, 200, "application/octet-stream"));
    publish(release("1.0.28", signer_.sign_base64(program, kComment)));
    ASSERT_TRUE(check());
    auto done = run(updater::download_and_install(app().app()));
    ASSERT_TRUE(done) << done.error().code;
    struct stat installed {};
    ASSERT_EQ(::stat(executable().c_str(), &installed), 0);
    std::string expected = "inode=" + std::to_string(installed.st_ino) + "\n";
    // The running process keeps the old inode in use, so its number cannot be reused. Finding the
    // new number here would mean the file was overwritten in place. The newline in the expected
    // text stops inode=12 from matching inode=123.
    EXPECT_EQ(before.find(expected), std::string::npos);

    // Creating this file is the probe's cue to restart; the new inode in its output then shows
    // that the installed file is what runs.
    test::write_file(install_.path() / "go", "");
    ASSERT_TRUE(running.wait_for_output(expected, std::chrono::seconds(20))) << running.output();
    EXPECT_EQ(running.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace zub::updater
