// The people directory against the fake backend on 127.0.0.1: suggestions, cards and the photo
// cache, with a shortened request time-out.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/session.hpp"
#include "directory/directory.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

constexpr std::string_view kSearchPath = "/api/v1/directory";
constexpr std::string_view kCardPath = "/api/v1/directory/profile";
// Short, because several tests wait for it to run out; the slow answers use three times this
// value, 1200 ms, to be clearly too late.
constexpr auto kTimeout = 400ms;

// Stands for a backend that gives no response at all, as opposed to one that answers with an error
// status.
Reply dropped() {
    Reply r;
    r.fault = Reply::Fault::drop_before_answer;
    return r;
}

Reply slow_head(Reply r) {
    // Holds back the whole answer, so the request runs out of time before any status is known.
    r.delay = kTimeout * 3;
    return r;
}

// The head comes at once; the rest of the body only after the time-out.
Reply slow_body(const json& value) {
    std::string body = value.dump();
    Reply r;
    r.headers = {{"content-type", "application/json"}};
    // The split after five bytes leaves broken JSON in the first part. The text must have at least
    // five bytes, since substr throws when the start lies past the end.
    r.chunks = {body.substr(0, 5), body.substr(5)};
    r.chunk_delay = kTimeout * 3;
    return r;
}

// A valid card holding just the three required keys. Values in extra are added or replace these,
// so a test can spoil one field, as with a name of 7, and keep the rest valid; a key cannot be
// removed this way.
json card(json extra = json::object()) {
    json c = {{"id", "u1"}, {"name", "Ana Lima"}, {"email", "ana.lima@orvane.com.br"}};
    c.update(extra);
    return c;
}

// Runs one signed-out app against one fake backend per test. Commands go through ask, photos
// through the coroutine itself, and the log lines and requests left behind tell whether an empty
// answer came from a refusal, a failure or no request at all.
class Directory : public ::testing::Test {
protected:
    Directory() : t(options(server)) {}

    // Static and apart from the constructor, so that tests needing a second app or another setting
    // start from the same options.
    static test::TestAppOptions options(test::FakeBackend& fake) {
        auto o = test::backend_options(fake);
        o.register_states = false;
        // Photos are asked only for addresses in this domain; searches and cards are not tied to
        // it in these tests.
        o.settings.mail_domain = "orvane.com.br";
        o.settings.directory_timeout = kTimeout;
        return o;
    }

    // Left to each test, because some of them check what happens before a session exists. The
    // session is kept so that its token can be compared with the header that was sent.
    void sign_in() { session = test::sign_in_directly(t, server.identity(), 3600s); }

    // The answer as text, keys in the order written.
    std::string ask(const std::string& name, json args) {
        // A failed command is reported here, and the placeholder returned below is not valid JSON,
        // so it cannot match an expected answer by chance.
        auto r = t.invoke_ordered(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? zub::json::compact(*r) : "<failed>";
    }
    std::string search(const std::string& query) { return ask("search_directory", {{"query", query}}); }

    // Blocks until the coroutine has finished on the app's own executor, so calls made through
    // this helper run one after another.
    std::optional<std::string> photo(std::string email) {
        return test::co_run(t.app().runtime().get_executor(), directory::directory_photo(t.app(), std::move(email)));
    }

    // Turns the records of the directory's log target into single lines of level, message and
    // fields, so a test can check them by their beginning. Any level but debug becomes OTHER and
    // then fails a comparison that starts with DEBUG.
    std::vector<std::string> directory_logs() {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.target != directory::kLogTarget) continue;
            std::string line = std::string(r.level == log::Level::debug ? "DEBUG " : "OTHER ") + r.message;
            for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
            out.push_back(line);
        }
        return out;
    }

    // The order of these members matters: the app is built from the address of the server and so
    // must come after it, and is destroyed before it.
    log::Capture capture;
    test::FakeBackend server;
    test::TestApp t;
    auth::StoredSession session;
};

// --- search ---------------------------------------------------------------------------------------

TEST_F(Directory, short_queries_answer_empty_without_token_request_or_log) {
    sign_in();
    // The backend would offer a person, so an empty answer shows that the query was stopped before
    // any request.
    server.reply("GET", std::string(kSearchPath), Reply::json({{"people", json::array({card()})}}));
    // The limit is two characters after trimming, not two bytes: é takes two bytes and is still
    // too short. Trimming covers U+00A0 and U+3000 as well as ASCII blanks.
    for (std::string query : {"", "   ", "a", "  a  ", "é", " \u00a0é\u3000", "\t\n"}) {
        EXPECT_EQ(search(query), "[]") << query;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(directory_logs().empty());
}

TEST_F(Directory, the_trimmed_query_is_sent_form_encoded_with_only_the_bearer) {
    sign_in();
    server.reply("GET", std::string(kSearchPath), Reply::json({{"people", json::array()}}));
    struct Case {
        std::string query;
        std::string raw;  // as it travels
        std::string q;    // decoded
    };
    // Form encoding writes a space as + and other reserved characters as percent codes. The third
    // case has two characters in four bytes, C3 A9 and C3 A0, and is just long enough to be sent.
    const std::vector<Case> cases = {
        {"ab", "q=ab", "ab"},
        {"  ab \t", "q=ab", "ab"},
        {"\u00a0éà\u2003", "q=%C3%A9%C3%A0", "éà"},
        {"ana lima", "q=ana+lima", "ana lima"},
        {"a&b=c/d?", "q=a%26b%3Dc%2Fd%3F", "a&b=c/d?"},
    };
    for (const auto& c : cases) {
        // Starts each case from zero, so the count of one below belongs to this query alone.
        server.clear_requests();
        EXPECT_EQ(search(c.query), "[]") << c.query;
        auto sent = server.requests_to(kSearchPath);
        ASSERT_EQ(sent.size(), 1u) << c.query;
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].query, c.raw);
        EXPECT_EQ(sent[0].param("q"), c.q);
        EXPECT_EQ(sent[0].header("authorization"), "Bearer " + session.id_token.value_or(""));
        // A GET without a body has no content to describe, so neither may appear.
        EXPECT_FALSE(sent[0].header("content-type").has_value());
        EXPECT_TRUE(sent[0].body.empty());
    }
}

TEST_F(Directory, people_are_answered_in_order_with_every_key_and_null_for_none) {
    sign_in();
    // The entries differ on purpose: keys in another order, unknown keys, a null job title and a
    // missing one, and the same person twice. The answer keeps the order and the repetition of
    // people but writes the four known keys in a fixed order, with null for both kinds of missing
    // title.
    server.reply("GET", std::string(kSearchPath),
                 Reply::text(R"({"people":[
        {"email":"b@orvane.com.br","name":"Bia","id":"2","jobTitle":"Dev","extra":{"x":1}},
        {"id":"1","name":"Ana","email":"a@orvane.com.br","jobTitle":null},
        {"id":"1","name":"Ana","email":"a@orvane.com.br"}],"total":3})",
                             200, "application/json"));
    EXPECT_EQ(search("an"), R"([{"id":"2","name":"Bia","email":"b@orvane.com.br","jobTitle":"Dev"},)"
                            R"({"id":"1","name":"Ana","email":"a@orvane.com.br","jobTitle":null},)"
                            R"({"id":"1","name":"Ana","email":"a@orvane.com.br","jobTitle":null}])");
    EXPECT_TRUE(directory_logs().empty());
}

TEST_F(Directory, every_failed_search_answers_empty_with_its_debug_line) {
    sign_in();
    // Only the beginning of the line is fixed; the error text after it comes from the parser and
    // may vary.
    const std::string unexpected = "DEBUG sugestões vieram num formato inesperado error=";
    struct Case {
        std::string name;
        Reply reply;
        std::string log;  // the line's start; empty: no line at all
    };
    // A missing people key counts as an empty list and is not logged, while people set to null is
    // a format error. The 401 case carries a readable person, which shows that the body is not
    // used once the status is a refusal.
    const std::vector<Case> cases = {
        {"empty object", Reply::json(json::object()), ""},
        {"empty list", Reply::json({{"people", json::array()}}), ""},
        {"people null", Reply::json({{"people", nullptr}}), unexpected},
        {"people not a list", Reply::json({{"people", card()}}), unexpected},
        {"person without id", Reply::text(R"({"people":[{"name":"Ana","email":"a@x"}]})"), unexpected},
        {"name not text", Reply::json({{"people", json::array({card({{"name", 7}})})}}), unexpected},
        {"jobTitle not text", Reply::json({{"people", json::array({card({{"jobTitle", false}})})}}), unexpected},
        {"key twice", Reply::text(R"({"people":[{"id":"1","id":"2","name":"A","email":"a@x"}]})"), unexpected},
        {"answer a list", Reply::json(json::array()), unexpected},
        {"not json", Reply::text("<html>oi</html>"), unexpected},
        {"trailing text", Reply::text(R"({"people":[]} x)"), unexpected},
        {"empty body", Reply::empty(200), unexpected},
        {"401", Reply::json({{"people", json::array({card()})}}, 401),
         "DEBUG o servidor não devolveu sugestões status=401 Unauthorized"},
        {"404", Reply::empty(404), "DEBUG o servidor não devolveu sugestões status=404 Not Found"},
        {"503", Reply::text("fora", 503), "DEBUG o servidor não devolveu sugestões status=503 Service Unavailable"},
        {"no answer", dropped(), "DEBUG busca de pessoas falhou — seguindo com texto livre error="},
    };
    for (const auto& c : cases) {
        // Both the log and the reply are set anew in each round, so the single line expected below
        // can only stem from this case.
        capture.clear();
        server.reply("GET", std::string(kSearchPath), c.reply);
        EXPECT_EQ(search("ana"), "[]") << c.name;
        auto logs = directory_logs();
        // Silence is checked too: an answer that is merely empty is normal and must not look like
        // a failure in the log.
        if (c.log.empty()) {
            EXPECT_TRUE(logs.empty()) << c.name;
        } else {
            ASSERT_EQ(logs.size(), 1u) << c.name;
            EXPECT_TRUE(logs[0].starts_with(c.log)) << c.name << ": " << logs[0];
        }
    }
    // A 401 here is only a refusal: the sign-in stays.
    auto stored = auth::load_stored_session(t.app());
    // There are two layers: the outer value says that the store could be read, the inner one that
    // a session is in it.
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->has_value());
    // Without this check a failed suggestion could sign the user out while typing a name.
    EXPECT_TRUE(t.events().named(auth::kSessionExpiredEvent).empty());
}

TEST_F(Directory, a_search_without_a_session_answers_empty_and_sends_nothing) {
    EXPECT_EQ(search("ana"), "[]");
    // Looks at the search path alone, so the test makes no statement about other requests.
    EXPECT_TRUE(server.requests_to(kSearchPath).empty());
    EXPECT_TRUE(directory_logs().empty());
}

TEST_F(Directory, a_backend_slower_than_the_time_out_gives_no_suggestions) {
    sign_in();
    const json people = {{"people", json::array({card()})}};
    struct Case {
        std::string name;
        Reply reply;
        std::string log;
    };
    // The time-out covers the body as well as the head, but the two are logged differently:
    // without a head the request counts as failed, while a body that stops halfway counts as an
    // unexpected format.
    const std::vector<Case> cases = {
        {"slow head", slow_head(Reply::json(people)),
         "DEBUG busca de pessoas falhou — seguindo com texto livre error="},
        {"slow body", slow_body(people), "DEBUG sugestões vieram num formato inesperado error="},
    };
    for (const auto& c : cases) {
        capture.clear();
        server.reply("GET", std::string(kSearchPath), c.reply);
        EXPECT_EQ(search("ana"), "[]") << c.name;
        auto logs = directory_logs();
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_TRUE(logs[0].starts_with(c.log)) << c.name << ": " << logs[0];
    }
    // The same answers without the delays are read in full.
    server.reply("GET", std::string(kSearchPath), Reply::json(people));
    // Shows that the empty answers above came from the delays and not from the content.
    EXPECT_EQ(search("ana"), R"([{"id":"u1","name":"Ana Lima","email":"ana.lima@orvane.com.br","jobTitle":null}])");
}

TEST_F(Directory, the_query_argument_must_be_text) {
    sign_in();
    // A missing, a numeric and a null query are errors of the caller and are reported as such,
    // unlike backend failures, which answer with an empty list.
    for (const json& args : {json::object(), json{{"query", 12}}, json{{"query", nullptr}}}) {
        auto r = t.invoke("search_directory", args);
        ASSERT_FALSE(r.has_value()) << args.dump();
        EXPECT_TRUE(r.error().code.starts_with("invalid args `query` for command `search_directory`"))
            << r.error().code;
    }
    // The argument is checked before anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

// --- card -----------------------------------------------------------------------------------------

TEST_F(Directory, person_profile_answers_the_card_with_its_nine_keys_in_order) {
    sign_in();
    // The phone of the manager and the key "unknown" are there to be dropped; the second project
    // leaves out its role to show that it is filled in as null.
    server.reply(
        "GET", std::string(kCardPath),
        Reply::json(card({
            {"image", "https://img.example/ana.png"},
            {"active", true},
            {"jobTitle", "Dev"},
            {"sector", "TI"},
            {"manager", {{"name", "Caio"}, {"email", "caio@orvane.com.br"}, {"phone", "1"}}},
            {"projects", json::parse(R"([{"id":"p1","title":"Portal","role":"Líder","client":{"id":"c1","name":"ACME"}},
                                      {"id":"p2","title":"Interno","client":null}])")},
            {"unknown", {1, 2}},
        })));
    // The blanks around the address must not reach the backend, which is checked on the decoded
    // parameter below.
    EXPECT_EQ(ask("person_profile", {{"email", "  ana.lima@orvane.com.br "}}),
              R"({"id":"u1","name":"Ana Lima","email":"ana.lima@orvane.com.br","image":"https://img.example/ana.png",)"
              R"("active":true,"jobTitle":"Dev","sector":"TI","manager":{"name":"Caio","email":"caio@orvane.com.br"},)"
              R"("projects":[{"id":"p1","title":"Portal","role":"Líder","client":{"id":"c1","name":"ACME"}},)"
              R"({"id":"p2","title":"Interno","role":null,"client":null}]})");
    auto sent = server.requests_to(kCardPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("email"), "ana.lima@orvane.com.br");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + session.id_token.value_or(""));
}

TEST_F(Directory, a_bare_card_reads_inactive_without_projects_or_manager) {
    sign_in();
    // Leaves out active and projects altogether and sets manager and image to null, so the
    // defaults for absent keys and for null values are seen together.
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"manager", nullptr}, {"image", nullptr}})));
    EXPECT_EQ(ask("person_profile", {{"email", "ana.lima@orvane.com.br"}}),
              R"({"id":"u1","name":"Ana Lima","email":"ana.lima@orvane.com.br","image":null,"active":false,)"
              R"("jobTitle":null,"sector":null,"manager":null,"projects":[]})");
}

TEST_F(Directory, person_profile_answers_null_for_every_missing_or_unreadable_card) {
    sign_in();
    struct Case {
        std::string name;
        Reply reply;
    };
    // Being absent and being null are different things for some keys: a card without active or
    // projects is fine, but null in either makes it unreadable. A fault deep inside, such as a
    // client without a name, spoils the whole card and not just its project.
    const std::vector<Case> cases = {
        {"active null", Reply::json(card({{"active", nullptr}}))},
        {"active as text", Reply::json(card({{"active", "true"}}))},
        {"projects null", Reply::json(card({{"projects", nullptr}}))},
        {"manager without email", Reply::json(card({{"manager", {{"name", "Caio"}}}}))},
        {"manager a list", Reply::json(card({{"manager", json::array()}}))},
        {"project without title", Reply::json(card({{"projects", json::parse(R"([{"id":"p1"}])")}}))},
        {"client without name",
         Reply::json(card({{"projects", json::parse(R"([{"id":"p1","title":"T","client":{"id":"c"}}])")}}))},
        {"without email", Reply::json({{"id", "u1"}, {"name", "Ana"}})},
        {"image a number", Reply::json(card({{"image", 5}}))},
        {"key twice", Reply::text(R"({"id":"u1","name":"A","email":"a@x","active":true,"active":false})")},
        {"not json", Reply::text("oops")},
        {"no answer", dropped()},
        {"slow head", slow_head(Reply::json(card()))},
        {"slow body", slow_body(card())},
    };
    for (const auto& c : cases) {
        capture.clear();
        server.reply("GET", std::string(kCardPath), c.reply);
        EXPECT_EQ(ask("person_profile", {{"email", "ana.lima@orvane.com.br"}}), "null") << c.name;
        // Unlike the search, the card command leaves no line of its own for an unreadable or
        // missing answer; only a refusing status is logged, as the next test shows.
        EXPECT_TRUE(directory_logs().empty()) << c.name;
    }
}

TEST_F(Directory, a_refused_card_is_logged_with_its_status_and_leaves_the_sign_in) {
    sign_in();
    for (int status : {401, 404, 500}) {
        capture.clear();
        // The body is a complete card, so the null answer is due to the status alone.
        server.reply("GET", std::string(kCardPath), Reply::json(card(), status));
        EXPECT_EQ(ask("person_profile", {{"email", "ana.lima@orvane.com.br"}}), "null");
        auto logs = directory_logs();
        ASSERT_EQ(logs.size(), 1u);
        // The space at the end makes sure that the number is the whole code and that its reason
        // text follows.
        EXPECT_TRUE(logs[0].starts_with("DEBUG sem cartão para esta pessoa status=" + std::to_string(status) + " "))
            << logs[0];
    }
    auto stored = auth::load_stored_session(t.app());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->has_value());
    EXPECT_TRUE(t.events().named(auth::kSessionExpiredEvent).empty());
}

TEST_F(Directory, no_card_is_asked_for_a_blank_address_or_without_a_session) {
    server.reply("GET", std::string(kCardPath), Reply::json(card()));
    // This comes before sign_in on purpose: it is the case without a session, and the blank
    // address is tried with one afterwards.
    EXPECT_EQ(ask("person_profile", {{"email", "ana.lima@orvane.com.br"}}), "null");
    sign_in();
    EXPECT_EQ(ask("person_profile", {{"email", " \u2003 "}}), "null");
    // Covers both calls above, since the requests are not cleared in between.
    EXPECT_TRUE(server.requests_to(kCardPath).empty());
}

// --- photo ----------------------------------------------------------------------------------------

TEST_F(Directory, a_photo_is_asked_once_under_the_trimmed_lower_cased_address) {
    sign_in();
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", " https://img.example/a.png "}})));
    // The address is trimmed and lower-cased, but the image address is handed on exactly as the
    // card gave it, blanks included.
    EXPECT_EQ(photo("  Ana.LIMA@Orvane.com.BR\u00a0"), " https://img.example/a.png ");
    auto sent = server.requests_to(kCardPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("email"), "ana.lima@orvane.com.br");
    // Both spellings lead to the same cache key, so neither causes a further request.
    for (std::string again : {"ana.lima@orvane.com.br", "ANA.LIMA@ORVANE.COM.BR"}) {
        EXPECT_EQ(photo(again), " https://img.example/a.png ") << again;
    }
    EXPECT_EQ(server.requests_to(kCardPath).size(), 1u);
}

TEST_F(Directory, the_key_is_lower_cased_beyond_ascii) {
    sign_in();
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/e.png"}})));
    // Lower-casing ASCII letters alone would leave the É as it is, and the second spelling below
    // would then miss the cache.
    EXPECT_EQ(photo("ÉRICA@orvane.com.br"), "https://img.example/e.png");
    auto sent = server.requests_to(kCardPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("email"), "érica@orvane.com.br");
    EXPECT_EQ(photo("érica@orvane.com.br"), "https://img.example/e.png");
    EXPECT_EQ(server.requests_to(kCardPath).size(), 1u);
}

TEST_F(Directory, an_address_outside_the_domain_never_causes_a_request) {
    sign_in();
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/a.png"}})));
    for (int i = 0; i < 3; ++i) {
        // The second address has the domain only as the start of a longer host name, and the third
        // is the domain without a mailbox; a plain search for the domain inside the text would
        // accept both.
        for (std::string email : {"ana@acme.com", "ana@orvane.com.br.evil.com", "orvane.com.br", "", "   "}) {
            EXPECT_EQ(photo(email), std::nullopt) << email;
        }
    }
    // The backend would have given a photo, so the empty results come from the check of the
    // address and not from the card.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Directory, a_card_without_a_usable_image_is_cached_as_no_photo) {
    sign_in();
    struct Case {
        std::string email;
        json image;
    };
    // Each case has its own address and thereby its own cache entry, so no answer can come from
    // the case before.
    const std::vector<Case> cases = {
        {"blank@orvane.com.br", " \u00a0 "},
        {"empty@orvane.com.br", ""},
        {"null@orvane.com.br", nullptr},
    };
    for (const auto& c : cases) {
        server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", c.image}})));
        EXPECT_EQ(photo(c.email), std::nullopt) << c.email;
        // Even once the card has a photo, the first answer stands.
        server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/x.png"}})));
        EXPECT_EQ(photo(c.email), std::nullopt) << c.email;
    }
    // One request for each address, three in all: having no photo is an answer worth keeping,
    // otherwise such a person would be asked for again and again.
    EXPECT_EQ(server.requests_to(kCardPath).size(), cases.size());
}

TEST_F(Directory, a_failed_card_request_is_not_remembered) {
    sign_in();
    // All but the dropped answer carry a photo, so the empty result must come from the failure.
    // The fourth has a null active flag, which makes the card unreadable as a whole. Keeping any
    // of these as "no photo" would hide the picture after a short outage.
    const std::vector<Reply> failures = {
        slow_head(Reply::json(card({{"image", "https://img.example/a.png"}}))),
        slow_body(card({{"image", "https://img.example/a.png"}})),
        Reply::json(card({{"image", "https://img.example/a.png"}}), 404),
        Reply::json(card({{"image", "https://img.example/a.png"}, {"active", nullptr}})),
        dropped(),
    };
    // Every call after a failure asks again (the HTTP client may itself resend a request whose
    // reused connection turned out dead, so only growth is checked).
    for (const auto& failure : failures) {
        server.reply("GET", std::string(kCardPath), failure);
        // The count is taken anew for each failure because the requests of earlier rounds are
        // still in the list.
        auto before = server.requests_to(kCardPath).size();
        EXPECT_EQ(photo("ana.lima@orvane.com.br"), std::nullopt);
        EXPECT_GT(server.requests_to(kCardPath).size(), before);
    }
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/a.png"}})));
    auto before = server.requests_to(kCardPath).size();
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    // The first of the two calls asks and fills the cache, the second is served from it, so the
    // count grows by exactly one.
    EXPECT_EQ(server.requests_to(kCardPath).size(), before + 1);
}

TEST_F(Directory, without_a_session_no_photo_is_cached) {
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/a.png"}})));
    // Having no session says nothing about the person, so this result must not be stored; the same
    // address gives its photo right after the sign-in.
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), std::nullopt);
    sign_in();
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
}

TEST_F(Directory, a_poisoned_cache_is_bypassed_and_every_call_asks_the_backend) {
    sign_in();
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/a.png"}})));
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    EXPECT_EQ(server.requests_to(kCardPath).size(), 1u);
    // The photo is already in the cache at this point, so a normal lookup would be a hit. Once the
    // lock is poisoned, the entries are neither read nor relied on, and photos keep working at the
    // price of a request each time.
    t.app().ensure<directory::PhotoCache>().entries.lock().poison();
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    // One request from before the poisoning and one for each of the two calls after it.
    EXPECT_EQ(server.requests_to(kCardPath).size(), 3u);
}

TEST_F(Directory, the_cache_is_not_locked_while_a_card_is_awaited) {
    auto o = options(server);
    // The usual 400 ms would end the held request by itself before the test is done with it.
    o.settings.directory_timeout = 20s;
    test::TestApp slow(o);
    test::sign_in_directly(slow, server.identity(), 3600s);
    // The photo address contains the email asked for, so a mixed-up answer would be noticed. Only
    // the held address waits until release_held is called.
    server.route("GET", std::string(kCardPath), [](const test::FakeRequest& r) {
        Reply reply = Reply::json(card({{"image", "https://img.example/" + r.param("email").value_or("") + ".png"}}));
        reply.hold = r.param("email") == "held@orvane.com.br";
        return reply;
    });
    // Starts the coroutine and returns at once with a future, where the photo helper would block;
    // two requests have to be under way at the same time here.
    auto ask_photo = [&slow](std::string email) {
        return boost::asio::co_spawn(slow.app().runtime(), directory::directory_photo(slow.app(), std::move(email)),
                                     boost::asio::use_future);
    };
    // Waits for the first photo, so that it is in the cache before the held request starts.
    EXPECT_EQ(ask_photo("b@orvane.com.br").get(), "https://img.example/b@orvane.com.br.png");

    auto held = ask_photo("held@orvane.com.br");
    // Waits up to 200 times 10 ms, about two seconds, until the held request has reached the
    // server; before that the cached call would not prove anything.
    for (int i = 0; i < 200 && server.requests_to(kCardPath).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests_to(kCardPath).size(), 2u);
    // Served from the cache while the other card is still on its way.
    auto cached = ask_photo("b@orvane.com.br");
    // If the lock were kept during the request, this call would be stuck behind the held one. Five
    // seconds is well below the 20 s time-out, so an expiring request cannot free it in time and
    // hide the problem.
    ASSERT_EQ(cached.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cached.get(), "https://img.example/b@orvane.com.br.png");
    // Confirms that the cached answer really overtook the other one instead of coming after it.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    server.release_held();
    EXPECT_EQ(held.get(), "https://img.example/held@orvane.com.br.png");
    // Still the first and the held request, so the cached call sent nothing.
    EXPECT_EQ(server.requests_to(kCardPath).size(), 2u);
}

TEST_F(Directory, a_backend_address_the_client_refuses_is_a_warning) {
    auto o = options(server);
    // The address has to be set before the app is built, hence a second app beside the one of the
    // fixture.
    o.settings.backend_url = "http://zub.invalid";  // plain http beyond loopback
    test::TestApp strict(o);
    test::sign_in_directly(strict, server.identity(), 3600s);
    auto r = strict.invoke_ordered("search_directory", {{"query", "ana"}});
    // The caller still gets a normal empty list; a wrong setting shows only in the log.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(zub::json::compact(*r), "[]");
    auto logs = capture.records();
    // Counts the records directly because directory_logs folds every level but debug into OTHER
    // and could not tell a warning from an error.
    auto warned = std::count_if(logs.begin(), logs.end(), [](const log::Record& rec) {
        return rec.target == directory::kLogTarget && rec.level == log::Level::warn &&
               rec.message == "não deu para montar o cliente da busca";
    });
    EXPECT_EQ(warned, 1) << capture.text();
}

TEST_F(Directory, each_app_keeps_its_own_photo_cache) {
    sign_in();
    server.reply("GET", std::string(kCardPath), Reply::json(card({{"image", "https://img.example/a.png"}})));
    EXPECT_EQ(photo("ana.lima@orvane.com.br"), "https://img.example/a.png");
    test::TestApp other(options(server));
    test::sign_in_directly(other, server.identity(), 3600s);
    // The photo helper is bound to the app of the fixture, so the call is spelled out for the
    // second one.
    EXPECT_EQ(test::co_run(other.app().runtime().get_executor(),
                           directory::directory_photo(other.app(), "ana.lima@orvane.com.br")),
              "https://img.example/a.png");
    // Both apps use the same backend; a cache shared by the process would have answered the second
    // call and left the count at one.
    EXPECT_EQ(server.requests_to(kCardPath).size(), 2u);
}

}  // namespace
}  // namespace zub
