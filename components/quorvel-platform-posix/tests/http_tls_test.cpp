// The libcurl client refuses a server whose certificate the system's roots do not vouch for.
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "quorvel/platform/http.hpp"

namespace {

using quorvel::platform::HttpError;
using quorvel::platform::HttpRequest;

// A throw-away self-signed certificate for 127.0.0.1.
struct SelfSigned {
    // A fresh P-256 EC key. The certificate carries its public half and is signed with it.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();

    SelfSigned() {
        // The version field counts from zero, so 2 means an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid from now for 3600 seconds, which is far longer than the test runs.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        const std::string cn = "127.0.0.1";
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        // The issuer is the subject itself, so no system root can vouch for this certificate.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpTls, AnUntrustedCertificateIsRefused) {
    SelfSigned identity;
    httplib::SSLServer server(identity.cert, identity.key);
    ASSERT_TRUE(server.is_valid());
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // The system picks a free port on loopback. A failed bind gives a port that the next assert
    // rejects.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    // The server listens on its own thread. Polling is_running keeps the request from reaching the
    // port before the server accepts.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto result = quorvel::platform::make_http_client()->send(request);
    // The server is stopped and joined before any assertion. A failing ASSERT returns at once, and
    // a std::thread still joinable when it is destroyed terminates the program.
    server.stop();
    thread.join();

    ASSERT_FALSE(result.ok());
    // The server was reachable, so the failure has to be of the TLS kind, not a connection error.
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Tls) << result.error().display();
}

}  // namespace
