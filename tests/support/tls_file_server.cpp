/*
 * Serves fixed bodies and redirects over HTTPS on a loopback port, from one background thread that
 * handles one connection at a time. The constructor loads the certificate, starts listening and
 * launches serve, which answers a single request per connection. The routes and the list of
 * requested paths are shared with the test's thread under a mutex, so routes can be added while
 * the server runs. The destructor sets a flag and connects once to wake the thread before joining
 * it.
 */
#include "support/tls_file_server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zub::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct TlsFileServer::Impl {
    struct Route {
        int status = 200;
        std::string body;
        std::string location;
    };
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<std::string> requested;
    std::thread thread;
    std::atomic<bool> stopping{false};

    void serve() {
        for (;;) {
            boost::system::error_code ec;
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket, ec);
            // The flag is checked after accept returns, so the destructor's connection is dropped
            // before any handshake.
            if (ec || stopping) return;
            boost::beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate ends only its own connection, and no path is
            // recorded for it.
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(stream, buffer, request, ec);
            if (ec) continue;
            // The target includes any query string, so a route must be registered with the same
            // text to match.
            std::string path(request.target());
            // An unknown path keeps this 404, but is still recorded as requested.
            Route route{404, "", ""};
            {
                // The lock covers only the lookup. The route is copied, so a slow client does not
                // block the test's thread during the write.
                std::lock_guard lock(mutex);
                requested.push_back(path);
                if (auto it = routes.find(path); it != routes.end()) route = it->second;
            }
            // 11 stands for HTTP/1.1.
            http::response<http::string_body> response(static_cast<http::status>(route.status), 11);
            if (!route.location.empty()) response.set(http::field::location, route.location);
            response.keep_alive(false);
            response.body() = route.body;
            // Sets Content-Length from the body, so it must come after the body is assigned.
            response.prepare_payload();
            http::write(stream, response, ec);
            stream.shutdown(ec);
        }
    }
};

TlsFileServer::TlsFileServer(const TestCertificate& cert) : impl_(std::make_shared<Impl>()) {
    impl_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back once the socket is bound.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Listening began before the thread starts, so a client that connects right after construction
    // waits in the queue. The thread holds its own share of Impl.
    impl_->thread = std::thread([impl = impl_] { impl->serve(); });
}

TlsFileServer::~TlsFileServer() {
    // The blocking accept ends with one last connection.
    impl_->stopping = true;
    boost::system::error_code ignored;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    poke.connect({asio::ip::make_address("127.0.0.1"), impl_->port}, ignored);
    impl_->thread.join();
    impl_->acceptor.close(ignored);
}

std::string TlsFileServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

void TlsFileServer::file(std::string path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    // Assignment replaces an earlier route for the same path.
    impl_->routes[std::move(path)] = Impl::Route{200, std::move(body), ""};
}

void TlsFileServer::redirect(std::string path, std::string location, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = Impl::Route{status, "", std::move(location)};
}

std::vector<std::string> TlsFileServer::requested() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so the caller's list does not change as more requests
    // arrive.
    return impl_->requested;
}

}  // namespace zub::test
