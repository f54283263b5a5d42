#pragma once
// The platform contract: GoogleTest suites that every implementation of a platform interface
// runs, the native components' and the fakes alike. A test program instantiates each suite
// with a factory of its implementation,
//   INSTANTIATE_TEST_SUITE_P(Posix, AutostartContract,
//                            ::testing::Values(Factory<Autostart>{"Xdg", make_xdg}),
//                            FactoryName());
// and links quorvel-platform-contract (endpoints, autostart, credentials, idle time) or
// quorvel-platform-http-contract (the HTTP client, http_contract.hpp). A program that links
// one must instantiate every suite in it.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/platform/error.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::platform::testing::contract {

template <class T>
struct Factory {
    // Part of the test names: letters, digits and '_' only.
    std::string name;
    // A fresh implementation for one test, in a clean state: autostart off, no credential the
    // suite uses. Whatever it needs (a folder, a setting) lives as long as the pointer.
    std::function<std::shared_ptr<T>()> make;
    // False for an implementation that cannot do the job on its system and says so: an idle
    // clock always says 0.
    bool supported = true;
};

template <class T>
void PrintTo(const Factory<T>& factory, std::ostream* os) {
    *os << factory.name;
}

// Names the instantiations after their factories.
struct FactoryName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<Factory<T>>& info) const {
        return info.param.name;
    }
};

// ---- the endpoint

// How one implementation binds and reaches an endpoint.
class Endpoints {
  public:
    virtual ~Endpoints() = default;
    // An endpoint name of this user that no other test uses.
    virtual std::string unique_name(std::string_view tag) = 0;
    // False where the system lets a second "first instance" of an endpoint be created (Wine
    // ignores FILE_FLAG_FIRST_PIPE_INSTANCE), so single-instance cannot be checked there.
    virtual bool enforces_first_instance() = 0;
    virtual PResult<std::unique_ptr<PipeListener>> bind(asio::any_io_executor executor,
                                                        const std::string& name) = 0;
    virtual asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(
        const std::string& name) = 0;
};

class IpcContract : public ::testing::TestWithParam<Factory<Endpoints>> {
  protected:
    void SetUp() override { endpoints_ = GetParam().make(); }
    std::shared_ptr<Endpoints> endpoints_;
};

// ---- start at logon

class AutostartContract : public ::testing::TestWithParam<Factory<Autostart>> {
  protected:
    void SetUp() override;
    std::shared_ptr<Autostart> autostart_;
};

// ---- secrets

class CredentialStoreContract : public ::testing::TestWithParam<Factory<CredentialStore>> {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::shared_ptr<CredentialStore> store_;
};

// ---- idle time

class IdleClockContract : public ::testing::TestWithParam<Factory<IdleClock>> {
  protected:
    void SetUp() override;
    std::shared_ptr<IdleClock> clock_;
};

}  // namespace quorvel::platform::testing::contract
