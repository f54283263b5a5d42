// The platform contract on Windows: the named pipe, the Run key, the Credential Manager and the
// last-input time.
#include "win.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvel/platform/host.hpp"
#include "quorvel/platform/testing/native_endpoints.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform::testing::contract {
namespace {

class PipeEndpoints final : public NativeEndpoints {
  public:
    std::string unique_name(std::string_view tag) override {
        return "\\\\.\\pipe\\quorvel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(count_++) + "-" + std::string(tag);
    }
    bool enforces_first_instance() override {
        const std::wstring name =
            L"\\\\.\\pipe\\quorvel-test-first-" + std::to_wstring(::GetCurrentProcessId());
        auto create = [&] {
            return ::CreateNamedPipeW(
                name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
                PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
        };
        HANDLE first = create();
        HANDLE second = create();
        const bool refused = second == INVALID_HANDLE_VALUE;
        if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
        if (first != INVALID_HANDLE_VALUE) ::CloseHandle(first);
        return refused;
    }

  private:
    int count_ = 0;
};

void delete_run_value() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"Quorvel");
}

// What start-up builds, with no "Quorvel" Run value before or after.
std::shared_ptr<Autostart> run_key_autostart() {
    delete_run_value();
    auto made = host::autostart("C:/data");
    if (made == nullptr) return nullptr;
    return std::shared_ptr<Autostart>(made.get(), [made](Autostart*) { delete_run_value(); });
}

INSTANTIATE_TEST_SUITE_P(Windows, IpcContract,
                         ::testing::Values(Factory<Endpoints>{
                             "NamedPipe", [] { return std::make_shared<PipeEndpoints>(); }}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Windows, AutostartContract,
                         ::testing::Values(Factory<Autostart>{"RunKey", run_key_autostart}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Windows, CredentialStoreContract,
                         ::testing::Values(Factory<CredentialStore>{"CredentialManager",
                                                                    host::credential_store}),
                         FactoryName());

INSTANTIATE_TEST_SUITE_P(Windows, IdleClockContract,
                         ::testing::Values(Factory<IdleClock>{
                             "LastInputInfo",
                             [] { return std::make_shared<platform_windows::WinIdleClock>(); }}),
                         FactoryName());

}  // namespace
}  // namespace quorvel::platform::testing::contract
