/*
 * Runs a small HTTP and WebSocket server on a loopback port, on two threads of its own, so a test
 * can script the answers and look at what the client sent. A connection gets a coroutine that
 * reads a request, logs it, looks up a handler and writes the reply with the delays, holds or
 * faults it asks for, then loops while the connection is kept alive. An upgrade to a known
 * WebSocket path moves the socket to a second kind of coroutine, which the test steers through a
 * command channel. Test threads and server threads share the routes, logs and session lists under
 * one mutex, and waiting calls sleep on condition variables tied to it. Held replies must be
 * released before the server stops.
 */
#include "support/fake_backend.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <variant>

#include "lib/async/chan.hpp"
#include "lib/http/url.hpp"
#include "lib/large_buffer.hpp"
#include "support/fake_identity.hpp"

namespace zub::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as a value instead of throwing, so a client
// that goes away ends a coroutine by a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
// Splits at '&' and then at the first '=' of a piece, decoding both sides. Empty pieces are
// skipped and a piece without '=' gets an empty value: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and
// (c, x=y).
std::vector<std::pair<std::string, std::string>> split_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(http::form_decode(part), "");
        } else {
            out.emplace_back(http::form_decode(part.substr(0, eq)), http::form_decode(part.substr(eq + 1)));
        }
    }
    return out;
}
}  // namespace

// Names are compared as they stand, and the session stores them in lower case, so ask for
// "content-type" and not "Content-Type". The first of several equal headers wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FakeRequest::query_params() const {
    return split_form(query);
}
std::vector<std::pair<std::string, std::string>> FakeRequest::form_params() const {
    return split_form(body);
}

// The last match wins and the body is searched after the query, so "?a=1&a=2" with the body "a=3"
// answers "3". The body is read as a form whatever its content type says.
std::optional<std::string> FakeRequest::param(std::string_view name) const {
    std::optional<std::string> found;
    for (auto& [n, v] : query_params())
        if (n == name) found = v;
    for (auto& [n, v] : form_params())
        if (n == name) found = v;
    return found;
}

// Cuts the body at the boundary named in the Content-Type header. A missing header, a missing
// boundary or a body that does not start with the delimiter gives an empty list; a part that
// breaks off ends the walk and keeps the parts before it.
std::vector<FakePart> FakeRequest::multipart_parts() const {
    std::vector<FakePart> parts;
    auto type = header("content-type");
    if (!type) return parts;
    auto at = type->find("boundary=");
    if (at == std::string::npos) return parts;
    // The boundary is taken as the whole rest of the header value, so it has to be the last
    // parameter and stand without quotes.
    const std::string delimiter = "--" + type->substr(at + 9);
    std::string_view rest = body;
    if (!rest.starts_with(delimiter)) return parts;
    rest.remove_prefix(delimiter.size());
    // A line break after a delimiter means another part follows. The closing delimiter is followed
    // by "--" instead, which ends the loop.
    while (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
        auto head_end = rest.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        std::string_view head = rest.substr(0, head_end);
        rest.remove_prefix(head_end + 4);
        // The line break before the delimiter belongs to the delimiter, not to the data, so a part
        // whose own bytes end in a line break keeps that one.
        auto next = rest.find("\r\n" + delimiter);
        if (next == std::string_view::npos) break;
        FakePart part;
        part.data = std::string(rest.substr(0, next));
        rest.remove_prefix(next + 2 + delimiter.size());
        while (!head.empty()) {
            auto line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            auto quoted = [&](std::string_view key) -> std::optional<std::string> {
                auto k = line.find(key);
                if (k == std::string_view::npos) return std::nullopt;
                auto open = k + key.size();
                auto close = line.find('"', open);
                if (close == std::string_view::npos) return std::nullopt;
                return std::string(line.substr(open, close - open));
            };
            if (line.starts_with("Content-Disposition:")) {
                // The leading "; " in the key keeps this search from matching inside
                // filename="...", which also contains name=".
                part.name = quoted("; name=\"").value_or("");
                part.filename = quoted("; filename=\"");
            } else if (line.starts_with("Content-Type: ")) {
                // 14 is the length of "Content-Type: " with its space.
                part.content_type = std::string(line.substr(14));
            } else {
                part.other_headers.emplace_back(line);
            }
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

nlohmann::json FakeRequest::json() const {
    // Parsing runs with exceptions off, so a body that is not JSON comes back as a null value, the
    // same as a body that is the literal null.
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

Reply Reply::json(const nlohmann::json& value, int status) {
    Reply r;
    r.status = status;
    r.body = value.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::sse(const std::vector<nlohmann::json>& events) {
    Reply r;
    r.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
    for (const auto& e : events) r.body += "data: " + e.dump() + "\n\n";
    return r;
}

// Sends the body one byte per chunk. The pause falls between chunks and not before the first, so
// "abc" with 10 ms takes two pauses, about 20 ms.
Reply Reply::trickle(std::string body, std::chrono::milliseconds every) {
    Reply r;
    r.body = std::move(body);
    r.in_chunks(1);
    r.chunk_delay = every;
    return r;
}

// Having chunks is what makes write_reply use chunked encoding instead of a Content-Length. Ten
// bytes in pieces of 4 become 4, 4 and 2; an empty body yields no chunks and so is sent with a
// length of 0. The size must be above zero, since the loop steps by it, and the body must be set
// beforehand.
Reply& Reply::in_chunks(std::size_t size) {
    chunks.clear();
    for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

WsReply WsReply::room(std::optional<std::int64_t> rate) {
    WsReply r;
    nlohmann::json ready = {{"type", "ready"}};
    if (rate) ready["sampleRate"] = *rate;
    r.ready = std::move(ready);
    return r;
}

// A status other than 0 makes ws_session answer with plain HTTP and close, without accepting the
// upgrade.
WsReply WsReply::refuse(int status) {
    WsReply r;
    r.refuse_status = status;
    return r;
}

namespace {
// One order from the test to the session's coroutine. The data is the message for text and binary,
// the reason for close, and unused for reset.
struct WsCommand {
    enum class Kind { text, binary, close, reset } kind;
    std::string data;
};
}  // namespace

// State shared by the test's handle and the session's coroutines. The mutex guards the frames and
// the end flags; the request and the sender are filled in before the session is published to the
// test.
struct FakeWsSession::Impl {
    FakeRequest request;
    async::Sender<WsCommand> commands;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WsFrame> frames;
    bool ended = false;
    bool client_closed = false;
    int client_close_code = 0;

    // The result is dropped, so a command the channel does not take is lost without an error.
    void push(WsCommand c) { (void)commands.try_send(std::move(c)); }
    void record(WsFrame f) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
        changed.notify_all();
    }
    // Both the reader and the command loop may report the end, so this can run twice. A close by
    // the client sticks once seen, and a later end for another reason leaves its code alone.
    void end(bool by_client_close, int close_code = 0) {
        std::lock_guard lock(mutex);
        ended = true;
        client_closed = client_closed || by_client_close;
        if (by_client_close) client_close_code = close_code;
        changed.notify_all();
    }
};

const FakeRequest& FakeWsSession::request() const {
    return impl_->request;
}
void FakeWsSession::send_text(std::string text) {
    impl_->push({WsCommand::Kind::text, std::move(text)});
}
void FakeWsSession::send_json(const nlohmann::json& value) {
    send_text(value.dump());
}
void FakeWsSession::send_binary(std::string bytes) {
    impl_->push({WsCommand::Kind::binary, std::move(bytes)});
}
void FakeWsSession::close(std::string reason) {
    impl_->push({WsCommand::Kind::close, std::move(reason)});
}
void FakeWsSession::reset() {
    impl_->push({WsCommand::Kind::reset, {}});
}

std::vector<WsFrame> FakeWsSession::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

// The count is the total since the session began, not the number of new frames. If enough are
// there already it returns at once, and it answers false when the limit passes first.
bool FakeWsSession::wait_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool FakeWsSession::wait_ended(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->ended; });
}

bool FakeWsSession::client_closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_closed;
}

int FakeWsSession::client_close_code() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_close_code;
}

struct FakeBackend::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> exact;
    // Kept apart from the exact routes so that find can try those first and fall back to the
    // longest matching prefix.
    std::map<std::pair<std::string, std::string>, Handler> prefixes;
    std::vector<FakeRequest> log;
    std::chrono::steady_clock::time_point last_read_at;
    // The waiting coroutine owns its timer and this list merely observes it, so an entry whose
    // session is gone fails to lock and is skipped.
    std::list<std::weak_ptr<asio::steady_timer>> held;
    bool released = false;
    std::vector<std::string> client_gone;  // paths whose client left mid-answer
    std::condition_variable client_left;
    std::map<std::string, WsHandler> ws_routes;
    std::deque<std::shared_ptr<FakeWsSession>> ws_accepted;
    // Sessions leave ws_accepted as the test takes them, while this list keeps them until stop,
    // which has to reach their senders.
    std::vector<std::shared_ptr<FakeWsSession::Impl>> ws_all;
    std::condition_variable ws_arrived;

    void start() {
        // Port 0 lets the system pick a free one, which is read back after the bind, so several
        // backends can run side by side.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The accept loop is spawned before the threads start, because run() returns at once when
        // the context has no work.
        asio::co_spawn(io, accept_loop(this), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    void stop() {
        asio::post(io, [this] {
            boost::system::error_code ec;
            acceptor.close(ec);
        });
        // Makes run() return without waiting for unfinished coroutines, so a session still asleep
        // on a timer does not hold up the joins.
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        // The sessions' command senders go now, while the runtime is whole: dropped later, from a
        // coroutine frame the runtime's destruction tears down, they would wake a waiter that is
        // already gone.
        std::vector<std::shared_ptr<FakeWsSession::Impl>> sessions;
        {
            // The threads are joined by now, so no session can still be adding itself to the list.
            std::lock_guard lock(mutex);
            sessions.swap(ws_all);
        }
        for (auto& session : sessions) session->commands = async::Sender<WsCommand>{};
    }

    static asio::awaitable<void> accept_loop(Impl* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(self->io, session(self, std::move(socket)), asio::detached);
        }
    }

    // Returns a copy of the handler, so it runs after the lock is released and may itself call
    // route or requests on the backend. With no match the result is empty and the session answers
    // 404.
    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [key, h] : prefixes) {
            // With prefixes "/api/" and "/api/chat/", the path "/api/chat/1" goes to the second.
            // The comparison is >= so that an empty prefix, of length 0, can still match as a
            // catch-all.
            if (key.first == method && path.starts_with(key.second) && key.second.size() >= best_len) {
                best = &h;
                best_len = key.second.size();
            }
        }
        if (best != nullptr) return *best;
        return nullptr;
    }

    // Serves one connection, one request per turn of the loop. The buffer lives outside the loop
    // because a read may take in bytes beyond the message being parsed, and the next turn needs
    // them.
    static asio::awaitable<void> session(Impl* self, tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            // This is 134,217,728 bytes. An 8 MiB image takes 11,184,812 characters in base64, so
            // six take 67,108,872, about half of the limit.
            constexpr std::uint64_t kBodyLimit = 128u << 20;  // six 8 MiB chat images in base64 fit
            parser.body_limit(kBodyLimit);
            auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
            if (hec) co_return;
            // A large body with a known length is read straight into its place, in as large reads
            // as the socket gives, in memory asked for in huge pages: the fake's own reading weighs
            // little in what a bench times. Every byte is still read before the request counts.
            bool read_whole = false;
            if (auto length = parser.content_length();
                length && *length >= kLargeBufferBytes && *length <= kBodyLimit && !parser.chunked()) {
                auto& body = parser.get().body();
                const auto total = static_cast<std::size_t>(*length);
                std::size_t have = 0;
                body.resize_and_overwrite(total, [&](char* data, std::size_t size) {
                    prefer_huge_pages(data, size);
                    // Reading the header may already have pulled in the start of the body. If
                    // 3,000 bytes came along, they are copied here and the read below asks for the
                    // total less 3,000.
                    have = std::min(buffer.size(), size);
                    std::memcpy(data, buffer.data().data(), have);
                    return size;
                });
                // Without this the copied bytes would stay in the buffer and be parsed as the
                // start of the next request.
                buffer.consume(have);
                auto [ec, n] =
                    co_await asio::async_read(socket, asio::buffer(body.data() + have, total - have), use_tuple);
                if (ec) co_return;
                read_whole = true;
            }
            if (!read_whole) {
                auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
                if (ec) co_return;
            }
            auto& req = parser.get();

            {
                // Taken before the request is copied into the log and before the handler runs, so
                // neither counts towards the time of reading.
                std::lock_guard lock(self->mutex);
                self->last_read_at = std::chrono::steady_clock::now();
            }
            FakeRequest fr;
            fr.method = std::string(req.method_string());
            fr.target = std::string(req.target());
            // "/a?x=1" splits into "/a" and "x=1". Without a question mark the path is the whole
            // target and the query is empty.
            auto q = fr.target.find('?');
            fr.path = fr.target.substr(0, q);
            fr.query = q == std::string::npos ? "" : fr.target.substr(q + 1);
            for (const auto& f : req) {
                std::string name(f.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                fr.headers.emplace_back(std::move(name), std::string(f.value()));
            }
            // The body is moved out here; the head stays in req, where the upgrade check, the
            // WebSocket accept and keep_alive still need it.
            fr.body = std::move(req.body());
            {
                std::lock_guard lock(self->mutex);
                // Logged before the handler and before delays or holds, so a test can see a
                // request arrive while its answer is still held back.
                self->log.push_back(fr);
            }

            // An upgrade to a path without a WebSocket route falls through to the plain routes
            // below and is answered like another request.
            if (boost::beast::websocket::is_upgrade(req)) {
                WsHandler ws_handler;
                {
                    std::lock_guard lock(self->mutex);
                    if (auto it = self->ws_routes.find(fr.path); it != self->ws_routes.end()) ws_handler = it->second;
                }
                if (ws_handler) {
                    // The session's reader and its command loop are two coroutines on one stream,
                    // and the context runs on two threads. The strand keeps them from running at
                    // the same moment.
                    auto strand = asio::make_strand(self->io);
                    asio::co_spawn(
                        strand,
                        ws_session(self, std::move(socket), parser.release(), std::move(fr), std::move(ws_handler)),
                        asio::detached);
                    co_return;
                }
            }

            Handler h = self->find(fr.method, fr.path);
            // The handler runs without the lock, on a server thread. One that blocks takes up one
            // of the two threads for that time.
            Reply reply = h ? h(fr) : Reply::text("not found", 404);
            auto watch = watch_for_client_leaving(self, socket, fr.path);

            if (reply.delay.count() > 0) {
                asio::steady_timer t(socket.get_executor(), reply.delay);
                co_await t.async_wait(use_tuple);
            }
            if (reply.hold) {
                // This timer does not expire by itself; the wait ends when release_held cancels
                // it.
                auto timer =
                    std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
                bool wait = true;
                {
                    // Checking the flag and joining the list happen under one lock, the one
                    // release_held takes to set the flag and empty the list, so a reply cannot
                    // slip in between and wait unseen.
                    std::lock_guard lock(self->mutex);
                    if (self->released)
                        wait = false;
                    else
                        self->held.push_back(timer);
                }
                if (wait) co_await timer->async_wait(use_tuple);
            }
            // The delay and the hold have already passed here, so they can be combined with this
            // fault to drop the connection at a chosen moment.
            if (reply.fault == Reply::Fault::drop_before_answer) {
                watch->finish();
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }

            bool keep_alive = req.keep_alive();
            bool ok = co_await write_reply(socket, reply, keep_alive);
            // Must come before the socket is closed or the next request is read: from here on, the
            // watch's handler leaves the socket alone.
            watch->finish();
            if (!ok || !keep_alive || reply.fault == Reply::Fault::drop_mid_body) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
        }
    }

    // While an answer is delayed, held or written, the client sends nothing (no pipelining): the
    // socket turning readable with no bytes waiting means the client closed the connection. The
    // wait's handler may run on another thread; the lock keeps it from touching the socket once
    // the answer is over (the session may close and destroy it then).
    struct AnswerWatch {
        std::mutex mutex;
        bool answering = true;
        void finish() {
            std::lock_guard lock(mutex);
            answering = false;
        }
    };

    static std::shared_ptr<AnswerWatch> watch_for_client_leaving(Impl* self, tcp::socket& socket, std::string path) {
        auto watch = std::make_shared<AnswerWatch>();
        socket.async_wait(tcp::socket::wait_read,
                          [self, watch, &socket, path = std::move(path)](boost::system::error_code ec) {
                              if (ec == asio::error::operation_aborted) return;
                              std::lock_guard lock(watch->mutex);
                              // On a kept connection the wait usually completes when the next
                              // request arrives. The earlier answer is over by then, so that is
                              // not taken for a leaving client.
                              if (!watch->answering) return;
                              boost::system::error_code available_ec;
                              if (!ec && socket.available(available_ec) > 0 && !available_ec)
                                  return;  // bytes, not an end
                              // Taken while the watch's lock is held. Code that holds the
                              // backend's mutex must therefore not call finish(), or the two could
                              // block each other.
                              std::lock_guard log_lock(self->mutex);
                              self->client_gone.push_back(path);
                              self->client_left.notify_all();
                          });
        return watch;
    }

    using WsStream = boost::beast::websocket::stream<tcp::socket>;

    // Runs one WebSocket session: asks the handler, refuses or accepts, publishes the session to
    // the test, sends the opening messages, starts the reader and then carries out commands until
    // the session ends.
    static asio::awaitable<void> ws_session(Impl* self, tcp::socket socket, bhttp::request<bhttp::string_body> req,
                                            FakeRequest fr, WsHandler handler) {
        WsReply reply = handler(fr);
        if (reply.refuse_status != 0) {
            co_await write_reply(socket, Reply::text("refused", reply.refuse_status), false);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
        // Shared, because the reader is a coroutine of its own and may still hold the stream when
        // this one returns.
        auto ws = std::make_shared<WsStream>(std::move(socket));
        // The upgrade request was already taken off the socket by the HTTP session, so it is
        // passed in instead of being read again.
        auto [aec] = co_await ws->async_accept(req, use_tuple);
        if (aec) co_return;

        auto impl = std::make_shared<FakeWsSession::Impl>();
        impl->request = fr;
        // No structured binding here: GCC 12 does not keep its hidden object in the coroutine frame.
        auto pair = async::channel<WsCommand>(1024);
        impl->commands = std::move(pair.first);
        auto rx = std::move(pair.second);
        {
            // Published before the opening messages go out. A test may queue commands at once;
            // they wait in the channel until the ready message has been sent.
            std::lock_guard lock(self->mutex);
            self->ws_accepted.push_back(std::make_shared<FakeWsSession>(impl));
            self->ws_all.push_back(impl);
        }
        self->ws_arrived.notify_all();

        for (const auto& text : reply.before_ready) {
            ws->text(true);
            auto [e, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
            if (e) co_return impl->end(false);
        }
        if (reply.ready) {
            if (reply.ready_delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, reply.ready_delay);
                co_await t.async_wait(use_tuple);
            }
            ws->text(true);
            auto [e, n] = co_await ws->async_write(asio::buffer(reply.ready->dump()), use_tuple);
            if (e) co_return impl->end(false);
        }
        // A silent session has no reader: the client's frames are not recorded and its close goes
        // unnoticed, so the end is reported from the command loop alone.
        if (!reply.silent) asio::co_spawn(co_await asio::this_coro::executor, ws_reader(ws, impl), asio::detached);

        for (;;) {
            auto command = co_await rx.recv();
            // An empty result means the sender is gone, as after stop(), and no further command
            // can come.
            if (!command) co_return;
            boost::system::error_code ec;
            switch (command->kind) {
                case WsCommand::Kind::text:
                case WsCommand::Kind::binary: {
                    // Sets the type of the message about to be written, so it has to precede each
                    // write.
                    ws->binary(command->kind == WsCommand::Kind::binary);
                    auto [e, n] = co_await ws->async_write(asio::buffer(command->data), use_tuple);
                    ec = e;
                    break;
                }
                case WsCommand::Kind::close: {
                    auto [e] = co_await ws->async_close(boost::beast::websocket::close_reason(
                                                            boost::beast::websocket::close_code::normal, command->data),
                                                        use_tuple);
                    (void)e;  // the session is over either way
                    impl->end(false);
                    co_return;
                }
                case WsCommand::Kind::reset: {
                    auto& sock = ws->next_layer();
                    boost::system::error_code ignored;
                    // Lingering with a time of zero makes the close send a TCP reset, so the
                    // client sees a broken connection and no close frame.
                    sock.set_option(tcp::socket::linger(true, 0), ignored);
                    sock.close(ignored);
                    impl->end(false);
                    co_return;
                }
            }
            if (ec) co_return impl->end(false);
        }
    }

    static asio::awaitable<void> ws_reader(std::shared_ptr<WsStream> ws, std::shared_ptr<FakeWsSession::Impl> impl) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
            if (ec) {
                // This error marks a finished close handshake and brings a close code with it.
                // Other errors, such as a dropped connection, count as an end without a close by
                // the client.
                const bool closed = ec == boost::beast::websocket::error::closed;
                impl->end(closed, closed ? static_cast<int>(ws->reason().code) : 0);
                co_return;
            }
            impl->record(WsFrame{!ws->got_text(), beast::buffers_to_string(buffer.data())});
        }
    }

    // Builds the status line and headers. The body's framing is either chunked or a
    // Content-Length; statuses 204 and 304 get neither once write_reply has emptied their chunks.
    static std::string head_text(const Reply& reply, bool chunked, std::size_t length, bool keep_alive) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))) + "\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        if (chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        } else if (reply.status != 204 && reply.status != 304) {
            out += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (!keep_alive) out += "Connection: close\r\n";
        out += "\r\n";
        return out;
    }

    // Answers false when a write fails. A reply cut short on purpose still answers true, and the
    // session closes the connection because it checks the fault as well. It works on a copy, since
    // the body may have to be cleared.
    static asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& given, bool keep_alive) {
        Reply reply = given;
        if (reply.status == 204 || reply.status == 304) {  // these answers carry no body
            reply.body.clear();
            reply.chunks.clear();
        }
        bool chunked = !reply.chunks.empty();
        bool drop = reply.fault == Reply::Fault::drop_mid_body;
        std::size_t length = reply.body.size();
        // A body of 10 bytes is announced as 36, so the client is still waiting for 26 when the
        // connection closes. The added 16 makes this work for an empty body too.
        if (drop && !chunked) length = reply.body.size() * 2 + 16;  // promise more than is sent
        auto head = head_text(reply, chunked, length, keep_alive);
        if (reply.head_byte_delay.count() > 0) {
            // The pause follows each byte, the last one included, so a head of 100 bytes at 5 ms
            // takes at least half a second before the body starts.
            for (char c : head) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&c, 1), use_tuple);
                if (ec) co_return false;
                asio::steady_timer t(socket.get_executor(), reply.head_byte_delay);
                co_await t.async_wait(use_tuple);
            }
        } else {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
            if (ec) co_return false;
        }
        if (!chunked) {
            if (!reply.body.empty()) {
                auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(reply.body), use_tuple);
                if (ec2) co_return false;
            }
            co_return true;
        }
        // A dropped reply sends half of its chunks, rounded down but at least one: 5 chunks give
        // 2, and a single chunk is sent whole.
        std::size_t last = drop ? std::max<std::size_t>(1, reply.chunks.size() / 2) : reply.chunks.size();
        for (std::size_t i = 0; i < last && i < reply.chunks.size(); ++i) {
            if (i > 0 && reply.chunk_delay.count() > 0) {
                asio::steady_timer t(socket.get_executor(), reply.chunk_delay);
                co_await t.async_wait(use_tuple);
            }
            const auto& piece = reply.chunks[i];
            // A chunk of size 0 is the end mark of chunked encoding, so sending an empty piece
            // would end the body early.
            if (piece.empty()) continue;
            char size[32];
            // Chunk sizes are written in hexadecimal: a piece of 26 bytes is announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            std::string framed = std::string(size) + piece + "\r\n";
            auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
            if (ec3) co_return false;
        }
        // Leaving out the end mark is what tells the client that the body is incomplete when the
        // connection closes.
        if (drop) co_return true;
        auto [ec4, n4] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        co_return !ec4;
    }
};

FakeBackend::FakeBackend() : impl_(std::make_shared<Impl>()) {
    impl_->start();
}

FakeBackend::~FakeBackend() {
    // Held replies are let go first, then the identity is destroyed while the server it was built
    // on still exists, and the threads are stopped last.
    release_held();
    identity_.reset();
    impl_->stop();
}

std::uint16_t FakeBackend::port() const {
    return impl_->port;
}
std::string FakeBackend::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// A second handler for the same method and path replaces the first. Routes may change while the
// server runs; a request already being answered keeps the handler it was given.
void FakeBackend::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeBackend::reply(std::string method, std::string path, Reply r) {
    // The reply is stored in the handler and copied out for each request, so it can be served
    // repeatedly.
    route(std::move(method), std::move(path), [r = std::move(r)](const FakeRequest&) { return r; });
}

void FakeBackend::route_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void FakeBackend::route_ws(std::string path, WsHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_routes[std::move(path)] = std::move(handler);
}

void FakeBackend::route_room(std::string path, std::string token, WsReply reply) {
    route_ws(std::move(path), [token = std::move(token), reply = std::move(reply)](const FakeRequest& request) {
        // The token may come in the query or in a form body. A missing one compares unequal to the
        // expected text and is refused with 401 as well.
        if (request.param("token") != token) return WsReply::refuse(401);
        return reply;
    });
}

// Hands out sessions in the order they were accepted, one per call, and gives a null pointer when
// none arrives within the limit.
std::shared_ptr<FakeWsSession> FakeBackend::next_ws_session(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->ws_arrived.wait_for(lock, limit, [&] { return !impl_->ws_accepted.empty(); })) return nullptr;
    auto session = impl_->ws_accepted.front();
    impl_->ws_accepted.pop_front();
    return session;
}

// Clears the exact and prefix routes; WebSocket routes stay in place.
void FakeBackend::clear_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->exact.clear();
    impl_->prefixes.clear();
}

std::vector<FakeRequest> FakeBackend::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<FakeRequest> FakeBackend::requests_to(std::string_view path, std::string_view method) const {
    std::vector<FakeRequest> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->log)
        if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
}

void FakeBackend::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::chrono::steady_clock::time_point FakeBackend::last_request_read_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_read_at;
}

// Also turns holding off for good: the flag stays set, so later replies marked as held go out
// without waiting.
void FakeBackend::release_held() {
    std::list<std::weak_ptr<asio::steady_timer>> held;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->released = true;
        held.swap(impl_->held);
    }
    for (auto& w : held) {
        if (auto t = w.lock()) asio::post(impl_->io, [t] { t->cancel(); });
    }
}

bool FakeBackend::wait_client_gone(std::string_view path, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Searches the paths recorded since the backend started. They are not cleared, so an earlier
    // departure from the same path satisfies the wait at once.
    return impl_->client_left.wait_for(lock, limit, [&] {
        return std::find(impl_->client_gone.begin(), impl_->client_gone.end(), path) != impl_->client_gone.end();
    });
}

FakeIdentity& FakeBackend::identity() {
    // Built on first use, so tests that do not need an identity do not create one; later calls
    // return the same object.
    if (!identity_) identity_ = std::make_unique<FakeIdentity>(*this);
    return *identity_;
}

}  // namespace zub::test
