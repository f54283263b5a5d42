// The agent's named pipe: one instance always pending, only the current user admitted.
#include "win.hpp"  // first: the system headers below need it

#include <sddl.h>

#include <mutex>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/asio_stream.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::platform_windows {

namespace {

using platform::PlatformError;
using platform::PResult;
using Handle = asio::windows::stream_handle;
using Stream = platform::AsioIpcStream<Handle, platform_windows::NormalizePipeErrors,
                                       platform_windows::PipePeer>;
constexpr std::string_view kTarget = "quorvel_platform_windows::ipc";
// Consecutive failed waits after which the accept gives up.
constexpr int kMaxConnectFailures = 5;

struct Created {
    std::optional<Handle> instance;
    DWORD error = 0;
    std::optional<PlatformError> failure;
};

Created create_instance(const asio::any_io_executor& executor, const std::string& name,
                        bool first) {
    Created out;
    auto sid = platform::ipc::current_user_sid();
    if (!sid) {
        out.failure = sid.error();
        return out;
    }
    const std::wstring sddl = to_wide("D:(A;;GA;;;" + sid.value() + ")");
    platform_windows::LocalPtr<void> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                descriptor.out(), nullptr)) {
        out.failure = PlatformError::failed("SDDL: " + system_error_text(::GetLastError()));
        return out;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const std::wstring wide = to_wide(name);
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    UniqueHandle pipe(::CreateNamedPipeW(
        wide.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &attributes));
    if (!pipe) {
        out.error = ::GetLastError();
        out.failure =
            PlatformError::failed("create pipe " + name + ": " + io_error_text(out.error));
        return out;
    }
    Handle handle(executor);
    std::error_code ec;
    handle.assign(pipe.get(), ec);
    if (ec) {
        out.failure = PlatformError::failed("create pipe " + name + ": " + io_error_text(ec));
        return out;
    }
    pipe.release();
    out.instance.emplace(std::move(handle));
    return out;
}

// Waits, without blocking a thread, until a client is connected to `pipe`.
asio::awaitable<std::error_code> wait_for_client(Handle& pipe) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
        [&pipe](auto handler) {
            asio::windows::overlapped_ptr overlapped(pipe.get_executor(), std::move(handler));
            const BOOL ok = ::ConnectNamedPipe(pipe.native_handle(), overlapped.get());
            const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
            if (ok || error == ERROR_IO_PENDING) {
                overlapped.release();
                return;
            }
            // A client that connected before the wait began counts as connected.
            const DWORD result = error == ERROR_PIPE_CONNECTED ? ERROR_SUCCESS : error;
            overlapped.complete(std::error_code(static_cast<int>(result), std::system_category()),
                                0);
        },
        token);
    co_return ec;
}

class NamedPipeListener final : public platform::PipeListener {
  public:
    NamedPipeListener(asio::any_io_executor executor, std::string name, Handle first)
        : executor_(std::move(executor)), name_(std::move(name)) {
        pending_.emplace(std::move(first));
    }

    asio::awaitable<PResult<std::unique_ptr<platform::IpcStream>>> accept() override {
        int failures = 0;
        for (;;) {
            std::optional<Handle> instance;
            {
                std::lock_guard lock(lock_);
                instance.swap(pending_);
            }
            if (!instance) co_return core::fail(PlatformError::failed("no pending pipe instance"));

            const std::error_code ec = co_await wait_for_client(*instance);
            if (ec == asio::error::operation_aborted) {
                co_return core::fail(PlatformError::failed("connect: " + io_error_text(ec)));
            }
            if (ec) {
                // The client left before the wait (ERROR_NO_DATA) or a passing fault: put a fresh
                // instance in place so the endpoint stays served.
                instance.reset();
                auto next = create_instance(executor_, name_, false);
                if (!next.instance) co_return core::fail(*next.failure);
                put_pending(std::move(*next.instance));
                if (ec.value() == ERROR_NO_DATA) continue;
                core::log::warn(kTarget, "waiting for a client failed; serving a new instance",
                                {{"e", io_error_text(ec)}});
                if (++failures >= kMaxConnectFailures) {
                    co_return core::fail(PlatformError::failed("connect: " + io_error_text(ec)));
                }
                continue;
            }
            auto next = create_instance(executor_, name_, false);
            if (!next.instance) co_return core::fail(*next.failure);  // drops the client
            put_pending(std::move(*next.instance));
            co_return std::unique_ptr<platform::IpcStream>(
                std::make_unique<Stream>(std::move(*instance)));
        }
    }

    std::string endpoint() const override { return name_; }

  private:
    void put_pending(Handle instance) {
        std::lock_guard lock(lock_);
        pending_.reset();
        pending_.emplace(std::move(instance));
    }

    asio::any_io_executor executor_;
    std::string name_;
    std::mutex lock_;
    std::optional<Handle> pending_;
};

}  // namespace

}  // namespace quorvel::platform_windows

namespace quorvel::platform::host {

// The pipe's name follows from the user alone.
PResult<std::string> agent_endpoint() {
    return ipc::default_endpoint();
}

PResult<std::unique_ptr<PipeListener>> bind_endpoint(asio::any_io_executor executor,
                                                     const std::string& name) {
    auto created = platform_windows::create_instance(executor, name, true);
    if (!created.instance) {
        // Only these mean that another agent of this user holds the pipe.
        if (created.error == ERROR_ACCESS_DENIED || created.error == ERROR_PIPE_BUSY) {
            return std::unique_ptr<PipeListener>();
        }
        return core::fail(*created.failure);
    }
    return std::unique_ptr<PipeListener>(std::make_unique<platform_windows::NamedPipeListener>(
        executor, name, std::move(*created.instance)));
}

}  // namespace quorvel::platform::host
