#pragma once
// Certificates made inside a test (OpenSSL): a certificate authority and server certificates it
// signs, all in PEM. Nothing is read from outside the test.
#include <string>
#include <vector>

namespace zub::test {

struct TestCertificate {
    std::string cert_pem;  ///< the certificate followed by its issuer's (a chain for a server)
    std::string key_pem;
};

class TestAuthority {
public:
    /// A new self-signed CA with its own EC P-256 key.
    explicit TestAuthority(const std::string& common_name);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    /// The CA certificate (what a client adds to its trusted roots).
    const std::string& root_pem() const { return root_pem_; }
    /// A server certificate for `alt_names` (e.g. "IP:127.0.0.1", "DNS:localhost"), valid one day.
    TestCertificate issue(const std::string& common_name, const std::vector<std::string>& alt_names);

private:
    struct Impl;
    Impl* impl_;
    std::string root_pem_;
};

}  // namespace zub::test
