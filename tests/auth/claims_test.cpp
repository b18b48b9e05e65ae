/*
 * Checks how an ID token's claims are decoded, how its freshness is judged and how PKCE values are
 * made. The tests put tokens together from a JSON payload, with fixed text around it, so the
 * results depend on the payload and the number of parts. `id_token_fresh` takes the time as an
 * argument, which lets its limit be tested to the millisecond; only the `now_ms` test reads the
 * wall clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "auth/claims.hpp"
#include "auth/session.hpp"
#include "lib/log.hpp"

namespace zub::auth {
namespace {

// Header and signature are constants and only the middle part varies. The payload is encoded but
// not checked, so broken JSON can be passed in on purpose.
std::string token_with(std::string_view payload_json) {
    return "eyJhbGciOiJSUzI1NiJ9." + base64url_encode(payload_json) + ".c2ln";
}

TEST(Base64Url, decodes_only_canonical_unpadded_text) {
    EXPECT_EQ(base64url_decode(""), "");
    EXPECT_EQ(base64url_decode("QQ"), "A");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    // In order: padding; a last character whose unused bits are not zero ("QQ" is the one spelling
    // of "A"); a single character, which is too few bits for a byte; the `+` and `/` of the
    // standard alphabet; a space; a dot.
    for (std::string_view bad : {"QQ==", "QR", "Q", "a+b/", "ab cd", "ab.c"})
        EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(IdTokenPayload, reads_the_second_dot_separated_part) {
    // Two parts are enough, and a claim that is not known, such as `extra`, is ignored.
    auto claims = id_token_payload("x." + base64url_encode(R"({"email":"a@b","exp":10,"extra":[1]})"));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->email, "a@b");
    EXPECT_EQ(claims->exp, 10);
    EXPECT_FALSE(claims->name);

    // Parts after the second do not matter, and a null claim reads as absent.
    auto four = id_token_payload(token_with(R"({"name":"Zé","preferred_username":null})") + ".more");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->name, "Zé");
    EXPECT_FALSE(four->preferred_username);
}

TEST(IdTokenPayload, gives_a_reason_for_each_kind_of_bad_token) {
    struct Case {
        std::string token;
        std::string reason_prefix;
    };
    // Valid JSON with the wrong content is class Data: a fractional or quoted `exp`, a repeated
    // key, an array. In "a..b" the payload is empty, which decodes without error and then fails as
    // Eof, since there is no JSON to read.
    const Case cases[] = {
        {"semponto", "id_token sem payload (esperava três partes separadas por ponto)"},
        {"a." + base64url_encode(R"({"exp":1})") + "=", "payload do id_token não é base64url"},
        {"a.b!c.d", "payload do id_token não é base64url"},
        {token_with("not json"), "claims do id_token ilegíveis: Syntax (linha 1, coluna "},
        {token_with(R"({"exp":1)"), "claims do id_token ilegíveis: Eof (linha 1, coluna "},
        {token_with(R"({"exp":1700000000.5})"), "claims do id_token ilegíveis: Data (linha 1, coluna "},
        {token_with(R"({"exp":"1700000000"})"), "claims do id_token ilegíveis: Data"},
        {token_with(R"({"exp":1,"exp":2})"), "claims do id_token ilegíveis: Data"},
        {token_with(R"([1])"), "claims do id_token ilegíveis: Data"},
        {"a..b", "claims do id_token ilegíveis: Eof"},
    };
    for (const auto& c : cases) {
        auto claims = id_token_payload(c.token);
        ASSERT_FALSE(claims) << c.token;
        EXPECT_TRUE(claims.error().starts_with(c.reason_prefix)) << claims.error();
    }
}

TEST(DecodeIdTokenClaims, logs_the_reason_without_the_token_and_fails_with_id_token) {
    log::Capture capture;
    // The input is one recognisable word, so a copy of it in the log would be found by the search
    // below.
    auto claims = decode_id_token_claims("SECRETTOKENWITHOUTDOT");
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().code(), "id_token");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "id_token do login ilegível");
    EXPECT_EQ(records[0].fields.at(0).first, "reason");
    EXPECT_EQ(capture.text().find("SECRETTOKEN"), std::string::npos);
}

TEST(IdTokenFresh, needs_more_than_sixty_seconds_left) {
    // Being a whole second, it loses nothing when `exp_in` divides by 1000. `exp_in(60)` then lies
    // exactly 60,000 ms ahead, which is not enough, and moving `now` back by 1 ms makes it 60,001
    // and fresh.
    const std::int64_t now = 1'700'000'000'000;  // a whole second
    auto session_with = [](std::optional<std::string> id_token) {
        return StoredSession{"a", std::nullopt, std::move(id_token), 0, "n", "e"};
    };
    auto exp_in = [&](std::int64_t seconds) {
        return token_with(R"({"exp":)" + std::to_string(now / 1000 + seconds) + "}");
    };
    struct Case {
        std::string name;
        std::optional<std::string> id_token;
        std::int64_t now;
        bool fresh;
    };
    // A token that cannot be read or has no usable `exp` is simply not fresh. The two extreme
    // values would overflow 64 bits if multiplied by 1000, yet the highest must count as fresh and
    // the lowest as expired.
    const Case cases[] = {
        {"61 s ahead", exp_in(61), now, true},
        {"exactly 60,000 ms ahead", exp_in(60), now, false},
        {"60,001 ms ahead", exp_in(60), now - 1, true},
        {"expired", exp_in(-5), now, false},
        {"no exp", token_with(R"({"email":"a@b"})"), now, false},
        {"null exp", token_with(R"({"exp":null})"), now, false},
        {"fractional exp", token_with(R"({"exp":1700000100.5})"), now, false},
        {"no dot", "abc", now, false},
        {"bad base64url", "a.%%%.c", now, false},
        {"no id token", std::nullopt, now, false},
        {"exp at the top of the range", token_with(R"({"exp":9223372036854775807})"), now, true},
        {"exp at the bottom of the range", token_with(R"({"exp":-9223372036854775808})"), now, false},
    };
    log::Capture capture;
    for (const auto& c : cases) EXPECT_EQ(id_token_fresh(session_with(c.id_token), c.now), c.fresh) << c.name;
    // Unreadable tokens answer false without a log record, unlike in `decode_id_token_claims`.
    EXPECT_TRUE(capture.records().empty());
}

TEST(Pkce, challenge_matches_the_rfc_7636_example) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, values_have_the_lengths_and_alphabet_of_unpadded_base64url_and_differ_each_time) {
    auto url_safe = [](const std::string& s) {
        return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
    };
    std::set<std::string> verifiers;
    for (int i = 0; i < 50; ++i) {
        auto values = pkce_values();
        ASSERT_TRUE(values);
        // Unpadded base64url carries 6 bits per character: 43 characters hold 32 bytes, the size
        // of a SHA-256 digest, and the 22 of `state` hold 16.
        EXPECT_EQ(values->verifier.size(), 43u);
        EXPECT_EQ(values->challenge.size(), 43u);
        EXPECT_EQ(values->state.size(), 22u);
        EXPECT_TRUE(url_safe(values->verifier) && url_safe(values->challenge) && url_safe(values->state));
        EXPECT_EQ(values->challenge, pkce_challenge(values->verifier));
        verifiers.insert(values->verifier);
    }
    // The set drops repeats, so it reaches 50 only if no verifier came up twice.
    EXPECT_EQ(verifiers.size(), 50u);
}

TEST(NowMs, reads_the_wall_clock_in_milliseconds) {
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto now = now_ms();
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // All three readings are whole milliseconds and may fall in the same one, so equality has to
    // pass.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace zub::auth
