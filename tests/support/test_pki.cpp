/*
 * Makes a certificate authority and server certificates signed by it, and hands them out as PEM
 * text. The authority keeps its key, certificate and next serial number for its whole life, and
 * issue uses all three for a new certificate, freeing that certificate's own objects once they are
 * written out. Names, key and extensions are set before X509_sign, because the signature covers
 * them.
 */
#include "support/test_pki.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zub::test {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) throw std::runtime_error("test pki: key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code both certificates, from which it computes values such
    // as "hash" and "keyid".
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("test pki: bad extension");
    // X509_add_ext stores a copy, at the end for -1, so the original is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour back tolerates a clock that is slightly behind; the end is 86400 seconds,
    // one day, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no password the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

struct TestAuthority::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The next serial to use: the authority's own certificate takes 1 and the first issued one
    // takes 2.
    long serial = 1;
};

TestAuthority::TestAuthority(const std::string& common_name) : impl_(new Impl) {
    impl_->key = new_key();
    impl_->cert = new_cert(impl_->key, common_name, impl_->serial++);
    // Issuer and subject are the same name, as a self-signed root requires.
    X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
    add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue needs this identifier: its "keyid" extension copies it from the authority's
    // certificate.
    add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    X509_sign(impl_->cert, impl_->key, EVP_sha256());
    root_pem_ = pem_of(impl_->cert);
}

TestAuthority::~TestAuthority() {
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
    delete impl_;
}

TestCertificate TestAuthority::issue(const std::string& common_name, const std::vector<std::string>& alt_names) {
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, common_name, impl_->serial++);
    X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
    add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
    std::string sans;
    for (const auto& name : alt_names) sans += (sans.empty() ? "" : ",") + name;
    if (!sans.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, sans.c_str());
    X509_sign(cert, impl_->key, EVP_sha256());
    // The server's certificate comes first and its issuer second, the order a TLS chain is loaded
    // in.
    TestCertificate out{pem_of(cert) + root_pem_, pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace zub::test
