// Self-signed TLS certificates made at test time (OpenSSL), for the loopback TLS servers, and
// files to hand them to the client under test as its extra trusted certificates. Nothing of
// this is checked in: every run makes its own key.
//
//   auto cert = fakes::make_self_signed_certificate("DNS:localhost,IP:127.0.0.1");
//   fakes::TempFile trusted("kelo-ca", cert.certificate_pem);
//   ... settings.ca_file = trusted.path() ...
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace kelo::fakes {

struct TlsCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

namespace detail {

struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making the test certificate failed at ") + what);
}

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, OpenSslFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    require(ext != nullptr, "an extension");
    require(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

}  // namespace detail

// A P-256 key and a self-signed certificate for `subject_alt_names` (OpenSSL's list form,
// "DNS:localhost,IP:127.0.0.1"), valid until `valid_until` from now (a day; negative: it has
// expired) and from 25 hours before that.
inline TlsCertificate make_self_signed_certificate(const std::string& subject_alt_names,
                                                   const std::string& common_name = "kelo test service",
                                                   std::chrono::seconds valid_until = std::chrono::hours(24)) {
    using detail::require;
    std::unique_ptr<EVP_PKEY, detail::OpenSslFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "the key");
    std::unique_ptr<X509, detail::OpenSslFree> cert(X509_new());
    require(cert != nullptr, "the certificate");
    require(X509_set_version(cert.get(), 2) == 1, "the version");
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "the serial number");
    std::uint64_t random_serial = 0;
    for (unsigned char b : serial) random_serial = (random_serial << 8) | b;
    const long serial_number = static_cast<long>(random_serial >> 2) | 1;  // positive, never 0
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial_number) == 1, "the serial number");
    const long until = static_cast<long>(valid_until.count());
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), until - 25 * 3600) != nullptr, "the start of validity");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), until) != nullptr, "the end of validity");
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "the public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
            "the name");
    require(X509_set_issuer_name(cert.get(), name) == 1, "the issuer");
    detail::add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    detail::add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    detail::add_extension(cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    std::unique_ptr<BIO, detail::OpenSslFree> cert_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, detail::OpenSslFree> key_bio(BIO_new(BIO_s_mem()));
    require(cert_bio && key_bio, "the buffers");
    require(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "writing the certificate");
    require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing the key");
    return TlsCertificate{detail::bio_text(cert_bio.get()), detail::bio_text(key_bio.get())};
}

// The ways a peer's certificate is refused, for the TLS clients' tests: how to make it
// (`make_self_signed_certificate(subject_alt_names, ..., valid_until)`, trusted through the
// client's extra CA file or not, the peer on 127.0.0.1) and the reason the refusal gives.
struct RefusedCertificate {
    const char* name;
    const char* subject_alt_names;
    std::chrono::seconds valid_until;
    bool trusted;
    const char* reason;
};

inline std::vector<RefusedCertificate> refused_certificates() {
    using namespace std::chrono_literals;
    return {
        {"self_signed", "IP:127.0.0.1", 24h, false, "self-signed certificate"},
        {"wrong_address", "DNS:elsewhere.example", 24h, true, "IP address mismatch"},
        {"expired", "IP:127.0.0.1", -1h, true, "certificate has expired"},
    };
}

// A file in the temp folder holding `text`, removed again with this object.
class TempFile {
public:
    TempFile(std::string_view prefix, std::string_view text) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        detail::require(fd >= 0, "the temp file");
        ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// An empty folder in the temp folder, removed again with everything in it.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        detail::require(::mkdtemp(pattern.data()) != nullptr, "the temp folder");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A folder in the temp folder in OpenSSL's hashed form (what SSL_CERT_DIR or a CA path names)
// holding one certificate as "<subject name hash>.0"; removed again with this object.
class TempCertificateFolder {
public:
    explicit TempCertificateFolder(const std::string& certificate_pem) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-certs-XXXXXX").string();
        detail::require(::mkdtemp(pattern.data()) != nullptr, "the temp folder");
        path_ = pattern;
        std::unique_ptr<BIO, detail::OpenSslFree> bio(
            BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
        detail::require(bio != nullptr, "the buffer");
        std::unique_ptr<X509, detail::OpenSslFree> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        detail::require(cert != nullptr, "reading the certificate");
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
        std::ofstream(path_ / name, std::ios::binary) << certificate_pem;
    }
    ~TempCertificateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempCertificateFolder(const TempCertificateFolder&) = delete;
    TempCertificateFolder& operator=(const TempCertificateFolder&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kelo::fakes
