/*
 * Drives the HTTP client over real sockets against a scripted local server and checks both sides:
 * what the caller gets back and what the server saw. A test first scripts a reply for a method and
 * path, then sends a request on the App's runtime, and last inspects the result and the recorded
 * requests. Failures are told apart by kind (refused_url, bad_request, connect, timeout,
 * transfer), while an HTTP status, even 500, counts as an answer. Further tests at the end cover
 * the URL, settings and JSON body helpers without a server.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings.hpp"
#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/http/url.hpp"
#include "lib/text.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/test_app.hpp"

namespace zub::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::co_run;
using test::FakeBackend;
using test::Reply;

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() : app_(test::TestAppOptions{.register_states = false}) {}
    App& app() { return app_.app(); }
    auto ex() { return app().runtime().get_executor(); }
    std::string url(std::string_view path) { return server_.base_url() + std::string(path); }

    // Makes a fresh Client for the call, on the shared App. The client is a local, which is enough
    // because co_run blocks until the answer or the failure is there.
    std::expected<Response, Failure> send(Request r, ClientOptions o = {}) {
        Client client(app(), o);
        return co_run(ex(), client.send(std::move(r)));
    }

    // Members are destroyed in reverse order, so the App goes first, while the server it may still
    // be connected to exists.
    FakeBackend server_;
    test::TestApp app_;
};

TEST_F(HttpClientTest, sends_only_the_headers_asked_for_and_reads_the_answer) {
    server_.reply("POST", "/api/v1/thing", Reply::json({{"ok", true}}, 201).with_header("X-Extra", "1"));
    auto r = send(Request::json(Method::post, url("/api/v1/thing"), {{"b", 2}, {"a", 1}}).bearer("tok"));
    ASSERT_TRUE(r) << describe_http_error(r.error());
    EXPECT_EQ(r->status(), 201);
    // Header names are looked up without regard to case: the server sent "X-Extra".
    EXPECT_EQ(r->head.header("x-extra"), "1");
    EXPECT_EQ(r->head.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r->body), (nlohmann::json{{"ok", true}}));

    auto seen = server_.requests_to("/api/v1/thing", "POST");
    ASSERT_EQ(seen.size(), 1u);
    // The keys come out sorted, although the test wrote "b" first, because nlohmann::json keeps
    // its objects in key order.
    EXPECT_EQ(seen[0].body, R"({"a":1,"b":2})");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    // These two headers were not asked for, so the client must not add them by itself.
    EXPECT_FALSE(seen[0].header("user-agent"));
    EXPECT_FALSE(seen[0].header("expect"));
}

// A body sent from parts arrives as their concatenation, with its length and no chunking: none,
// empty parts among others, and one past the size read in a larger upload buffer (and straight
// into place by the fake), its parts cut at odd places.
TEST_F(HttpClientTest, a_body_in_parts_arrives_as_their_concatenation_with_its_length) {
    auto big = std::make_shared<std::string>(5'000'011, '\0');
    // Each letter is 15 places after the one before (7919 % 26 = 15): a, p, e, t and so on. All 26
    // letters appear before the pattern repeats, so a shifted or swapped piece shows up in the
    // comparison.
    for (std::size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<char>('a' + i * 7919 % 26);
    const std::string_view whole(*big);
    struct Case {
        const char* name;
        std::vector<std::string_view> parts;
    };
    // The large cuts join without gap or overlap: 1 + 65,537 = 65,538, and 3,000,000 more gives
    // 3,065,538, where the last part starts.
    const std::vector<Case> cases = {
        {"no part", {}},
        {"one part", {"{\"a\":1}"}},
        {"empty parts among others", {"", "{\"a\":", "", "", "[1,2]", "}", ""}},
        {"large, cut at odd places",
         {whole.substr(0, 1), whole.substr(1, 65'537), whole.substr(65'538, 3'000'000), whole.substr(3'065'538)}},
    };
    server_.reply("POST", "/api/v1/parts", Reply::json({{"ok", true}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps its record across cases, and the size check below expects this case's
        // request alone.
        server_.clear_requests();
        std::string expected;
        for (auto part : c.parts) expected += part;
        // The parts are views and own nothing. big travels along with them, so that the large
        // case's bytes have an owner while the body is being sent.
        Request request{Method::post, url("/api/v1/parts"), {}, std::nullopt, BodyParts{c.parts, big}};
        request.header("Content-Type", "application/json");
        auto r = send(std::move(request));
        ASSERT_TRUE(r) << describe_http_error(r.error());
        EXPECT_EQ(r->status(), 200);
        auto seen = server_.requests_to("/api/v1/parts", "POST");
        ASSERT_EQ(seen.size(), 1u);
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of two texts of
        // 5 MB.
        EXPECT_TRUE(seen[0].body == expected) << seen[0].body.size() << " bytes of " << expected.size();
        // The header is also required when there are no parts, as "0".
        EXPECT_EQ(seen[0].header("content-length"), std::to_string(expected.size()));
        EXPECT_FALSE(seen[0].header("transfer-encoding"));
        EXPECT_EQ(seen[0].header("content-type"), "application/json");
    }
}

TEST_F(HttpClientTest, every_status_is_an_answer_and_no_answer_is_a_failure) {
    for (int status : {200, 204, 401, 404, 409, 500, 503}) {
        server_.reply("GET", "/s", Reply::text("x", status));
        auto r = send(Request::get(url("/s")));
        ASSERT_TRUE(r) << status << " " << describe_http_error(r.error());
        EXPECT_EQ(r->status(), status);
    }
    // Nobody listens on this port any more: connection refused.
    std::string dead;
    {
        // This server gets a free port and gives it up at the end of the block; only its address
        // is kept.
        FakeBackend gone;
        dead = gone.base_url() + "/x";
    }
    auto r = send(Request::get(dead));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::connect);
    EXPECT_TRUE(describe_http_error(r.error()).starts_with("erro ao enviar a requisição: "))
        << describe_http_error(r.error());
}

TEST_F(HttpClientTest, a_request_that_changes_data_is_never_sent_twice) {
    // A first answer leaves a kept-alive connection in the pool; the server then takes the
    // request and closes without answering, as a backend that crashed midway would.
    const std::pair<Method, const char*> methods[] = {
        {Method::post, "POST"}, {Method::put, "PUT"}, {Method::patch, "PATCH"}, {Method::del, "DELETE"}};
    for (const auto& [method, name] : methods) {
        server_.clear_requests();
        server_.reply("GET", "/warm", Reply::text("ok"));
        Reply dropped = Reply::empty(200);
        dropped.fault = Reply::Fault::drop_before_answer;
        server_.reply(name, "/change", dropped);
        // This request has to come right before the change, so that the change can go out on a
        // connection that has already been used. That is where an HTTP client is tempted to retry
        // by itself when the connection closes.
        ASSERT_TRUE(send(Request::get(url("/warm"))));
        auto r = send(Request::json(method, url("/change"), {{"n", 1}}));
        ASSERT_FALSE(r);
        // One request means no silent retry. The caller gets the failure and decides, since the
        // server may already have applied the change.
        EXPECT_EQ(server_.requests_to("/change").size(), 1u) << name;
    }
}

TEST_F(HttpClientTest, methods_and_form_bodies_go_out_as_written) {
    server_.route_prefix("PATCH", "/m/", [](const test::FakeRequest&) { return Reply::empty(204); });
    server_.reply("DELETE", "/m/1", Reply::empty(200));
    server_.reply("POST", "/form", Reply::empty(200));
    ASSERT_TRUE(send(Request::json(Method::patch, url("/m/a%2Fb"), {{"x", nullptr}})));
    ASSERT_TRUE(send(Request{Method::del, url("/m/1"), {}, std::nullopt}));
    ASSERT_TRUE(
        send(Request::form(url("/form"), {{"scope", "openid profile"}, {"redirect_uri", "http://localhost:1"}})));
    auto all = server_.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].method, "PATCH");
    // The escaped slash arrives as sent. Decoding it on the way would turn one path segment into
    // two.
    EXPECT_EQ(all[0].path, "/m/a%2Fb");
    EXPECT_EQ(all[1].method, "DELETE");
    // Form encoding writes a space as '+', and ':' and '/' as %3A and %2F.
    EXPECT_EQ(all[2].body, "scope=openid+profile&redirect_uri=http%3A%2F%2Flocalhost%3A1");
    EXPECT_EQ(all[2].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, a_streamed_body_arrives_whole_even_when_the_reader_is_slow) {
    std::string big;
    for (int i = 0; i < 300'000; ++i) big += "0123456789abcdef"[i % 16];
    // 300,000 is a multiple of 16, so the digit pattern runs on unbroken across the eight copies.
    big = big + big + big + big + big + big + big + big;  // 2.4 MB: more than the held-back limit
    Reply reply = Reply::text(big);
    reply.in_chunks(64 * 1024);
    server_.reply("GET", "/big", reply);
    Client client(app());
    auto got = co_run(ex(), [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client.open(Request::get(url("/big")));
        if (!stream) co_return "open failed";
        std::string all;
        for (;;) {
            // The result has three cases: no value in the outer layer is a failure, an empty inner
            // one is the regular end of the body, and otherwise **chunk holds the bytes.
            auto chunk = co_await stream->next_chunk();
            if (!chunk) co_return "broke";
            if (!*chunk) break;
            all += **chunk;
            // Pausing after each chunk lets the server get ahead of the reader, so data has to be
            // held back and later released without loss.
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return all;
    }());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(HttpClientTest, a_body_cut_off_midway_is_a_transfer_failure) {
    Reply reply = Reply::sse({{{"type", "delta"}, {"text", "a"}}, {{"type", "delta"}, {"text", "b"}}});
    reply.in_chunks(10);
    reply.fault = Reply::Fault::drop_mid_body;
    server_.reply("GET", "/cut", reply);
    Client client(app());
    auto result = co_run(ex(), [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client.open(Request::get(url("/cut")));
        if (!stream) co_return "open failed";
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            if (!chunk) co_return "failure";
            // The end marker must not appear here: a caller would take the truncated stream for a
            // complete one.
            if (!*chunk) co_return "clean end";
        }
    }());
    EXPECT_EQ(result, "failure");

    Reply plain = Reply::text("partial");
    plain.fault = Reply::Fault::drop_mid_body;
    server_.reply("GET", "/cut2", plain);
    auto r = send(Request::get(url("/cut2")));
    ASSERT_FALSE(r);
    // The same cut seen through send: the part that did arrive is not returned as a body, and the
    // kind differs from connect because the answer had already begun.
    EXPECT_EQ(r.error().kind, Failure::Kind::transfer);
    EXPECT_TRUE(error_chain_text(r.error()).starts_with("erro ao ler o corpo da resposta"));
}

TEST_F(HttpClientTest, the_total_time_out_ends_a_held_answer_and_dropping_a_stream_frees_it) {
    Reply held = Reply::json({});
    held.hold = true;
    server_.reply("GET", "/held", held);
    ClientOptions o;
    // The server holds its answer back, so this limit is what ends the request. The 5 s bound
    // below only shows that it did not hang.
    o.total_timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto r = send(Request::get(url("/held")), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A stream dropped before its end does not keep the engine busy.
    Reply slow = Reply::text(std::string(100, 'x'));
    // Ten chunks, 100 ms apart, take about a second, so the stream is still running when it is
    // dropped.
    slow.in_chunks(10);
    slow.chunk_delay = 100ms;
    server_.reply("GET", "/slow", slow);
    Client client(app());
    // Reads one chunk and leaves. The stream is destroyed with the coroutine's locals, before the
    // next request is sent.
    co_run(ex(), [&]() -> asio::awaitable<void> {
        auto stream = co_await client.open(Request::get(url("/slow")));
        if (stream) (void)co_await stream->next_chunk();
    }());
    server_.reply("GET", "/after", Reply::text("fine"));
    auto after = send(Request::get(url("/after")));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, addresses_must_be_https_unless_loopback_is_allowed) {
    server_.reply("GET", "/x", Reply::text("x"));
    // The test app allows plain http to loopback; an https-only client does not.
    ClientOptions strict;
    // The rule of this one client is stricter than the App's settings, and the stricter one has to
    // win.
    strict.url_rule = UrlRule::https_only;
    auto r = send(Request::get(url("/x")), strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::refused_url);
    for (std::string bad :
         {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "/relative"}) {
        auto refused = send(Request::get(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind, Failure::Kind::refused_url) << bad;
    }
    // The refusals come before anything is sent: not even /x, which has a reply ready, was asked
    // for.
    EXPECT_TRUE(server_.requests().empty());

    // The product's settings refuse plain http even to loopback.
    App::Parts parts;
    parts.settings.allow_loopback_http = false;
    App product(std::move(parts));
    Client client(product);
    // This client belongs to another App, so it runs on that App's runtime and not on the
    // fixture's.
    auto plain = co_run(product.runtime().get_executor(), client.send(Request::get(url("/x"))));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Failure::Kind::refused_url);
    EXPECT_TRUE(server_.requests().empty());
}

TEST(HttpUrl, ids_are_one_segment_and_values_are_form_encoded) {
    struct Case {
        std::string id;
        std::optional<std::string> segment;
    };
    // An id has to stay one path segment. A slash is escaped, and so is '%' itself, so "%2F" goes
    // out as "%252F" and decodes back to the same id. ".", ".." and the empty id have no value:
    // escaping cannot help them, as URL handling resolves dot segments and an empty one changes
    // the path.
    for (const auto& c : std::vector<Case>{
             {"abc-123_x.y~z", "abc-123_x.y~z"},
             {"a/b", "a%2Fb"},
             {"../admin", "..%2Fadmin"},
             {"a?b#c", "a%3Fb%23c"},
             {"ç ", "%C3%A7%20"},
             {"%2F", "%252F"},
             {".", std::nullopt},
             {"..", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(path_segment(c.id), c.segment) << c.id;
    }
    EXPECT_EQ(query_value("a b&c=d/é*"), "a+b%26c%3Dd%2F%C3%A9*");
    // Decoding reverses the line above and leaves a malformed escape such as "%zz" as it stands.
    EXPECT_EQ(form_decode("a+b%26c%3Dd%2F%C3%A9*%zz"), "a b&c=d/é*%zz");
    EXPECT_EQ(form_urlencoded({{"scope", "openid offline_access"}, {"x", ""}}), "scope=openid+offline_access&x=");
}

TEST(HttpUrl, only_https_or_allowed_loopback_http_passes) {
    struct Case {
        std::string url;
        bool https_only;
        bool loopback;
    };
    for (const auto& c : std::vector<Case>{
             {"https://api.example.com/api/v1", true, true},
             {"http://127.0.0.1:8080/x", false, true},
             {"http://127.1.2.3/x", false, true},
             {"http://localhost:1/x", false, true},
             {"http://[::1]:5/x", false, true},
             {"http://127.0.0.1.example.com/x", false, false},
             {"http://10.0.0.1/x", false, false},
             {"HTTPS://up.example.com", true, true},
             {"http://user@127.0.0.1/x", false, false},
             {"https://127.0.0.1@evil.example.com/", false, false},
             {"http://127.0.0.1:80@evil.example.com/", false, false},
             {"http://[::1].evil/x", false, false},
             {"javascript:alert(1)", false, false},
         }) {
        // refuse_url yields something only when it refuses, so the negation means that the address
        // passes.
        EXPECT_EQ(!refuse_url(c.url, UrlRule::https_only), c.https_only) << c.url;
        EXPECT_EQ(!refuse_url(c.url, UrlRule::https_or_loopback), c.loopback) << c.url;
    }
}

TEST_F(HttpClientTest, a_header_holding_cr_lf_or_nul_is_refused_and_nothing_is_sent) {
    struct Case {
        std::string name;
        std::string value;
    };
    // A line break would end the header and start another one. The strings with a NUL are built
    // with an explicit length (12 and 6), because construction from the bare literal would stop at
    // the NUL and lose what is being tested.
    for (const auto& c : std::vector<Case>{
             {"Authorization", "Bearer tok\r\nX-Injected: yes"},
             {"Authorization", "Bearer tok\nX-Injected: yes"},
             {"Authorization", "Bearer tok\rX"},
             {"Authorization", std::string("Bearer tok\0X", 12)},
             {"X-Name\r\nX-Injected", "yes"},
             {std::string("X-Nul\0", 6), "yes"},
         }) {
        server_.clear_requests();
        auto r = send(Request::get(url("/h")).header(c.name, c.value));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Failure::Kind::bad_request);
        // The check has to happen before sending; an error reported afterwards would leave a
        // request on record here.
        EXPECT_TRUE(server_.requests().empty());
    }
    // A tab and visible text stay allowed.
    server_.reply("GET", "/h", Reply::text("ok"));
    auto ok = send(Request::get(url("/h")).header("X-Tab", "a\tb"));
    ASSERT_TRUE(ok) << describe_http_error(ok.error());
    EXPECT_EQ(server_.requests_to("/h")[0].header("x-tab"), "a\tb");
}

// A server that accepts and then stalls or trickles is abandoned by the low-speed limit, read
// from the App's settings (scaled down here); a steady answer is not.
class HttpLowSpeedTest : public ::testing::Test {
protected:
    static test::TestAppOptions options() {
        test::TestAppOptions o;
        o.register_states = false;
        // At least 30 bytes are wanted per 150 ms, which keeps the test short. register_states is
        // off because only the client is used.
        o.settings.low_speed_window = 150ms;
        o.settings.low_speed_bytes = 30;
        return o;
    }
    HttpLowSpeedTest() : app_(options()) {}
    std::expected<Response, Failure> get(std::string_view path) {
        Client client(app_.app());
        return co_run(app_.app().runtime().get_executor(),
                      client.send(Request::get(server_.base_url() + std::string(path))));
    }
    FakeBackend server_;
    test::TestApp app_;
};

TEST_F(HttpLowSpeedTest, a_silent_or_trickling_server_is_abandoned_and_a_steady_one_is_read) {
    Reply silent = Reply::json({});
    silent.hold = true;
    Reply slow_head = Reply::text("ok");
    // At one byte per 20 ms about 7 bytes arrive in a window, under the 30 required: a connection
    // that is never silent can still be too slow.
    slow_head.head_byte_delay = 20ms;
    Reply steady = Reply::text(std::string(2000, 'x'));
    steady.in_chunks(100);
    // About 700 bytes arrive per window.
    steady.chunk_delay = 20ms;  // 400 ms in all, well above the limit all the way
    struct Case {
        std::string name;
        Reply reply;
        bool answered;
    };
    for (const auto& c : std::vector<Case>{
             {"silent", silent, false},
             {"slow head", slow_head, false},
             {"slow body", Reply::trickle(std::string(200, 'x'), 50ms), false},
             {"steady body", steady, true},
         }) {
        server_.reply("GET", "/s", c.reply);
        auto start = std::chrono::steady_clock::now();
        auto r = get("/s");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
        EXPECT_EQ(r.has_value(), c.answered) << c.name;
        // The second condition keeps error() from being read on a result that holds a value, after
        // the expectation above has already reported the mismatch.
        if (!c.answered && !r) {
            EXPECT_EQ(r.error().kind, Failure::Kind::timeout) << c.name;
        }
        if (c.answered && r) {
            EXPECT_EQ(r->body.size(), 2000u);
        }
    }
}

TEST(HttpSettings, every_request_has_a_low_speed_limit_of_about_30_seconds) {
    Settings s = Settings::from_build();
    // Checks the values the build itself supplies, which the scaled-down fixture above replaces.
    EXPECT_EQ(s.low_speed_window, std::chrono::milliseconds(30'000));
    EXPECT_EQ(s.low_speed_bytes, 30u);
}

TEST(HttpBody, a_parse_error_quotes_a_short_excerpt_of_the_body_only) {
    // A JSON string of 5 MiB that goes wrong only at its end, with a byte that is invalid in
    // UTF-8. The error text must neither carry the whole string along nor pass on that byte.
    std::string body = "\"" + std::string(5u << 20, 'a') + "\xff\"";
    auto failure = parse_json_body(body);
    ASSERT_FALSE(failure);
    const std::string text = error_chain_text(failure.error());
    EXPECT_LT(text.size(), 1000u);
    EXPECT_TRUE(is_utf8(text));
}

TEST(HttpBody, json_failures_name_class_line_and_column) {
    // Column 10 is the closing brace, where "tru" fails to become "true". Counting starts at 1.
    EXPECT_EQ(describe_http_error(parse_json_body("{\"a\": tru}").error()),
              "corpo inválido: Syntax (linha 1, coluna 10)");
    EXPECT_TRUE(describe_http_error(parse_json_body("{\"a\": [1,").error()).starts_with("corpo inválido: Eof"));
    EXPECT_TRUE(describe_http_error(parse_json_body("").error()).starts_with("corpo inválido: Eof"));
    // A repeated key counts as Data, though the text is well formed JSON, so it is an error here
    // and not a case of the last value winning.
    EXPECT_TRUE(describe_http_error(parse_json_body("{\"a\":1,\"a\":2}").error()).starts_with("corpo inválido: Data"));
    // A missing field has no place of its own in the text, so the position given is the end of the
    // body: "{}" has two characters.
    EXPECT_EQ(describe_http_error(data_failure("{}", "missing field `x`")), "corpo inválido: Data (linha 1, coluna 2)");
    // Without a JSON position the description is the message followed by its causes in order,
    // joined by ": ".
    Failure plain{Failure::Kind::connect, "erro ao enviar a requisição", {"Couldn't connect", "refused"}, {}};
    EXPECT_EQ(describe_http_error(plain), "erro ao enviar a requisição: Couldn't connect: refused");
}

}  // namespace
}  // namespace zub::http
