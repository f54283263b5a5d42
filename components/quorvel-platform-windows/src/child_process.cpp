// Starting a program: CreateProcessW, keeping only the process handle to ask later.
#include "quorvel/platform/child_process.hpp"

#include "internal.hpp"

namespace quorvel::platform {

namespace {

class WinChild final : public ChildProcess {
  public:
    explicit WinChild(HANDLE process) : process_(process) {}
    bool running() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    PResult<> kill() override {
        if (!running()) return {};
        if (!::TerminateProcess(process_.get(), 1) ||
            ::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
            return core::fail(
                PlatformError::failed(platform_windows::system_error_text(::GetLastError())));
        }
        return {};
    }

  private:
    platform_windows::UniqueHandle process_;
};

}  // namespace

PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
    const std::wstring path = program.wstring();
    std::wstring command = L"\"" + path + L"\"";
    for (const auto& arg : args) {
        command += L' ';
        command += platform_windows::command_line_argument(platform_windows::to_wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
        return core::fail(
            PlatformError::failed(platform_windows::system_error_text(::GetLastError())));
    }
    ::CloseHandle(info.hThread);
    return std::unique_ptr<ChildProcess>(std::make_unique<WinChild>(info.hProcess));
}

}  // namespace quorvel::platform
