/*
 * Plays both sides of a browser sign-in: an identity service on the fake server, and a browser
 * that follows its redirect to a local listener. An authorize request that passes the checks
 * stores a grant and redirects with a code; the token route redeems that code once, checking the
 * verifier against the stored challenge, and then accepts the latest refresh token it issued.
 * ScriptedBrowser fetches the authorize address on its own thread and passes the redirect on,
 * altered if so scripted. One-shot refusals, counters and recorded problems are guarded by each
 * object's mutex.
 */
#include "support/fake_identity.hpp"

#include <openssl/evp.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "lib/http/url.hpp"

namespace zub::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Uses the URL alphabet and adds no padding, so the length depends on the input alone: 1 byte
// gives 2 characters, 2 give 3, and a 32-byte digest gives 43.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // The leftover byte fills the top of the 24-bit group and its missing low bits are zero: "M"
    // (0x4D) gives indexes 19 and 16, hence "TQ".
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Gives the 32 raw digest bytes, not hex text, which is the form base64url needs to build a code
// challenge.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

// The third part is the encoded word "signature", not a computed one, so these tokens serve code
// that reads the claims without verifying the signature.
std::string make_jwt(const nlohmann::json& claims) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." + base64url("signature");
}

// The handlers capture `this`, so the object must outlive any request to these routes.
FakeIdentity::FakeIdentity(FakeBackend& server) : server_(server) {
    // A valid refresh token exists from the start, so a test can refresh with "rt-0" without
    // signing in first.
    refresh_token_ = "rt-0";
    server_.route("GET", "/api/v1/auth/config", [this](const FakeRequest&) { return Reply::json(auth_config()); });
    server_.route("GET", "/" + tenant_id + "/oauth2/v2.0/authorize",
                  [this](const FakeRequest& r) { return authorize(r); });
    server_.route("POST", "/" + tenant_id + "/oauth2/v2.0/token", [this](const FakeRequest& r) { return token(r); });
}

std::string FakeIdentity::authority() const {
    return server_.base_url() + "/" + tenant_id;
}

nlohmann::json FakeIdentity::auth_config() const {
    return {{"tenant_id", tenant_id}, {"client_id", client_id}, {"authority", authority()}, {"scopes", scopes}};
}

std::int64_t FakeIdentity::now() const {
    // A clock set by the test replaces the system clock; both count milliseconds since the epoch.
    if (now_ms) return now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FakeIdentity::id_token_with(nlohmann::json extra, std::chrono::seconds lifetime) const {
    nlohmann::json c = claims;
    // `extra` overrides the shared claims, and the defaults below fill only absent keys. A key
    // passed as null counts as present, so {"exp": null} gives a token whose exp is null.
    for (auto& [k, v] : extra.items()) c[k] = v;
    // The claim is in seconds while now() is in milliseconds: 1700000000500 with a lifetime of
    // 3600 gives 1700003600.
    if (!c.contains("exp")) c["exp"] = now() / 1000 + lifetime.count();
    if (!c.contains("aud")) c["aud"] = client_id;
    if (!c.contains("tid")) c["tid"] = tenant_id;
    if (!c.contains("iss")) c["iss"] = authority() + "/v2.0";
    if (!c.contains("sub")) c["sub"] = "ana-sub-0001";
    return make_jwt(c);
}

std::string FakeIdentity::id_token(std::chrono::seconds lifetime) const {
    return id_token_with(nlohmann::json::object(), lifetime);
}

void FakeIdentity::refuse_next_refresh(int status, std::string error, std::string description) {
    std::lock_guard lock(mutex_);
    // Held for one refresh request and then dropped. A second call before that request replaces
    // the first.
    next_refresh_ = Reply::json({{"error", error}, {"error_description", description}}, status);
}

void FakeIdentity::next_refresh_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    next_refresh_ = std::move(reply);
}

void FakeIdentity::refuse_next_code_exchange(int status, std::string error, std::string description) {
    std::lock_guard lock(mutex_);
    next_exchange_ = Reply::json({{"error", error}, {"error_description", description}}, status);
}

void FakeIdentity::deny_next_authorize(std::string error, bool with_state) {
    std::lock_guard lock(mutex_);
    // Used up by the next authorize request that passes the checks; a malformed one leaves it
    // waiting.
    deny_next_ = std::move(error);
    deny_with_state_ = with_state;
}

int FakeIdentity::token_requests(std::string_view grant_type) const {
    std::lock_guard lock(mutex_);
    // The count includes refused requests, because token() raises it before any check.
    auto it = token_counts_.find(grant_type);
    return it == token_counts_.end() ? 0 : it->second;
}

std::string FakeIdentity::current_refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_token_;
}

std::vector<std::string> FakeIdentity::authorize_problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

Reply FakeIdentity::authorize(const FakeRequest& request) {
    static const std::vector<std::string> kOrder{
        "client_id", "response_type", "redirect_uri",   "response_mode",
        "scope",     "state",         "code_challenge", "code_challenge_method"};
    auto params = request.query_params();
    std::vector<std::string> problems;
    std::vector<std::string> names;
    for (auto& [n, v] : params) names.push_back(n);
    // Compares the whole list, so an extra, repeated or moved parameter fails as well as a missing
    // one.
    if (names != kOrder) problems.push_back("parameters out of order or missing");
    // A missing parameter reads as empty, so it is usually reported twice: by the order check and
    // by its own check.
    auto get = [&](std::string_view name) { return request.param(name).value_or(""); };
    std::string joined;
    // Scopes are joined by single spaces in their configured order: "a" and "b" must arrive as "a
    // b".
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    if (get("client_id") != client_id) problems.push_back("client_id");
    if (get("response_type") != "code") problems.push_back("response_type");
    if (get("response_mode") != "query") problems.push_back("response_mode");
    if (get("scope") != joined) problems.push_back("scope");
    if (get("code_challenge_method") != "S256") problems.push_back("code_challenge_method");
    // A base64url SHA-256 digest without padding is always 43 characters long.
    if (get("code_challenge").size() != 43) problems.push_back("code_challenge length");
    if (get("state").size() != 22) problems.push_back("state length");
    std::string redirect = get("redirect_uri");
    if (!redirect.starts_with("http://localhost:")) problems.push_back("redirect_uri");
    // Looks at the raw query, since the decoded value above cannot show whether the colon and
    // slashes were escaped.
    if (request.query.find("redirect_uri=http%3A%2F%2Flocalhost%3A") == std::string::npos)
        problems.push_back("redirect_uri encoding");
    std::lock_guard lock(mutex_);
    if (!problems.empty()) {
        // Problems add up over all authorize requests, so a test can check once at the end that
        // none occurred.
        problems_.insert(problems_.end(), problems.begin(), problems.end());
        return Reply::text("bad authorize request", 400);
    }
    std::string state = get("state");
    if (deny_next_) {
        std::string error = *deny_next_;
        deny_next_.reset();
        std::string location = redirect + "/?error=" + http::query_value(error) + "&error_description=cancelado";
        if (deny_with_state_) location += "&state=" + http::query_value(state);
        return Reply::empty(302).with_header("Location", location);
    }
    Grant g;
    // Grants are never removed, so the running number keeps codes distinct even when two requests
    // carry the same state.
    g.code = "code-" + std::to_string(grants_.size() + 1) + "-" + base64url(sha256(state)).substr(0, 12);
    // Kept for the exchange, where the verifier's digest must reproduce it and the redirect
    // address must match exactly.
    g.challenge = get("code_challenge");
    g.redirect_uri = redirect;
    g.client_id = get("client_id");
    grants_.push_back(g);
    return Reply::empty(302).with_header("Location", redirect + "/?code=" + http::query_value(g.code) +
                                                         "&state=" + http::query_value(state) + "&session_state=abc");
}

// Called with mutex_ held, since it advances the serial and replaces the current refresh token.
Reply FakeIdentity::token_answer() {
    nlohmann::json body = {{"access_token", "at-" + std::to_string(++refresh_serial_)}, {"token_type", "Bearer"}};
    if (issue_refresh_token) {
        // Tokens of one answer share a number, such as "at-4" with "rt-4", and the previous
        // refresh token stops working. When none is issued, the old one stays valid.
        refresh_token_ = "rt-" + std::to_string(refresh_serial_);
        body["refresh_token"] = refresh_token_;
    }
    if (issue_id_token) body["id_token"] = id_token(id_token_lifetime);
    if (expires_in) body["expires_in"] = *expires_in;
    return Reply::json(body);
}

Reply FakeIdentity::token(const FakeRequest& request) {
    auto grant_type = request.param("grant_type").value_or("");
    Reply answer;
    {
        std::lock_guard lock(mutex_);
        ++token_counts_[grant_type];
        // Checked before the scripted replies, so a request with the wrong client id does not use
        // one up.
        if (request.param("client_id").value_or("") != client_id) {
            answer =
                Reply::json({{"error", "invalid_client"}, {"error_description", "AADSTS700016: app not found"}}, 400);
        } else if (grant_type == "authorization_code") {
            // A scripted refusal leaves the grant unused, so the same code can still be redeemed
            // on a second try.
            if (next_exchange_) {
                answer = *next_exchange_;
                next_exchange_.reset();
            } else {
                auto code = request.param("code").value_or("");
                auto it = std::find_if(grants_.begin(), grants_.end(), [&](const Grant& g) { return g.code == code; });
                // The end test must come first, because the later conditions dereference the
                // iterator. The verifier is hashed and encoded the same way as the challenge, so
                // the two compare as plain text.
                bool good = it != grants_.end() && !it->used &&
                            request.param("redirect_uri").value_or("") == it->redirect_uri &&
                            base64url(sha256(request.param("code_verifier").value_or(""))) == it->challenge;
                // A failed attempt also spends the code: after a wrong verifier, a retry with the
                // right one is refused.
                if (it != grants_.end()) it->used = true;
                answer =
                    good ? token_answer()
                         : Reply::json({{"error", "invalid_grant"},
                                        {"error_description", "AADSTS54005: code already redeemed or bad verifier"}},
                                       400);
            }
        } else if (grant_type == "refresh_token") {
            if (next_refresh_) {
                answer = *next_refresh_;
                // The stored refresh token is untouched by a scripted reply, so the client's token
                // still works on the next request.
                next_refresh_.reset();
            } else if (request.param("refresh_token").value_or("") != refresh_token_) {
                answer = Reply::json(
                    {{"error", "invalid_grant"}, {"error_description", "AADSTS70000: refresh token revoked"}}, 400);
            } else {
                answer = token_answer();
            }
        } else {
            answer = Reply::json({{"error", "unsupported_grant_type"}}, 400);
        }
    }
    // Applies to every answer, errors included, and replaces a delay set on a scripted reply; a
    // hold set there is kept.
    answer.delay = token_delay;
    answer.hold = answer.hold || hold_token_answers;
    return answer;
}

// ---- the scripted browser ----

std::optional<std::string> PlainAnswer::header(std::string_view name) const {
    // An exact comparison: plain_get stores names in lower case, so callers must ask for
    // "location", not "Location".
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

bool has_ipv6_loopback() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    // Port 0 lets the system pick a free port, so the bind tests only whether the address is
    // available. The probe socket closes on return.
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

PlainAnswer plain_get(std::string_view address, std::vector<std::pair<std::string, std::string>> headers,
                      std::string_view localhost) {
    PlainAnswer out;
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) return out;
    std::string host(url->encoded_host_address());
    // Only the connection goes to the substitute address, which lets a test choose the loopback
    // family; the Host header below keeps the name from the original address.
    if (host == "localhost") host = std::string(localhost);
    std::string port = url->has_port() ? std::string(url->port()) : "80";
    std::string target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    // Path and query are sent still escaped, so the server sees the address exactly as it was
    // given.
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(20));
        stream.connect(resolver.resolve(host, port));
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
        req.set(bhttp::field::host, std::string(url->encoded_host_and_port()));
        for (auto& [n, v] : headers) req.set(n, v);
        bhttp::write(stream, req);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buffer, res);
        out.status = static_cast<int>(res.result_int());
        for (const auto& f : res) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            out.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        out.body = res.body();
        boost::system::error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
        out.status = 0;
    }
    return out;
}

ScriptedBrowser::~ScriptedBrowser() {
    // Visits use the members, so they must finish before those are destroyed.
    wait_idle();
}

Result<void> ScriptedBrowser::open(std::string_view address) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the mode is looked at, so addresses also appear in opened() when the
        // browser fails or stays put.
        opened_.emplace_back(address);
        if (mode == Mode::fail) return fail("no browser");
        if (mode == Mode::stay) return {};
        // The thread gets its own string, because the view may no longer be valid once open() has
        // returned.
        threads_.emplace_back([this, a = std::string(address)] { visit(a); });
    }
    return {};
}

void ScriptedBrowser::visit(std::string address) {
    auto page = plain_get(address);
    auto location = page.header("location");
    // Without a redirect nothing reaches the listener, and no status is recorded.
    if (page.status != 302 || !location) return;
    std::string redirect = *location;
    auto base_end = redirect.find('?');
    std::string base = redirect.substr(0, base_end);
    if (mode == Mode::tamper_state) {
        auto pos = redirect.find("state=");
        if (pos != std::string::npos) {
            // The value starts 6 characters after "state=". Its first character becomes 'A', or
            // 'B' if it was 'A', so it always differs while the length stays the same.
            char& c = redirect[pos + 6];
            c = c == 'A' ? 'B' : 'A';
        }
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Language", accept_language}};
    if (ask_icon_first) {
        auto icon = plain_get(base.substr(0, base.find('/', 7)) + "/favicon.ico", headers, localhost);
        std::lock_guard lock(mutex_);
        // The icon's status comes before the redirect's in the list, and its body does not become
        // the last page.
        statuses_.push_back(icon.status);
    }
    auto answer = plain_get(redirect, headers, localhost);
    std::lock_guard lock(mutex_);
    statuses_.push_back(answer.status);
    last_page_ = answer.body;
}

std::vector<std::string> ScriptedBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<int> ScriptedBrowser::listener_statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::string ScriptedBrowser::last_page() const {
    std::lock_guard lock(mutex_);
    return last_page_;
}

void ScriptedBrowser::wait_idle() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock, because a visit needs mutex_ to store its
        // result and would otherwise deadlock with this call. Visits opened after the swap are
        // left for the next call.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace zub::test
