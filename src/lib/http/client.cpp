/*
 * Runs HTTP requests on one curl-multi thread and lets coroutines read the answers piece by piece.
 * Client::open checks the address and headers, sets up a Transfer, queues it with the engine and
 * waits for the response head; the Stream it returns then takes the body from the transfer's
 * buffer. The curl callbacks fill that buffer on the engine thread, and each side wakes or pauses
 * the other through state under the transfer's mutex. Once submitted, an easy handle is driven by
 * the engine thread alone, so readers ask for a resume or a drop through queues.
 */
#include "lib/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

#include "lib/async/cancel.hpp"
#include "lib/async/notify.hpp"
#include "lib/json/strict.hpp"
#include "lib/services.hpp"

namespace zub::http {
namespace {

namespace asio = boost::asio;

// Compares header names without regard to case. The lengths are compared first, so std::equal
// cannot run past the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips blanks at both ends but line ends only at the back, which is where curl's header lines
// and error texts can carry them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// curl's global set-up must come before its other use, and the once flag keeps it to one run
// however many engines are created.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The view is built with an explicit length of 3 because a plain literal would stop at its NUL and
// leave that character unchecked. A NUL in a header would cut the line short when it is passed to
// curl as a C string.
bool header_text_allowed(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A transfer's body is held back (curl pauses it) while this much waits for the reader.
constexpr std::size_t kHighWater = 1u << 20;

// A body sent from parts from this size on goes out through curl's largest upload buffer: fewer
// rounds of the transfer loop for the megabytes of a chat turn's images.
constexpr curl_off_t kLargeUpload = curl_off_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;

}  // namespace

class EngineCore;

// One request in flight. The curl fields belong to the engine thread; the rest is shared with
// the reader under `mutex`.
struct Transfer {
    // Owned here and freed in the destructor, which must not run while the handle is still in the
    // multi handle.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Weak, so a stream that outlives the engine does not keep it alive; a failed lock means there
    // is nothing left to resume or abandon.
    std::weak_ptr<EngineCore> engine;
    // Headers gather here line by line and move to `head` only when the final response is known.
    Head building;  // engine thread only
    bool follows_redirects = false;
    // The low-speed watch (engine thread only): bytes moved since the window began.
    LowSpeed low_speed;
    std::chrono::steady_clock::time_point window_start;
    std::uint64_t window_bytes = 0;
    // curl's upload total at the last check; the difference from the new total is what counts
    // towards the window.
    curl_off_t uploaded = 0;
    std::string request_body;  // read by curl in place for as long as the easy handle lives
    BodyParts request_parts;   // or the body's parts, read in turn by `on_read` (engine thread)
    std::size_t part = 0;      // the part `on_read` reads next, and how far into it
    std::size_t part_offset = 0;

    std::mutex mutex;
    Head head;
    bool head_ready = false;
    std::string buffer;
    // Set by `on_body` when the buffer is full and cleared by the engine just before it resumes
    // curl.
    bool paused = false;
    // Final: once set, no more bytes arrive. Bytes already in the buffer are still handed out
    // before the reader sees the end or the failure.
    bool done = false;
    std::optional<Failure> failure;
    async::Notify notify;

    ~Transfer() {
        // The handle goes before the header list and the body members, since it still points at
        // them.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

namespace {

// Sorts curl's code into the few kinds callers tell apart; name lookup, connection and TLS trouble
// all count as connect. `after_head` picks the text: before the head the request failed, after it
// the reading of the body did.
Failure failure_from(CURLcode code, const char* errbuf, bool after_head) {
    Failure f;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            f.kind = Failure::Kind::connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            f.kind = Failure::Kind::timeout;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            f.kind = Failure::Kind::refused_url;
            break;
        default:
            f.kind = Failure::Kind::transfer;
    }
    f.text = after_head ? "erro ao ler o corpo da resposta" : "erro ao enviar a requisição";
    std::string reason = curl_easy_strerror(code);
    f.causes.push_back(reason);
    std::string detail = errbuf != nullptr ? std::string(trim(errbuf)) : std::string();
    // curl's own detail is added only when it says more than the general reason, so the chain does
    // not repeat itself.
    if (!detail.empty() && detail != reason) f.causes.push_back(std::move(detail));
    return f;
}

void publish_head(Transfer& t, long status) {
    std::lock_guard lock(t.mutex);
    // Header end, first body bytes and a finished transfer can each lead here; the first call wins
    // and the later ones change nothing.
    if (t.head_ready) return;
    t.head = std::move(t.building);
    t.head.status = status;
    t.head_ready = true;
    t.notify.notify_one();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Header bytes count as progress too, so a server that is still sending its headers is not
    // taken for a stalled one.
    t->window_bytes += line.size();
    if (line.starts_with("HTTP/")) {
        // A status line starts a new response on the same transfer, so headers of an earlier 1xx
        // answer or redirect must not mix with the final ones.
        t->building.headers.clear();
        return line.size();
    }
    // The blank line ends one response's headers. With redirects followed, a 302 with a Location
    // stays unpublished and the 200 after it is published; without following, that 302 is itself
    // the answer.
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // 1xx answers are followed by the real one, and a redirect that curl follows by the next.
        // (CURLINFO_REDIRECT_URL names only a redirect curl would follow but will not, so the
        // Location header itself tells when following is on.)
        bool has_location = false;
        for (const auto& h : t->building.headers) has_location = has_location || iequals(h.name, "location");
        bool followed = t->follows_redirects && has_location && status >= 300 && status < 400 && status != 304;
        if (status >= 200 && !followed) publish_head(*t, status);
        return line.size();
    }
    // Splits at the first colon only: "X-Time: 10:20" gives the name "X-Time" and the value
    // "10:20". A line without a colon is ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->building.headers.push_back(
            Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    // curl takes any other count than the one it passed in as an error and ends the transfer, so
    // skipped lines report their full size as well.
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    {
        std::lock_guard lock(t->mutex);
        // The limit is tested before the append, so the buffer may pass it by one piece: at
        // 1,048,575 bytes a piece of 16,384 is still accepted, and the next one pauses. The data
        // refused here is kept by curl and offered again after the resume.
        if (t->head_ready && t->buffer.size() >= kHighWater) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    // Reading the flag without the lock is sound because only the engine thread sets it, and this
    // callback runs on that thread.
    if (!t->head_ready) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head(*t, status);
    }
    t->window_bytes += n;
    std::lock_guard lock(t->mutex);
    t->buffer.append(data, n);
    t->notify.notify_one();
    return n;
}

// Fills curl's upload buffer from the body's parts, where the last call left off.
std::size_t on_read(char* to, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& parts = t->request_parts.parts;
    const std::size_t room = size * count;
    std::size_t n = 0;
    // With parts of 3 and 5 bytes and room for 4, the first call copies 3 + 1 and stops at offset
    // 1 of the second part; the next copies the last 4. An empty part is stepped over.
    while (n < room && t->part < parts.size()) {
        const auto rest = parts[t->part].substr(t->part_offset);
        const auto take = std::min(rest.size(), room - n);
        std::memcpy(to + n, rest.data(), take);
        n += take;
        t->part_offset += take;
        if (t->part_offset == parts[t->part].size()) {
            ++t->part;
            t->part_offset = 0;
        }
    }
    // Zero tells curl that the body has ended, which happens once the parts are used up.
    return n;
}

// Moves the reading of the parts to `offset` from the body's start (curl sends a body again after
// a redirect it follows).
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    // With parts of 3 and 5 bytes, offset 4 lands at offset 1 of the second part and offset 3 at
    // its start. Offset 8 is the end and is accepted; offset 9 leaves 1 over and fails.
    auto left = static_cast<std::size_t>(offset);
    const auto& parts = t->request_parts.parts;
    std::size_t i = 0;
    while (i < parts.size() && left >= parts[i].size()) left -= parts[i++].size();
    if (i == parts.size() && left > 0) return CURL_SEEKFUNC_FAIL;
    t->part = i;
    t->part_offset = left;
    return CURL_SEEKFUNC_OK;
}

}  // namespace

// Gives the length announced for the body, so it must equal what `on_read` delivers in total.
std::size_t BodyParts::size() const {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    return total;
}

// The curl-multi loop: one thread that owns every easy handle while it is in flight.
class EngineCore {
public:
    EngineCore() {
        global_init();
        multi_ = curl_multi_init();
        // Started in the constructor's body, after the members are initialised: `thread_` is
        // declared before the mutex and the queues that `run` uses at once.
        thread_ = std::thread([this] { run(); });
    }
    ~EngineCore() { stop(); }

    // Sets the flag under the lock, wakes the loop and waits for it to finish. The multi handle is
    // freed only after the join, when `run` has taken each easy handle out of it. A second call
    // returns early, so both the owner and the destructor may stop the engine.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        curl_multi_cleanup(multi_);
    }

    // False means the engine is stopping and will not touch the transfer; the caller must report
    // that itself, as no notification would come.
    bool submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            incoming_.push_back(std::move(t));
        }
        // Wakes the poll from another thread. A wake-up that comes just before the poll is not
        // lost; the poll then returns at once.
        curl_multi_wakeup(multi_);
        return true;
    }
    void resume(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            resumes_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }
    // Only queues the request; the connection closes on the engine's next round, so the caller
    // does not wait for it.
    void abandon(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            abandons_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    // Abandons each transfer that moved fewer bytes than its low-speed limit over a whole window
    // (curl's own limit counts whole seconds only). A transfer paused for its reader starts a new
    // window: the slowness is ours. Answers how long the loop may sleep before the next check.
    std::chrono::milliseconds watch_low_speed() {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        milliseconds wait{1000};
        std::vector<std::shared_ptr<Transfer>> slow;
        for (auto& [raw, t] : active_) {
            curl_off_t up = 0;
            curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &up);
            // curl reports uploads as a running total, while received bytes are added by the
            // callbacks. Both go into one count, so traffic in either direction keeps a transfer
            // going.
            if (up > t->uploaded) {
                t->window_bytes += static_cast<std::uint64_t>(up - t->uploaded);
                t->uploaded = up;
            }
            bool paused;
            {
                std::lock_guard lock(t->mutex);
                paused = t->paused;
            }
            const auto elapsed = duration_cast<milliseconds>(now - t->window_start);
            // With a limit of 1,000 bytes in 2,000 ms, a transfer at 1,500 ms is left alone and
            // the loop sleeps 500 ms at most. At 2,000 ms it is dropped with 999 bytes and starts
            // a new window with 1,000.
            if (paused || elapsed >= t->low_speed.window) {
                if (!paused && t->window_bytes < t->low_speed.bytes) {
                    // Collected first and finished after the loop, because `finish` erases from
                    // the map being walked.
                    slow.push_back(t);
                    continue;
                }
                t->window_start = now;
                t->window_bytes = 0;
                wait = std::min(wait, t->low_speed.window);
                continue;
            }
            wait = std::min(wait, t->low_speed.window - elapsed);
        }
        for (auto& t : slow) {
            bool after_head;
            {
                std::lock_guard lock(t->mutex);
                after_head = t->head_ready;
            }
            Failure f{Failure::Kind::timeout,
                      after_head ? "erro ao ler o corpo da resposta" : "erro ao enviar a requisição",
                      {"nada chegou a tempo (limite de velocidade mínima)"},
                      {}};
            finish(t, std::move(f));
        }
        // The floor of 1 ms keeps the loop from spinning without a pause when a window is about to
        // end.
        return std::max(wait, milliseconds{1});
    }

    // Ends a transfer for good, with no failure meaning success. `t` must be a reference to the
    // caller's own pointer and not to the one in `active_`, which the erase destroys.
    void finish(const std::shared_ptr<Transfer>& t, std::optional<Failure> failure) {
        // Comes before `done` is published: from then on the reader may let go of the transfer,
        // whose destructor frees the easy handle.
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(t.get());
        std::lock_guard lock(t->mutex);
        t->done = true;
        t->failure = std::move(failure);
        t->notify.notify_one();
    }

    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> incoming, resumes, abandons;
            {
                // The queues are swapped out under the lock and worked through without it, so
                // submitters do not wait for network work.
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                incoming.swap(incoming_);
                resumes.swap(resumes_);
                abandons.swap(abandons_);
            }
            for (auto& t : incoming) {
                // The window begins when the engine takes the transfer up, so time spent in the
                // queue does not count as slowness.
                t->window_start = std::chrono::steady_clock::now();
                active_.emplace(t.get(), t);
                curl_multi_add_handle(multi_, t->easy);
            }
            // Runs after the new transfers are added. One submitted and abandoned in the same
            // round is then found in `active_` and closed; the other way round its abandonment
            // would be skipped and it would run on.
            for (auto& t : abandons) {
                if (active_.contains(t.get()))
                    finish(t, Failure{Failure::Kind::closed, "transferência abandonada", {}, {}});
            }
            for (auto& t : resumes) {
                // The transfer may have ended while the resume was queued, and its handle then no
                // longer belongs to the multi handle.
                if (!active_.contains(t.get())) continue;
                {
                    std::lock_guard lock(t->mutex);
                    if (!t->paused) continue;
                    t->paused = false;
                }
                // Called without the transfer's lock, since curl may deliver the held data from
                // inside this call and `on_body` takes that same mutex.
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                // The raw pointer stored in the handle is only a key here; the map supplies the
                // shared pointer that keeps the transfer alive through `finish`.
                auto it = active_.find(raw);
                if (it == active_.end()) continue;
                auto t = it->second;
                // Copied out now because removing the handle in `finish` invalidates the message.
                CURLcode code = msg->data.result;
                if (code == CURLE_OK) {
                    long status = 0;
                    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
                    // Covers a transfer that ends well before its head was published, so that
                    // `open` finds a status instead of an end without an answer.
                    publish_head(*t, status);
                    finish(t, std::nullopt);
                } else {
                    bool after_head;
                    {
                        std::lock_guard lock(t->mutex);
                        after_head = t->head_ready;
                    }
                    finish(t, failure_from(code, t->errbuf, after_head));
                }
            }
            auto wait = watch_low_speed();
            // Sleeps until there is socket activity, a wake-up or the next low-speed check, one
            // second at the longest.
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Walks a copy of the map, as `finish` erases from the original. Waiting readers are woken
        // with a closed failure rather than left hanging.
        for (auto& [raw, t] : std::unordered_map<Transfer*, std::shared_ptr<Transfer>>(active_)) {
            finish(t, Failure{Failure::Kind::closed, "cliente HTTP encerrado", {}, {}});
        }
        // These were queued but never given to curl, so they are only marked as closed. The
        // engine's mutex is held while a transfer's is taken; callers must therefore release the
        // transfer's mutex before they call the engine, as the reading side does.
        std::lock_guard lock(mutex_);
        for (auto& t : incoming_) {
            std::lock_guard tl(t->mutex);
            t->done = true;
            t->failure = Failure{Failure::Kind::closed, "cliente HTTP encerrado", {}, {}};
            t->notify.notify_one();
        }
        incoming_.clear();
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Transfer>> incoming_, resumes_, abandons_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

namespace {
// The App's process-wide transfer engine (created on first use, stopped with the App).
struct Engine {
    std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>();
    // Stops the thread explicitly, because a coroutine may still hold its own shared pointer to
    // the core.
    ~Engine() { core->stop(); }
};
}  // namespace

// Joins the text and its causes from the outermost inwards: "a" with the causes "b" and "c" reads
// "a: b: c".
std::string error_chain_text(const Failure& failure) {
    std::string out = failure.text;
    for (const auto& cause : failure.causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::string describe_http_error(const Failure& failure) {
    if (failure.kind == Failure::Kind::decode) {
        // A parse failure is told by category and position alone; the parser's message stays in
        // `causes`.
        if (failure.json) {
            return "corpo inválido: " + failure.json->category + " (linha " + std::to_string(failure.json->line) +
                   ", coluna " + std::to_string(failure.json->column) + ")";
        }
        return "corpo inválido";
    }
    return error_chain_text(failure);
}

std::expected<nlohmann::json, Failure> parse_json_body(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (parsed) return std::move(*parsed);
    const auto& e = parsed.error();
    Failure f;
    f.kind = Failure::Kind::decode;
    f.text = "corpo inválido";
    f.causes.push_back(e.message);
    std::string category = "Syntax";
    // A repeated key is well-formed JSON with unusable content, hence "Data". An empty or blank
    // body counts as cut short, as does a message that mentions the end of input, so this test
    // depends on the parser's wording.
    if (!e.duplicate_key.empty()) {
        category = "Data";
    } else if (e.message.find("end of input") != std::string::npos ||
               body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        category = "Eof";
    }
    f.json = Failure::JsonFault{category, e.line, e.column};
    return std::unexpected(std::move(f));
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "<unknown status code>";
    }
}

// Gives "404 Not Found" for 404; a status outside the table, such as 418, gives "418 <unknown
// status code>".
std::string status_text(long status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

Failure data_failure(std::string_view body, std::string reason) {
    std::size_t line = 1, column = 0;
    for (char c : body) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    Failure f;
    f.kind = Failure::Kind::decode;
    f.text = "corpo inválido";
    f.causes.push_back(std::move(reason));
    f.json = Failure::JsonFault{"Data", line, column};
    return f;
}

Request Request::json(Method method, std::string url, const nlohmann::json& body) {
    Request r{method, std::move(url), {}, json::compact(body)};
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
}

// Differs from `json` in the body's type: an ordered_json keeps its keys in the order they were
// inserted, where a plain json sorts them.
Request Request::record(Method method, std::string url, const nlohmann::ordered_json& body) {
    Request r{method, std::move(url), {}, json::compact(body)};
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
}

Request Request::form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    Request r{Method::post, std::move(url), {}, form_urlencoded(fields)};
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return r;
}

// Appends without looking for an earlier Authorization header, so call it once per request.
Request& Request::bearer(std::string_view token) {
    headers.push_back({"Authorization", "Bearer " + std::string(token)});
    return *this;
}

Request& Request::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

// The name's case does not matter, and of several headers with the same name the first is
// returned.
std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

Stream::Stream(std::shared_ptr<Transfer> transfer, Head head, std::size_t max_body)
    : transfer_(std::move(transfer)), head_(std::move(head)), max_body_(max_body) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The old transfer moves into a local whose destructor abandons it if it is still running;
        // plain assignment would let go of it without telling the engine.
        Stream gone(std::move(*this));
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
        max_body_ = other.max_body_;
    }
    return *this;
}

namespace {

// A stopped caller: the engine drops the transfer (its connection closes) and the wait ends.
Failure drop_cancelled(const std::shared_ptr<Transfer>& t) {
    bool done = false;
    {
        std::lock_guard lock(t->mutex);
        done = t->done;
    }
    // The transfer's lock is already released here. A finished transfer needs no abandoning, and
    // the caller gets the cancelled failure either way.
    if (!done)
        if (auto engine = t->engine.lock()) engine->abandon(t);
    return Failure{Failure::Kind::cancelled, "pedido cancelado", {}, {}};
}

}  // namespace

Stream::~Stream() {
    // A moved-from stream holds no transfer and has nothing to stop.
    if (!transfer_) return;
    bool done;
    {
        std::lock_guard lock(transfer_->mutex);
        done = transfer_->done;
    }
    // A reader that leaves early closes the connection this way instead of letting the engine fill
    // a buffer nobody empties.
    if (!done)
        if (auto engine = transfer_->engine.lock()) engine->abandon(transfer_);
}

// Answers with all the bytes waiting now, an empty optional at the end of the body, or the
// failure. The stream must still hold its transfer, so it may not be called on one that was moved
// from.
asio::awaitable<std::expected<std::optional<std::string>, Failure>> Stream::next_chunk(const async::Cancel* cancel) {
    // This copy keeps the transfer alive while the coroutine is suspended.
    auto t = transfer_;
    for (;;) {
        if (cancel != nullptr && cancel->cancelled()) co_return std::unexpected(drop_cancelled(t));
        std::string chunk;
        bool resume = false;
        {
            std::lock_guard lock(t->mutex);
            // The buffer is tested before `done`, so bytes that arrived ahead of the end or of a
            // failure are delivered first.
            if (!t->buffer.empty()) {
                chunk.swap(t->buffer);
                // A pause happens only with a full buffer, so the read that empties it sees the
                // flag and asks for the resume.
                resume = t->paused;
            } else if (t->done) {
                if (t->failure) co_return std::unexpected(*t->failure);
                co_return std::optional<std::string>{};
            }
        }
        if (!chunk.empty()) {
            if (resume)
                if (auto engine = t->engine.lock()) engine->resume(t);
            co_return std::optional<std::string>(std::move(chunk));
        }
        // The token, or the coroutine's own cancellation, ends the wait and drops the transfer.
        if (co_await t->notify.wait(async::WaitLimits{std::nullopt, cancel}) == async::Wake::cancelled)
            co_return std::unexpected(drop_cancelled(t));
    }
}

asio::awaitable<std::expected<std::string, Failure>> Stream::read_all(std::optional<std::size_t> cap,
                                                                      const async::Cancel* cancel) {
    const std::size_t max_bytes = cap.value_or(max_body_);
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk(cancel);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        // A body of exactly the limit passes: with a limit of 10 and 6 bytes read, 4 more are
        // accepted and 5 more fail. The check precedes the append, and the rest of the transfer is
        // dropped when the stream is destroyed.
        if (body.size() + (*chunk)->size() > max_bytes) {
            co_return std::unexpected(Failure{Failure::Kind::too_large, "corpo da resposta grande demais", {}, {}});
        }
        body += **chunk;
    }
}

namespace {

// The caller's rule, with plain http to loopback only where the host allows it.
UrlRule effective_rule(UrlRule wanted, const Host& host) {
    // The host can only narrow the rule here; a caller that asked for https_only keeps it.
    if (wanted == UrlRule::https_or_loopback && !host.allow_loopback_http()) return UrlRule::https_only;
    return wanted;
}

// Why the request must not be sent at all: an address outside the rule, or a header that would
// not stay one header.
std::optional<Failure> refusal_of(const Request& request, UrlRule rule) {
    if (auto refused = refuse_url(request.url, rule))
        return Failure{Failure::Kind::refused_url, "endereço recusado", {*refused}, {}};
    // A CR or LF would end the header line and start another of the caller's text's choosing.
    for (const auto& h : request.headers) {
        if (!header_text_allowed(h.name) || !header_text_allowed(h.value))
            return Failure{Failure::Kind::bad_request, "cabeçalho inválido", {}, {}};
    }
    return std::nullopt;
}

// Address, protocols, redirects, trust, time-outs, keep-alive and the callbacks that feed `t`.
void set_transfer_options(Transfer& t, const std::string& url, const ClientOptions& options, UrlRule rule) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Lets the engine find the transfer from a finished handle. This and the callback pointers
    // stay valid because `active_` holds the transfer while curl works on it.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // curl must not use signals for its time-outs, since it runs on a thread of its own inside a
    // larger process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, rule == UrlRule::https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    // Applies to redirects apart from the first address: even where http is allowed for the
    // request itself, a redirect is followed to https only.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    if (options.test_root_pem) {
        // CURL_BLOB_COPY: curl takes its own copy and never writes through the pointer.
        curl_blob roots{const_cast<char*>(options.test_root_pem->data()), options.test_root_pem->size(),
                        CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Without a total limit a long stream may run on for as long as it keeps above the low-speed
    // limit.
    if (options.total_timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

// Runs before `set_body`. For put, patch and delete only the method's name is replaced, and it
// holds when the body options later choose curl's own kind of request.
void set_method(CURL* e, Method method) {
    switch (method) {
        case Method::get:
            break;
        case Method::post:
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            break;
        case Method::put:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Method::patch:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        case Method::del:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    // libcurl silently sends a request again when a pooled connection turns out dead before any
    // answer; the server may have acted on the first copy. A request that changes data therefore
    // never goes over a reused connection, so it is sent exactly once.
    if (method != Method::get) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
}

// The body moves into the transfer, which outlives curl's reads of it.
void set_body(Transfer& t, Request& request) {
    CURL* e = t.easy;
    if (request.parts) {
        // The parts are read in turn into curl's upload buffer; the length is known, so the body
        // goes with its Content-Length as a whole one does.
        t.request_parts = std::move(*request.parts);
        if (request.method == Method::post)
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        const auto size = static_cast<curl_off_t>(t.request_parts.size());
        if (request.method == Method::post)
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        else
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
        if (size >= kLargeUpload) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    } else if (request.body || request.method == Method::post) {
        // The transfer keeps the body and curl reads it in place: a large body is not copied.
        if (request.body) t.request_body = std::move(*request.body);
        // The explicit size lets a body contain NUL bytes, and a post without a body goes out with
        // length 0.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
        // curl keeps this pointer without copying, so the string must already be in its final
        // place in the transfer and stay unchanged.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.c_str());
    }
}

void set_headers(Transfer& t, const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        std::string line = h.name + ": " + h.value;
        t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // A name with nothing after the colon removes curl's own header. Without an Expect header,
    // curl sends the body without first waiting for the server's go-ahead.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

}  // namespace

// Keeps the host's address only, so the host must outlive the client.
Client::Client(Host& host, ClientOptions options) : host_(&host), options_(std::move(options)) {}

asio::awaitable<std::expected<Stream, Failure>> Client::open(Request request, const async::Cancel* cancel) {
    const UrlRule rule = effective_rule(options_.url_rule, *host_);
    if (auto refused = refusal_of(request, rule)) co_return std::unexpected(std::move(*refused));

    // The engine is created on the first request that gets past the refusal checks, so a refused
    // one starts no thread.
    auto core = host_->services().ensure<Engine>().core;
    auto t = std::make_shared<Transfer>();
    t->engine = core;
    // The client's own low-speed limit wins over the host's.
    t->low_speed = options_.low_speed.value_or(host_->low_speed());
    t->follows_redirects = options_.follow_redirects;
    t->easy = curl_easy_init();
    set_transfer_options(*t, request.url, options_, rule);
    set_method(t->easy, request.method);
    set_body(*t, request);
    set_headers(*t, request.headers);
    // Must follow the whole set-up: from here on the engine thread may be using the handle.
    if (!core->submit(t)) co_return std::unexpected(Failure{Failure::Kind::closed, "cliente HTTP encerrado", {}, {}});

    // Wait for the status and headers; the body then streams through the Stream.
    for (;;) {
        if (cancel != nullptr && cancel->cancelled()) co_return std::unexpected(drop_cancelled(t));
        {
            std::lock_guard lock(t->mutex);
            // The head is tested before `done`, so a short answer that has already finished still
            // yields a stream with its buffered body. A failure after the head is met later, in
            // `next_chunk`.
            if (t->head_ready) {
                Head head = t->head;
                co_return Stream(t, std::move(head), options_.max_body);
            }
            if (t->done)
                co_return std::unexpected(
                    t->failure.value_or(Failure{Failure::Kind::transfer, "sem resposta", {}, {}}));
        }
        // The token, or the coroutine's own cancellation, ends the wait and drops the transfer.
        if (co_await t->notify.wait(async::WaitLimits{std::nullopt, cancel}) == async::Wake::cancelled)
            co_return std::unexpected(drop_cancelled(t));
    }
}

// Reads the whole answer into memory within the client's size limit. A status such as 404 or 500
// is a normal Response here; only a refused, broken or oversized exchange is a failure, so callers
// check the status themselves.
asio::awaitable<std::expected<Response, Failure>> Client::send(Request request) {
    auto stream = co_await open(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_all(options_.max_body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return Response{stream->head(), std::move(*body)};
}

}  // namespace zub::http
