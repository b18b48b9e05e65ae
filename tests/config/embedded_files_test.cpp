/*
 * Follows a request from its address to the answer: requested_path takes the path out of the
 * address, key_of_path turns it into a table key, serve_file looks it up with its fall-backs and
 * gives pages their policy, and respond_to_request adds status and headers. The first group of
 * tests reads the table compiled into the build; the later ones build small tables with known
 * content, including damaged streams. Keys start with `/`, and a file whose stream does not
 * decompress is treated as absent.
 */
#include "config/embedded_files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lib/log.hpp"
#include "support/embedded_table_builder.hpp"

namespace zub::config {
namespace {

constexpr std::string_view kOrigin = "zub://localhost";
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Contains no nonce marker, so it must come back byte for byte even when a policy is applied.
const std::string kPage =
    "<!doctype html><html lang=\"pt-BR\"><head><title>ZUB</title>"
    "<script type=\"module\" src=\"/assets/index-AAAA1111.js\"></script>"
    "<link rel=\"stylesheet\" href=\"/assets/index-BBBB2222.css\"></head><body><div id=\"root\"></div></body></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";
// The NUL bytes make the body comparison fail if content is ever cut at the first zero.
const std::string kWoff2 = "wOF2" + std::string(20, '\0');

// -------- the table compiled into this build --------

TEST(CompiledTable, every_listed_key_is_found_and_decompresses) {
    auto files = EmbeddedFiles::compiled_in();
    auto listed = files.list_files();
    ASSERT_FALSE(listed.empty());
    std::set<std::string_view> keys;
    for (const auto& [key, stored] : listed) {
        keys.insert(key);
        auto hit = files.stored(key);
        ASSERT_TRUE(hit) << key;
        // The same address, not just equal bytes, shows that the lookup reached the very entry
        // that was listed.
        EXPECT_EQ(hit->data(), stored.data()) << key;
        EXPECT_TRUE(files.get_file(key)) << key;
        // Keys have a leading slash and no trailing one, the form key_of_path produces for file
        // paths; a key in another form could not be reached by a request.
        EXPECT_TRUE(key.starts_with("/")) << key;
        EXPECT_FALSE(key.ends_with("/")) << key;
    }
    EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(CompiledTable, absent_keys_miss) {
    auto files = EmbeddedFiles::compiled_in();
    using namespace std::string_view_literals;
    // Near misses of a real key: wrong case, one letter short, a slash too many, no leading slash,
    // a bare folder. The `sv` suffix matters for the last one, since it keeps the NUL in the
    // length; built from a plain literal, the view would end before it and name the existing page.
    for (std::string_view key : {""sv, "/"sv, "index.html"sv, "/Index.html"sv, "/index.htm"sv, "/index.html/"sv,
                                 "/assets"sv, "/assets/"sv, "/nothing.js"sv, "/index.html\0"sv}) {
        EXPECT_FALSE(files.stored(key)) << key;
        EXPECT_FALSE(files.get_file(key)) << key;
    }
}

TEST(CompiledTable, the_page_is_a_portuguese_page_titled_zub_with_one_module_script_and_one_style_sheet) {
    auto files = EmbeddedFiles::compiled_in();
    auto page = files.get_file("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("lang=\"pt-BR\""), std::string::npos);
    EXPECT_NE(page->find("<title>ZUB</title>"), std::string::npos);
    std::smatch m;
    // The match refers into *page, so the page has to stay alive while `m` is used.
    ASSERT_TRUE(std::regex_search(*page, m, std::regex("<script type=\"module\"[^>]*src=\"(/assets/[^\"]+\\.js)\"")));
    // The address written in the page is looked up as a key without any change, so a page and
    // script from different builds would fail here.
    EXPECT_TRUE(files.get_file(m[1].str())) << m[1];
    ASSERT_TRUE(
        std::regex_search(*page, m, std::regex("<link rel=\"stylesheet\"[^>]*href=\"(/assets/[^\"]+\\.css)\"")));
    EXPECT_TRUE(files.get_file(m[1].str())) << m[1];
}

TEST(CompiledTable, every_script_has_its_hash_source_for_every_page) {
    auto files = EmbeddedFiles::compiled_in();
    std::vector<std::string> want;
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& [key, stored] : files.list_files())
        if (key.ends_with(".js")) scripts.emplace_back(std::string(key), test::sha256_source(*files.get_file(key)));
    // The sources are compared by position and come in ascending key order, so the expected list
    // is sorted the same way.
    std::sort(scripts.begin(), scripts.end());
    auto sources = files.csp_hashes_for("/index.html");
    ASSERT_EQ(sources.size(), scripts.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(sources[i].kind, CspKind::script);
        // Two quotes, the seven characters of `sha256-` and 44 of Base64 for a 32-byte hash: 2 + 7
        // + 44 = 53.
        EXPECT_EQ(sources[i].text.size(), 53u);
        EXPECT_EQ(sources[i].text, scripts[i].second);
    }
}

// -------- serving, on a table built the way the generator builds it --------

class Serving : public ::testing::Test {
protected:
    // `true` marks an entry whose stream is damaged while its key stays in the table. `guide.html`
    // and `help/index.html` are there for the two fall-backs that come before the page.
    void SetUp() override {
        table_ = test::BuiltTable::build({
            {"/index.html", kPage},
            {"/assets/index-AAAA1111.js", "console.log('a');"},
            {"/assets/zeta-CCCC3333.js", "console.log('z');"},
            {"/assets/index-BBBB2222.css", "body{margin:0}"},
            {"/assets/mark-DDDD4444.png", kPng},
            {"/assets/inter-latin-EEEE5555.woff2", kWoff2},
            {"/assets/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
            {"/assets/broken-FFFF6666.js", "console.log('broken');", true},
            {"/docs/guide.html", "<html><body>guia</body></html>"},
            {"/help/index.html", "<html><body>ajuda</body></html>"},
        });
    }
    // Uses kPolicy unless told otherwise; pass std::nullopt for an app without a policy.
    Result<ServedFile> serve(std::string_view address, std::optional<std::string_view> policy = kPolicy) {
        return serve_file(table_->files(), address, ServeOptions{.origin = kOrigin, .policy = policy});
    }
    std::unique_ptr<test::BuiltTable> table_;
};

TEST_F(Serving, requests_are_answered_with_the_file_their_path_names) {
    struct Case {
        std::string address;
        std::string want_body;  // "" means the page
        std::string want_type;
    };
    // Query and fragment are dropped, `%2F` in either case and the backslash act as separators,
    // and `.` segments, doubled slashes and a trailing slash disappear. `docs/guide` is found by
    // adding `.html`, `help` by adding `/index.html`. Whatever still has no match gets the page.
    const std::vector<Case> cases = {
        {"zub://localhost", "", "text/html"},
        {"zub://localhost/", "", "text/html"},
        {"zub://localhost/index.html", "", "text/html"},
        {"zub://localhost/assets/index-BBBB2222.css?v=1#top", "body{margin:0}", "text/css"},
        {"zub://localhost/assets%2Findex-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost/assets%2findex-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost/./assets/index-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost/assets/./index-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost//assets//index-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost/assets\\index-BBBB2222.css", "body{margin:0}", "text/css"},
        {"zub://localhost/assets/index-BBBB2222.css/", "body{margin:0}", "text/css"},
        {"zub://localhost/assets/index-AAAA1111.js", "console.log('a');", "text/javascript"},
        {"zub://localhost/assets/mark-DDDD4444.png", kPng, "image/png"},
        {"zub://localhost/assets/inter-latin-EEEE5555.woff2", kWoff2, "application/font-woff"},
        {"zub://localhost/assets/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
        {"zub://localhost/docs/guide", "<html><body>guia</body></html>", "text/html"},
        {"zub://localhost/help", "<html><body>ajuda</body></html>", "text/html"},
        {"zub://localhost/help/", "<html><body>ajuda</body></html>", "text/html"},
        // Keys are case-sensitive: a different case names no file, and the page answers.
        {"zub://localhost/Index.html", "", "text/html"},
        {"zub://localhost/ASSETS/index-BBBB2222.css", "", "text/html"},
        // The application's own routes, with and without a trailing "/".
        {"zub://localhost/reunioes/123", "", "text/html"},
        {"zub://localhost/reunioes/123/", "", "text/html"},
        {"zub://localhost/../index.html", "", "text/html"},
        // A damaged stream counts as a miss: the page answers.
        {"zub://localhost/assets/broken-FFFF6666.js", "", "text/html"},
        // An address outside the origin names nothing.
        {"https://example.com/assets/index-BBBB2222.css", "", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = serve(c.address);
        ASSERT_TRUE(served) << c.address << ": " << served.error().code;
        // An unknown path is no error here but a successful answer with the page, so only body and
        // type show whether the intended file was found.
        if (c.want_body.empty()) {
            EXPECT_EQ(served->body, kPage) << c.address;
        } else {
            EXPECT_EQ(served->body, c.want_body) << c.address;
        }
        EXPECT_EQ(served->content_type, c.want_type) << c.address;
    }
}

TEST_F(Serving, the_fall_backs_are_tried_in_order_with_their_debug_lines) {
    log::Capture capture;
    // The trailing slash is gone before the fall-backs are tried: the names become `reunioes.html`
    // and `reunioes/index.html`, with no doubled slash.
    auto served = serve("zub://localhost/reunioes/");
    ASSERT_TRUE(served);
    std::vector<std::string> messages;
    // Filtering by target keeps records from other parts of the program out of the exact
    // comparison.
    for (const auto& r : capture.records())
        if (r.target == "zub_desktop_lib::config::embedded") messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Asset `reunioes` not found; fallback to reunioes.html",
                                                  "Asset `reunioes` not found; fallback to reunioes/index.html",
                                                  "Asset `reunioes` not found; fallback to index.html"}));
}

TEST_F(Serving, a_page_gets_the_policy_with_the_script_hashes_in_list_order) {
    auto served = serve("zub://localhost/");
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->csp);
    // The hashes go inside script-src, not at the end of the policy, and follow key order:
    // `broken-`, `index-`, `zeta-`. The style sheet adds none. The damaged script is still listed,
    // with the hash of its intact text, so hashes do not depend on its stream being readable.
    std::string want = "default-src 'self'; script-src 'self' " + test::sha256_source("console.log('broken');") + " " +
                       test::sha256_source("console.log('a');") + " " + test::sha256_source("console.log('z');") +
                       "; style-src 'self' 'unsafe-inline'";
    EXPECT_EQ(*served->csp, want);
    // Files other than pages carry no policy.
    EXPECT_FALSE(serve("zub://localhost/assets/index-AAAA1111.js")->csp);
}

TEST_F(Serving, without_a_configured_policy_pages_carry_none) {
    auto served = serve("zub://localhost/", std::nullopt);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->csp);
}

TEST(ServingPages, nonces_are_fresh_per_load_and_named_in_marker_order_before_the_hashes) {
    // Two script markers with a style marker between them, so a mix-up of kinds or of order would
    // show in the policy.
    std::string page = std::string("<html><script nonce=\"") + std::string(kScriptNonceMarker) +
                       "\"></script><style nonce=\"" + std::string(kStyleNonceMarker) + "\"></style><script nonce=\"" +
                       std::string(kScriptNonceMarker) + "\"></script></html>";
    // The given style source must come out in style-src. The policy used below has no such
    // directive, so one is added, starting with `'self'`.
    auto table = test::BuiltTable::build({{"/index.html", page}, {"/assets/a.js", "a()"}}, 5, {"'sha256-style'"});
    auto files = table->files();

    std::vector<std::string> policies, bodies;
    // Two loads from the same files: the bodies must differ, which shows that nonces are drawn for
    // each answer and not stored in the table.
    for (int load = 0; load < 2; ++load) {
        auto served = serve_file(files, "zub://localhost/", {.origin = kOrigin, .policy = "script-src 'self'"});
        ASSERT_TRUE(served);
        bodies.push_back(served->body);
        policies.push_back(served->csp.value_or(""));
    }
    EXPECT_NE(bodies[0], bodies[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        std::smatch m;
        std::regex nonces("nonce=\"(\\d+)\"");
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(bodies[i].begin(), bodies[i].end(), nonces); it != std::sregex_iterator();
             ++it)
            found.push_back((*it)[1]);
        // Stops before found[2] is read. Each marker gets its own number, so even the two script
        // tags carry separate nonces.
        ASSERT_EQ(found.size(), 3u);
        // Markers in page order: script, style, script.
        std::string want = "script-src 'self' 'nonce-" + found[0] + "' 'nonce-" + found[2] + "' " +
                           test::sha256_source("a()") + "; style-src 'self' 'nonce-" + found[1] + "' 'sha256-style'";
        // Built from the nonces found in this same body, because the browser only accepts a tag
        // whose nonce is also in the policy sent with it.
        EXPECT_EQ(policies[i], want);
        EXPECT_EQ(bodies[i].find(kScriptNonceMarker), std::string::npos);
    }
}

TEST(ServingPages, a_page_that_is_not_utf8_is_served_with_replacement_characters) {
    auto table = test::BuiltTable::build({{"/index.html", "<p>ol\xe1 \xff\xfe mundo</p>"}});
    auto served = serve_file(table->files(), "zub://localhost/", {.origin = kOrigin, .policy = std::nullopt});
    ASSERT_TRUE(served);
    // `\xe1` opens a three-byte sequence but a space follows, so it alone is replaced; `\xff` and
    // `\xfe` can never occur in UTF-8 and are replaced one by one. The rest of the page is kept.
    EXPECT_EQ(served->body, "<p>ol\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD mundo</p>");
}

TEST(ServingPages, without_a_page_the_request_fails_with_a_500_and_the_text) {
    // The page exists but is damaged, so the last fall-back fails as well. This is how a request
    // can end in an error and not in the page.
    auto table = test::BuiltTable::build({{"/assets/a.js", "a()"}, {"/index.html", "<p>x</p>", true}});
    auto files = table->files();
    auto served = serve_file(files, "zub://localhost/x", {.origin = kOrigin, .policy = std::nullopt});
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().code, "asset not found: x");

    log::Capture capture;
    // The failure still carries the origin header, and its text is sent as plain text. There is no
    // policy header, so the list has two entries.
    auto response =
        respond_to_request(files, "zub://localhost/x", "zub://localhost", {.origin = kOrigin, .policy = std::nullopt});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "asset not found: x");
    EXPECT_EQ(response.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "zub://localhost"},
                                                                {"Content-Type", "text/plain"}}));
    bool logged = false;
    for (const auto& r : capture.records()) logged |= r.level == log::Level::error && r.message == "asset not found: x";
    EXPECT_TRUE(logged);
}

TEST_F(Serving, a_found_file_answers_200_with_origin_type_and_policy_headers) {
    auto response = respond_to_request(table_->files(), "zub://localhost/", "zub://localhost",
                                       {.origin = kOrigin, .policy = kPolicy});
    EXPECT_EQ(response.status, 200);
    // The order of headers is part of the check, and the third is there because this is a page
    // served with a policy.
    ASSERT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(response.headers[0],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "zub://localhost"}));
    EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    EXPECT_EQ(response.headers[2].first, "Content-Security-Policy");
}

TEST(ServingSteps, requested_paths_and_keys) {
    struct Case {
        std::string address, path, key;
    };
    // The two steps divide the work: requested_path undoes percent-encoding but leaves separators
    // alone, and key_of_path then cleans them, so two backslashes and two slashes each become one
    // in `/a/b/c`. Only an empty path turns into `index.html`; `%2F` decodes to `/` and stays. A
    // malformed `%zz` is kept as written, and `%FF`, which is not UTF-8, becomes the replacement
    // character.
    for (const auto& c : std::vector<Case>{
             {"zub://localhost", "index.html", "/index.html"},
             {"zub://localhost/", "index.html", "/index.html"},
             {"zub://localhost/%2F", "/", "/"},
             {"zub://localhost/.", ".", "/"},
             {"zub://localhost/a%20b.css", "a b.css", "/a b.css"},
             {"zub://localhost/%zz", "%zz", "/%zz"},
             {"zub://localhost/%C3%A1.js", "\xC3\xA1.js", "/\xC3\xA1.js"},
             {"zub://localhost/%FF.js", "\xEF\xBF\xBD.js", "/\xEF\xBF\xBD.js"},
             {"zub://localhost/a\\\\b//c", "a\\\\b//c", "/a/b/c"},
             {"other://host/a.js", "index.html", "/index.html"},
         }) {
        std::string path = requested_path(c.address, kOrigin);
        EXPECT_EQ(path, c.path) << c.address;
        EXPECT_EQ(key_of_path(path), c.key) << c.address;
    }
}

TEST(ServingSteps, utf8_lossy_replaces_each_maximal_invalid_subpart) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Bytes that could still have become a character count as one error, so `E2 82` gives one
    // replacement. A byte that cannot follow its lead starts a new error: after `ED` only `80` to
    // `9F` may come, so `ED A0 80` gives three, and `C0` is never a valid lead, so `C0 AF` gives
    // two.
    for (const auto& c : std::vector<Case>{
             {"abc", "abc"},
             {"\xC3\xA1", "\xC3\xA1"},
             {"\xC3", r},
             {"\xE2\x82", r},  // a truncated three-byte sequence is one subpart
             {"\xE2\x82x", r + "x"},
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"\xED\xA0\x80", r + r + r},  // surrogates are not UTF-8
             {"\xC0\xAF", r + r},          // overlong
             {"\x80", r},
         })
        EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(ServingSteps, brotli_streams_must_be_whole) {
    std::string stream = test::brotli_compress(std::string(100000, 'x'));
    std::vector<unsigned char> bytes(stream.begin(), stream.end());
    EXPECT_EQ(brotli_decompress(bytes).value_or(""), std::string(100000, 'x'));
    // `cut` is a view into `bytes`, so it has to be used before the push_back below, which may
    // move the buffer. One missing byte is enough to refuse the stream.
    auto cut = std::span<const unsigned char>(bytes).first(bytes.size() - 1);
    EXPECT_FALSE(brotli_decompress(cut));
    bytes.push_back(0);  // trailing garbage after a complete stream
    EXPECT_FALSE(brotli_decompress(bytes));
    // No input at all is not a stream either; even an empty file compresses to at least one byte.
    EXPECT_FALSE(brotli_decompress({}));
}

}  // namespace
}  // namespace zub::config
