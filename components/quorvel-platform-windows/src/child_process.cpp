// Starting the desktop shell: CreateProcessW, keeping only the process handle to ask later.
#include "quorvel/platform/child_process.hpp"

#include "internal.hpp"

namespace quorvel::platform {

namespace {

class WinChild final : public ChildProcess {
  public:
    explicit WinChild(HANDLE process) : process_(process) {}
    bool running() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  private:
    platform_windows::UniqueHandle process_;
};

}  // namespace

PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program) {
    const std::wstring path = program.wstring();
    // The program's own quoted path is its whole command line: no arguments.
    std::wstring command = L"\"" + path + L"\"";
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
