/*
 * Checks what build_app_config and build_context make of the Settings: the window, the content
 * policies, the updater entry and the bundle of package data, permissions and files. Tests that
 * compare whole addresses use settings_with_domains, so the expected text can be written out; the
 * others take the build's own settings. What is expected of the development policy depends on
 * whether ZUB_DEV_BUILD is defined.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/identity.hpp"

namespace zub::config {
namespace {

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the surplus is cut off afterwards. For `QQ==` it reports 3, two `=` are counted, and one byte
// remains.
std::string decode_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed text, or a length that is not a multiple of four, gives an empty string, which the
    // callers' size and prefix checks then reject.
    if (n < 0) return {};
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

Settings settings_with_domains() {
    Settings s = Settings::from_build();
    s.frame_parent_domain = "zub.example.org";
    s.frame_org_domain = "example.org";
    s.release_host = "releases.zub.example.org";
    return s;
}

TEST(AppConfig, the_main_window_is_the_one_declared_window) {
    auto config = build_app_config(Settings::from_build());
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Orvane OS");
    EXPECT_EQ(w.width, 1180);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.drag_drop_enabled);
    // Joined into one check, so a failure does not say which flag was wrong.
    EXPECT_TRUE(w.create && w.resizable && w.visible && w.focus && w.closable);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.devtools);
}

TEST(AppConfig, the_policy_is_seven_directives_with_the_builds_frame_domains) {
    auto s = settings_with_domains();
    EXPECT_EQ(content_security_policy(s),
              "default-src 'self'; img-src 'self' data: asset: http://asset.localhost https:; style-src 'self' "
              "'unsafe-inline'; font-src 'self' data:; script-src 'self'; connect-src 'self' ipc: "
              "http://ipc.localhost; frame-src https://*.zub.example.org https://*.example.org");
    // The extra local addresses are simply appended, so they extend the last directive, which is
    // frame-src. If another directive were placed last, it would receive them instead.
    EXPECT_EQ(development_security_policy(s), content_security_policy(s) + " http://localhost:* http://127.0.0.1:*");
}

TEST(AppConfig, the_development_policy_is_compiled_in_only_for_development_builds) {
    auto config = build_app_config(settings_with_domains());
    EXPECT_EQ(config.security.csp, content_security_policy(settings_with_domains()));
    // The search includes `:*` because the normal policy already contains `asset.localhost` and
    // `ipc.localhost`.
    EXPECT_EQ(config.security.csp.find("localhost:*"), std::string::npos);
#ifdef ZUB_DEV_BUILD
    EXPECT_TRUE(config.security.dev_csp);
    EXPECT_EQ(config.dev_url, "http://localhost:1420/");
#else
    EXPECT_FALSE(config.security.dev_csp);
    EXPECT_FALSE(config.dev_url);
#endif
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_FALSE(config.security.asset_protocol);
    EXPECT_FALSE(config.with_global_object);
}

TEST(AppConfig, the_updater_asks_one_address_and_carries_a_minisign_public_key) {
    auto config = build_app_config(settings_with_domains());
    const auto& updater = config.plugins.at("updater");
    // The order of keys counts here: ordered_json keeps insertion order, so `endpoints` must be
    // added first.
    EXPECT_EQ(updater.begin().key(), "endpoints");
    EXPECT_EQ(updater.at("endpoints"),
              nlohmann::ordered_json::array({"https://releases.zub.example.org/releases/latest.json"}));

    std::string pubkey = updater.at("pubkey").get<std::string>();
    // 152 characters without padding decode to exactly 114 bytes: a comment line followed by the
    // key line, which is Base64 again.
    ASSERT_EQ(pubkey.size(), 152u);
    EXPECT_EQ(pubkey.find('='), std::string::npos);
    std::string file = decode_base64(pubkey);
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
    std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    // decode_base64 counts `=` from the last character, so a trailing newline would hide any
    // padding.
    key_line.pop_back();
    std::string key = decode_base64(key_line);
    // 2 + 8 + 32 bytes, in the order the message gives.
    ASSERT_EQ(key.size(), 42u) << "algorithm, key id, Ed25519 key";
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, the_context_holds_config_package_permissions_and_files) {
    auto context = build_context(Settings::from_build(), EmbeddedFiles::compiled_in());
    EXPECT_EQ(context.config.identifier, "com.orvaneit.zub.desktop");
    EXPECT_EQ(context.config.version, "1.0.27");
    EXPECT_EQ(context.package.name, "ZUB Desktop");
    EXPECT_EQ(context.package.package_name, "zub-desktop");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_TRUE(context.package.description.starts_with("ZUB Desktop \u2014 Orvane Operation System ("));
    // An exact count, so granting or removing a permission means updating this number.
    EXPECT_EQ(context.permissions.allowed.size(), 118u);
    EXPECT_TRUE(context.files.get_file("/index.html"));
    ASSERT_TRUE(context.window("main"));
    EXPECT_FALSE(context.window("invite"));
}

}  // namespace
}  // namespace zub::config
