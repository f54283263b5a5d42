#pragma once
// The contract of the native HTTP client (libcurl or WinHTTP), run against the loopback fake.
#include <memory>
#include <string>

#include "quorvel/platform/http.hpp"
#include "quorvel/platform/testing/contract.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::platform::testing::contract {

class HttpContract : public ::testing::TestWithParam<Factory<HttpClient>> {
  protected:
    void SetUp() override { client = GetParam().make(); }
    // A GET of `path` on the fake, carrying a secret in its authorization header.
    HttpRequest get(const std::string& path);

    HttpFake fake;
    std::shared_ptr<HttpClient> client;
};

}  // namespace quorvel::platform::testing::contract
