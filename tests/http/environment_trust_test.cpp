// Trust of the HTTP clients (the connector's, the model services'): the system's certificate
// store and the client's own CA file, never a certificate the environment names. A .env can set
// any variable, so none of those OpenSSL or curl know may make a service's certificate trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/tls_certificate.hpp"
#include "http/client.hpp"

namespace kelo::http {
namespace {

// Sets an environment variable for the scope.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClientTrust, NoEnvironmentVariableMakesACertificateTrusted) {
    const auto certificate = fakes::make_self_signed_certificate("IP:127.0.0.1");
    fakes::FakeHttpServer server(certificate);
    server.route("GET", "/secure", fakes::HttpReply::json(200, "{}"));
    const fakes::TempFile file("kelo-env-ca", certificate.certificate_pem);
    const fakes::TempCertificateFolder folder(certificate.certificate_pem);
    struct Case {
        const char* variable;
        std::string value;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE", file.path()},
        {"SSL_CERT_DIR", folder.path()},
        {"CURL_CA_BUNDLE", file.path()},
    };
    for (const auto& c : cases) {
        const EnvironmentVariable set(c.variable, c.value);
        // Made with the variable set, as a client made after a .env was loaded would be.
        auto client = Client::create(ClientOptions{});
        ASSERT_TRUE(client) << client.error();
        Request request;
        request.url = server.base_url() + "/secure";
        auto refused = (*client)->send_blocking(request);
        ASSERT_FALSE(refused) << c.variable;
        EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << c.variable << ": " << refused.error().message;
    }
    EXPECT_EQ(server.request_count(), 0u);

    // The client's own CA file is trusted, whatever the environment names.
    const auto unrelated = fakes::make_self_signed_certificate("DNS:unrelated.example", "unrelated test authority");
    const fakes::TempFile unrelated_file("kelo-unrelated-ca", unrelated.certificate_pem);
    const EnvironmentVariable set("SSL_CERT_FILE", unrelated_file.path());
    ClientOptions with_ca;
    with_ca.extra_ca_file = file.path();
    auto client = Client::create(with_ca);
    ASSERT_TRUE(client) << client.error();
    Request request;
    request.url = server.base_url() + "/secure";
    auto reply = (*client)->send_blocking(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace kelo::http
