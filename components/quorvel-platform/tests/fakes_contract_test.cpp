// The fakes keep the same contract as the native components they stand in for.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "quorvel/platform/testing/contract.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::platform::testing {
namespace {

using contract::AutostartContract;
using contract::CredentialStoreContract;
using contract::Factory;
using contract::FactoryName;
using contract::IdleClockContract;
using contract::IpcContract;

class FakeEndpointTarget final : public contract::Endpoints {
  public:
    std::string unique_name(std::string_view tag) override {
        return "fake-" + std::to_string(counter_++) + "-" + std::string(tag);
    }
    bool enforces_first_instance() override { return true; }
    PResult<std::unique_ptr<PipeListener>> bind(asio::any_io_executor executor,
                                                const std::string& name) override {
        return endpoints_.bind(std::move(executor), name);
    }
    asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(const std::string& name) override {
        co_return endpoints_.connect(name);
    }

  private:
    FakeEndpoints endpoints_;
    int counter_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Fakes, IpcContract,
                         ::testing::Values(Factory<contract::Endpoints>{
                             "FakeEndpoints",
                             [] { return std::make_shared<FakeEndpointTarget>(); }}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Fakes, AutostartContract,
                         ::testing::Values(Factory<Autostart>{
                             "FakeAutostart", [] { return std::make_shared<FakeAutostart>(); }}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Fakes, CredentialStoreContract,
                         ::testing::Values(Factory<CredentialStore>{
                             "MemoryCredentialStore",
                             [] { return std::make_shared<MemoryCredentialStore>(); }}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Fakes, IdleClockContract,
                         ::testing::Values(Factory<IdleClock>{
                             "FakeIdleClock", [] { return std::make_shared<FakeIdleClock>(); }}),
                         FactoryName());

}  // namespace
}  // namespace quorvel::platform::testing
