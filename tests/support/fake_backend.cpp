#include "support/fake_backend.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/http/url.hpp"
#include "support/fake_identity.hpp"

namespace zub::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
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

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FakeRequest::query_params() const { return split_form(query); }
std::vector<std::pair<std::string, std::string>> FakeRequest::form_params() const { return split_form(body); }

std::optional<std::string> FakeRequest::param(std::string_view name) const {
    std::optional<std::string> found;
    for (auto& [n, v] : query_params())
        if (n == name) found = v;
    for (auto& [n, v] : form_params())
        if (n == name) found = v;
    return found;
}

nlohmann::json FakeRequest::json() const {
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

Reply Reply::trickle(std::string body, std::chrono::milliseconds every) {
    Reply r;
    r.body = std::move(body);
    r.in_chunks(1);
    r.chunk_delay = every;
    return r;
}

Reply& Reply::in_chunks(std::size_t size) {
    chunks.clear();
    for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

struct FakeBackend::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> exact;
    std::map<std::pair<std::string, std::string>, Handler> prefixes;
    std::vector<FakeRequest> log;
    std::list<std::weak_ptr<asio::steady_timer>> held;
    bool released = false;

    void start() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(this), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    void stop() {
        asio::post(io, [this] {
            boost::system::error_code ec;
            acceptor.close(ec);
        });
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    static asio::awaitable<void> accept_loop(Impl* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(self->io, session(self, std::move(socket)), asio::detached);
        }
    }

    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [key, h] : prefixes) {
            if (key.first == method && path.starts_with(key.second) && key.second.size() >= best_len) {
                best = &h;
                best_len = key.second.size();
            }
        }
        if (best != nullptr) return *best;
        return nullptr;
    }

    static asio::awaitable<void> session(Impl* self, tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64u << 20);
            auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
            if (ec) co_return;
            auto& req = parser.get();

            FakeRequest fr;
            fr.method = std::string(req.method_string());
            fr.target = std::string(req.target());
            auto q = fr.target.find('?');
            fr.path = fr.target.substr(0, q);
            fr.query = q == std::string::npos ? "" : fr.target.substr(q + 1);
            for (const auto& f : req) {
                std::string name(f.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                fr.headers.emplace_back(std::move(name), std::string(f.value()));
            }
            fr.body = req.body();
            {
                std::lock_guard lock(self->mutex);
                self->log.push_back(fr);
            }

            Handler h = self->find(fr.method, fr.path);
            Reply reply = h ? h(fr) : Reply::text("not found", 404);

            if (reply.delay.count() > 0) {
                asio::steady_timer t(socket.get_executor(), reply.delay);
                co_await t.async_wait(use_tuple);
            }
            if (reply.hold) {
                auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
                bool wait = true;
                {
                    std::lock_guard lock(self->mutex);
                    if (self->released) wait = false;
                    else self->held.push_back(timer);
                }
                if (wait) co_await timer->async_wait(use_tuple);
            }
            if (reply.fault == Reply::Fault::drop_before_answer) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }

            bool keep_alive = req.keep_alive();
            bool ok = co_await write_reply(socket, reply, keep_alive);
            if (!ok || !keep_alive || reply.fault == Reply::Fault::drop_mid_body) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
        }
    }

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

    static asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& given, bool keep_alive) {
        Reply reply = given;
        if (reply.status == 204 || reply.status == 304) {  // these answers carry no body
            reply.body.clear();
            reply.chunks.clear();
        }
        bool chunked = !reply.chunks.empty();
        bool drop = reply.fault == Reply::Fault::drop_mid_body;
        std::size_t length = reply.body.size();
        if (drop && !chunked) length = reply.body.size() * 2 + 16;  // promise more than is sent
        auto head = head_text(reply, chunked, length, keep_alive);
        if (reply.head_byte_delay.count() > 0) {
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
        std::size_t last = drop ? std::max<std::size_t>(1, reply.chunks.size() / 2) : reply.chunks.size();
        for (std::size_t i = 0; i < last && i < reply.chunks.size(); ++i) {
            if (i > 0 && reply.chunk_delay.count() > 0) {
                asio::steady_timer t(socket.get_executor(), reply.chunk_delay);
                co_await t.async_wait(use_tuple);
            }
            const auto& piece = reply.chunks[i];
            if (piece.empty()) continue;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            std::string framed = std::string(size) + piece + "\r\n";
            auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
            if (ec3) co_return false;
        }
        if (drop) co_return true;
        auto [ec4, n4] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        co_return !ec4;
    }
};

FakeBackend::FakeBackend() : impl_(std::make_shared<Impl>()) { impl_->start(); }


FakeBackend::~FakeBackend() {
    release_held();
    identity_.reset();
    impl_->stop();
}

std::uint16_t FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeBackend::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeBackend::reply(std::string method, std::string path, Reply r) {
    route(std::move(method), std::move(path), [r = std::move(r)](const FakeRequest&) { return r; });
}

void FakeBackend::route_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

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

FakeIdentity& FakeBackend::identity() {
    if (!identity_) identity_ = std::make_unique<FakeIdentity>(*this);
    return *identity_;
}

}  // namespace zub::test
