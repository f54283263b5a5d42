// The client end on Windows: a named pipe whose server must run as the same user.
#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "quorvel/platform/asio_stream.hpp"
#include "quorvel/platform/ipc.hpp"
#include "win32_util.hpp"

namespace quorvel::platform::ipc {

asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(std::string name) {
    auto executor = co_await asio::this_coro::executor;
    const std::wstring wide = platform_windows::to_wide(name);
    for (int attempt = 0; attempt < 50; ++attempt) {
        platform_windows::UniqueHandle pipe(::CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!pipe) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_BUSY) {
                asio::steady_timer timer(executor, std::chrono::milliseconds(20));
                std::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            co_return core::fail(PlatformError::failed("connect " + name + ": " +
                                                       platform_windows::io_error_text(error)));
        }
        // A pipe created first by another user's process must not receive our requests.
        ULONG server = 0;
        if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) {
            co_return core::fail(PlatformError::failed(
                "connect " + name + ": " + platform_windows::io_error_text(::GetLastError())));
        }
        auto own = current_user_sid();
        auto theirs = platform_windows::process_user_sid(server);
        if (!own || !theirs || own.value() != theirs.value()) {
            co_return core::fail(PlatformError::failed("connect " + name +
                                                       ": the pipe's server runs as another user"));
        }
        asio::windows::stream_handle handle(executor);
        std::error_code ec;
        handle.assign(pipe.get(), ec);
        if (ec) {
            co_return core::fail(PlatformError::failed("connect " + name + ": " +
                                                       platform_windows::io_error_text(ec)));
        }
        pipe.release();
        co_return std::unique_ptr<IpcStream>(
            std::make_unique<
                AsioIpcStream<asio::windows::stream_handle, platform_windows::NormalizePipeErrors,
                              platform_windows::PipePeer>>(std::move(handle)));
    }
    co_return core::fail(PlatformError::failed("every instance of " + name + " stayed busy"));
}

}  // namespace quorvel::platform::ipc
