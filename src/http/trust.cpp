#include "http/trust.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "support/own_file.hpp"

namespace kelo::http {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Every certificate of the text, written out again: libcurl reads exactly these, and no
// other block of the file (a key, a damaged certificate after the good ones) reaches it.
support::Result<std::string, std::string> pem_certificates(std::string_view pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Bio out(BIO_new(BIO_s_mem()));
    std::size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
        ++count;
    }
    ERR_clear_error();
    if (count == 0) return support::err(std::string("the extra CA file holds no PEM certificate"));
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

support::Result<std::string, std::string> read_pem_certificates(const std::filesystem::path& path) {
    const auto pem = support::read_own_file(path, support::kMaxCaFileBytes, support::Writers::this_user);
    if (!pem) return support::err(fmt::format("cannot read the extra CA file: {}", pem.error().message()));
    return pem_certificates(*pem);
}

}  // namespace

support::Result<std::string, std::string> extra_certificates(const ClientOptions& options) {
    std::string certificates;
    if (options.extra_ca_file) {
        KELO_TRY(from_file, read_pem_certificates(*options.extra_ca_file));
        certificates += from_file;
    }
    if (options.extra_ca_pem) {
        KELO_TRY(from_text, pem_certificates(*options.extra_ca_pem));
        certificates += from_text;
    }
    return certificates;
}

support::Result<std::string, Error> peer_trust(std::string_view extra_pem) {
    // libcurl's own default, the file it reads when it is given no certificates.
    const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    std::string trusted;
    if (bundle != nullptr) {
        auto system = support::read_own_file(bundle, kMaxSystemBundleBytes);
        if (!system) {
            return support::err(Error{ErrorKind::Tls, fmt::format("error sending request: {}", curl_easy_strerror(CURLE_SSL_CACERT_BADFILE))});
        }
        trusted = std::move(system).value();
        if (!trusted.empty() && trusted.back() != '\n') trusted += '\n';
    }
    trusted += extra_pem;
    return trusted;
}

}  // namespace kelo::http
