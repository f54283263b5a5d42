// The platform contract on the POSIX stand-ins: a Unix socket, XDG autostart and no idle time.
// (Linux has no secret store at all: the agent is given none.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/testing/native_endpoints.hpp"

namespace quorvel::platform::testing::contract {
namespace {

// Sockets in a short private folder, however deep the build folder is.
class PosixEndpoints final : public NativeEndpoints {
  public:
    std::string unique_name(std::string_view tag) override {
        return (dir_ / "run" / (std::string(tag) + "-" + std::to_string(count_++) + ".sock"))
            .string();
    }
    bool enforces_first_instance() override { return true; }

  private:
    core::testing::TempDir dir_;
    int count_ = 0;
};

// What start-up builds, with XDG_CONFIG_HOME pointing at a fresh folder while it does.
std::shared_ptr<Autostart> xdg_autostart() {
    struct Home {
        core::testing::TempDir config;
        std::shared_ptr<Autostart> autostart;
    };
    auto home = std::make_shared<Home>();
    const char* was = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", home->config.path().c_str(), 1);
    home->autostart = host::autostart(home->config.path() / "data");
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    if (home->autostart == nullptr) return nullptr;
    return std::shared_ptr<Autostart>(home, home->autostart.get());
}

std::shared_ptr<IdleClock> started_idle_clock() {
    auto services = host::start_services();
    return services ? services->idle : nullptr;
}

INSTANTIATE_TEST_SUITE_P(Posix, IpcContract,
                         ::testing::Values(Factory<Endpoints>{
                             "UnixSocket", [] { return std::make_shared<PosixEndpoints>(); }}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Posix, AutostartContract,
                         ::testing::Values(Factory<Autostart>{"XdgAutostart", xdg_autostart}),
                         FactoryName());

// Linux has no secret store to hold to the contract.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CredentialStoreContract);

INSTANTIATE_TEST_SUITE_P(Posix, IdleClockContract,
                         ::testing::Values(Factory<IdleClock>{"NoIdleTime", started_idle_clock,
                                                              false}),
                         FactoryName());

}  // namespace
}  // namespace quorvel::platform::testing::contract
