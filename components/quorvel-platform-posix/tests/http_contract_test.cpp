/*
 * Runs the shared HTTP client contract against make_http_client, registered under the name Curl.
 */
#include "quorvel/platform/testing/http_contract.hpp"

namespace quorvel::platform::testing::contract {
namespace {

INSTANTIATE_TEST_SUITE_P(Posix, HttpContract,
                         ::testing::Values(Factory<HttpClient>{"Curl",
                                                               [] { return make_http_client(); }}),
                         FactoryName());

}  // namespace
}  // namespace quorvel::platform::testing::contract
