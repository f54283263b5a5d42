#include "contract_support.hpp"

#include <atomic>

#include "internal.hpp"

namespace quorvel::platform::contract {

std::string unique_endpoint(std::string_view tag) {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\quorvel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(counter++) + "-" + std::string(tag);
}

bool enforces_first_instance() {
    const std::wstring name =
        L"\\\\.\\pipe\\quorvel-test-first-" + std::to_wstring(::GetCurrentProcessId());
    auto create = [&] {
        return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    };
    HANDLE first = create();
    HANDLE second = create();
    const bool refused = second == INVALID_HANDLE_VALUE;
    if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
    if (first != INVALID_HANDLE_VALUE) ::CloseHandle(first);
    return refused;
}

}  // namespace quorvel::platform::contract
