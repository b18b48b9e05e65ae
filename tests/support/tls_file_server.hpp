#pragma once
// A small HTTPS server on 127.0.0.1 for tests that need TLS (redirects that must stay on https):
// fixed files and redirects by path, one connection at a time, each closed after its answer.
#include <memory>
#include <string>
#include <vector>

#include "support/test_pki.hpp"

namespace zub::test {

class TlsFileServer {
public:
    /// Serves with `cert` (issued for "IP:127.0.0.1").
    explicit TlsFileServer(const TestCertificate& cert);
    ~TlsFileServer();
    TlsFileServer(const TlsFileServer&) = delete;
    TlsFileServer& operator=(const TlsFileServer&) = delete;

    /// "https://127.0.0.1:PORT".
    std::string base_url() const;
    /// GET `path` answers 200 with `body`.
    void file(std::string path, std::string body);
    /// GET `path` answers `status` with the header Location: `location`.
    void redirect(std::string path, std::string location, int status = 302);
    /// The paths asked for, in order.
    std::vector<std::string> requested() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zub::test
