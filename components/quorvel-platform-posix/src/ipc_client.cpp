// The client end on POSIX: a Unix-domain socket whose peer must run as the same user; the
// socket stream both ends use.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform_posix/posix.hpp"
#include "socket_stream.hpp"

namespace quorvel::platform_posix {

bool SocketPeer::closed(asio::local::stream_protocol::socket& socket) {
    // A peer that closed its socket leaves this end shut both ways (a hang-up); one that only
    // shut down its writing still reads answers.
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

}  // namespace quorvel::platform_posix

namespace quorvel::platform::ipc {

namespace {

using Socket = asio::local::stream_protocol::socket;
using core::os_error_text;

// "the endpoint belongs to another user (uid N)".
std::string another_users(uid_t uid) {
    return "the endpoint belongs to another user (uid " + std::to_string(uid) + ")";
}

// Who keeps this user out of the socket at `name`, when refused: the socket's owner, or that of
// the innermost folder on its way this user cannot go through, where not this user. Another
// user's agent sits behind a folder of mode 0700.
std::optional<uid_t> other_owner(const std::string& name) {
    for (std::filesystem::path p(name); p.has_relative_path(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            if (st.st_uid == ::geteuid()) return std::nullopt;
            return st.st_uid;
        }
        if (errno != EACCES) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(std::string name) {
    auto executor = co_await asio::this_coro::executor;
    if (name.size() > platform_posix::kMaxSocketPath) {
        co_return core::fail(PlatformError::failed("connect " + name + ": " +
                                                   platform_posix::socket_path_too_long()));
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        Socket socket(executor);
        std::error_code ec;
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(name),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec == std::errc::resource_unavailable_try_again) {
            // The listen backlog is full: the agent is busy, like a pipe with no free instance.
            asio::steady_timer timer(executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (ec == asio::error::access_denied) {
            if (auto owner = other_owner(name)) {
                co_return core::fail(
                    PlatformError::refused("connect " + name + ": " + another_users(*owner)));
            }
        }
        if (ec)
            co_return core::fail(
                PlatformError::failed("connect " + name + ": " + os_error_text(ec)));
        // A socket squatted by another user is no agent of ours.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
            const std::error_code pe(errno, std::generic_category());
            co_return core::fail(
                PlatformError::failed("connect " + name + ": " + os_error_text(pe)));
        }
        if (peer.uid != ::geteuid()) {
            co_return core::fail(
                PlatformError::refused("connect " + name + ": " + another_users(peer.uid)));
        }
        co_return std::unique_ptr<IpcStream>(
            std::make_unique<platform_posix::SocketStream>(std::move(socket)));
    }
    co_return core::fail(PlatformError::failed("every instance of " + name + " stayed busy"));
}

}  // namespace quorvel::platform::ipc
