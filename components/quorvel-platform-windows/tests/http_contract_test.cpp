#include "quorvel/platform/testing/http_contract.hpp"

namespace quorvel::platform::testing::contract {
namespace {

INSTANTIATE_TEST_SUITE_P(Windows, HttpContract,
                         ::testing::Values(Factory<HttpClient>{"WinHttp",
                                                               [] { return make_http_client(); }}),
                         FactoryName());

}  // namespace
}  // namespace quorvel::platform::testing::contract
