#include <gtest/gtest.h>

#include "lib/url/web_address.hpp"

namespace zub::url {
namespace {

struct Case {
    std::string input;
    std::optional<std::string> href;  // none: does not parse
};

TEST(WebAddress, parses_and_normalises_like_a_browser) {
    const std::vector<Case> cases = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://Example.COM/a/./b/../c?x=1 2#f g", "https://example.com/a/c?x=1%202#f%20g"},
        {"  https://example.com/\t\n ", "https://example.com/"},
        {"https://exa\nmple.com/a\tb", "https://example.com/ab"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"http://example.com:/", "http://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:example.com", "http://example.com/"},
        {"https:///example.com//x", "https://example.com//x"},
        {"https://user:pa ss@ex.com/", "https://user:pa%20ss@ex.com/"},
        {"https://a@b@ex.com/", "https://a%40b@ex.com/"},
        {"https://@ex.com/", "https://ex.com/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://EX%41MPLE.com/", "https://example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://192.168.0.1./", "http://192.168.0.1/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"https://example.com/a/%2e%2E/b/%2e/c", "https://example.com/b/c"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://example.com/ação?q=ç'\"#x`", "https://example.com/a%C3%A7%C3%A3o?q=%C3%A7%27%22#x%60"},
        {"https://example.com/{x}^", "https://example.com/%7Bx%7D%5E"},
        {"https://example.com/?#", "https://example.com/?#"},
        {"mailto:Someone@Example.com?subject=Olá mundo", "mailto:Someone@Example.com?subject=Ol%C3%A1%20mundo"},
        {"mailto:a b@example.com", "mailto:a b@example.com"},
        {"mailto:", "mailto:"},
        {"MSTEAMS:/l/meetup-join/abc", "msteams:/l/meetup-join/abc"},
        {"ms-word:ofe|u|https://x.example/y.docx", "ms-word:ofe|u|https://x.example/y.docx"},
        {"foo://", "foo://"},
        {"foo://Host/x/../y", "foo://Host/y"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"tel:+55 11", "tel:+55 11"},
        // Not addresses.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"example.com", std::nullopt},
        {"no scheme here", std::nullopt},
        {"/relative/path", std::nullopt},
        {"1http://x.example", std::nullopt},
        {":", std::nullopt},
        {"ht tp://x.example", std::nullopt},
        {"https://", std::nullopt},
        {"https:", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://user@/", std::nullopt},
        {"http://a.example:99999", std::nullopt},
        {"http://a.example:8x", std::nullopt},
        {"http://exa mple.com", std::nullopt},
        {"http://exa<mple.com", std::nullopt},
        {"http://ex%25ample.com", std::nullopt},
        {"http://1.2.3.4.5", std::nullopt},
        {"http://1.2.3.256", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[x::1]", std::nullopt},
        {"http://%FF.example", std::nullopt},
        {"foo://a b/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_absolute(c.input);
        if (!c.href) {
            EXPECT_FALSE(parsed) << c.input << " -> " << (parsed ? parsed->href : "");
            continue;
        }
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(parsed->href, *c.href) << c.input;
    }
}

TEST(WebAddress, tells_the_scheme_and_whether_there_is_a_host) {
    auto https = parse_absolute("HTTPS://Example.com");
    ASSERT_TRUE(https);
    EXPECT_EQ(https->scheme, "https");
    EXPECT_EQ(https->host, "example.com");

    auto mail = parse_absolute("mailto:a@b.example");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_FALSE(mail->has_host());

    auto empty_host = parse_absolute("foo:///x");
    ASSERT_TRUE(empty_host);
    EXPECT_EQ(empty_host->host, "");
    EXPECT_EQ(empty_host->href, "foo:///x");
}

TEST(WebAddress, gives_each_part_of_the_address) {
    auto a = parse_absolute("https://us%20er:p@ss@Host.example:8443/a/./b/../c?q=1 2#frag ment");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, "us%20er");
    EXPECT_EQ(a->password, "p%40ss");
    EXPECT_EQ(a->host, "host.example");
    EXPECT_EQ(a->port, 8443);
    EXPECT_EQ(a->path, "/a/c");
    EXPECT_EQ(a->query, "q=1%202");
    EXPECT_EQ(a->fragment, "frag%20ment");
    EXPECT_EQ(a->origin(), "https://host.example:8443");
    auto plain = parse_absolute("https://host.example:443");
    EXPECT_FALSE(plain->port);
    EXPECT_EQ(plain->effective_port(), 443);
    EXPECT_EQ(plain->path, "/");
    EXPECT_FALSE(plain->query);
    EXPECT_EQ(parse_absolute("https://h/?")->query, "");
    EXPECT_FALSE(parse_absolute("data:text/plain,x")->origin());
}

TEST(WebAddress, resolves_references_against_a_base) {
    auto base = *parse_absolute("https://h.example/apps/crm/index.html?x=1#f");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"icon.svg", "https://h.example/apps/crm/icon.svg"},
        {"../shared/i.svg", "https://h.example/apps/shared/i.svg"},
        {"../../../../x", "https://h.example/x"},
        {"/root.svg", "https://h.example/root.svg"},
        {"//other.example/a", "https://other.example/a"},
        {"?y=2", "https://h.example/apps/crm/index.html?y=2"},
        {"#g", "https://h.example/apps/crm/index.html?x=1#g"},
        {"", "https://h.example/apps/crm/index.html?x=1"},
        {"http://plain.example/", "http://plain.example/"},
        {"data:image/svg+xml,<svg/>", "data:image/svg+xml,<svg/>"},
        {"https://[bad", std::nullopt},
    };
    for (const auto& [reference, href] : cases) {
        auto resolved = resolve(base, reference);
        EXPECT_EQ(resolved ? std::optional(resolved->href) : std::nullopt, href) << reference;
    }
}

}  // namespace
}  // namespace zub::url
