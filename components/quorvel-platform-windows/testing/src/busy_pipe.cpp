#include "quorvel/platform_windows/testing/busy_pipe.hpp"

#include "win32_util.hpp"

namespace quorvel::platform_windows::testing {

namespace {

std::uintptr_t held(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(h);
}

void close(std::uintptr_t h) {
    if (h != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace

BusyPipe::BusyPipe(std::string_view name) {
    const std::wstring wide = to_wide(name);
    server_ = held(::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512,
                                      0, nullptr));
    if (server_ == 0) return;
    client_ = held(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
}

BusyPipe::~BusyPipe() {
    close(client_);
    close(server_);
}

}  // namespace quorvel::platform_windows::testing
