// The agent's endpoint on POSIX: a Unix-domain socket in a private folder, owned by whoever holds
// the lock beside it. A socket file removed while the agent runs (a cleaner of the runtime folder,
// a person) would leave the agent unreachable for good with its lock still held, so a second
// agent would leave the work to it: the listener looks every second and makes the endpoint again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform_posix/posix.hpp"
#include "socket_stream.hpp"

namespace quorvel::platform_posix {

namespace {

using platform::PlatformError;
using platform::PResult;
using Protocol = asio::local::stream_protocol;
constexpr std::string_view kTarget = "quorvel_platform_posix::ipc";
using core::os_error_text;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

class FileLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Which file a path names: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> file_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The socket this process bound last, for remove_endpoint; never destroyed, as a stop may run
// while the process ends. Once removed at a stop, it is not made again.
struct Bound {
    std::mutex lock;
    std::string path;
    std::optional<FileId> socket;  // as bound
    bool removed = false;
};
Bound& bound() {
    static Bound* const the = new Bound;
    return *the;
}

PResult<> private_folder(const std::filesystem::path& dir);

// The lock beside the socket, taken; none while another process holds it.
PResult<std::unique_ptr<FileLock>> take_lock(const std::string& name) {
    const std::string lock_path = name + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + os_error_text(last_error())));
    }
    auto lock = std::make_unique<FileLock>(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only a held lock means another agent; anything else is a real failure.
        if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + os_error_text(last_error())));
    }
    return lock;
}

// The socket, bound and listening, once the lock is held: a socket file at its path then is
// from an agent that died.
PResult<Protocol::acceptor> bind_socket(const asio::any_io_executor& executor,
                                        const std::string& name) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + os_error_text(last_error())));
    }
    std::error_code ec;
    Protocol::acceptor acceptor(executor);
    acceptor.open(Protocol(), ec);
    if (!ec) acceptor.bind(Protocol::endpoint(name), ec);
    if (!ec && ::chmod(name.c_str(), 0600) != 0) ec = last_error();
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + os_error_text(ec)));
    }
    return acceptor;
}

// The endpoint as the listener and its watch share it, both on the io thread.
struct Endpoint {
    Endpoint(std::string p, Protocol::acceptor a, std::unique_ptr<FileLock> l)
        : path(std::move(p)),
          acceptor(std::move(a)),
          lock(std::move(l)),
          socket(file_at(path)),
          look(acceptor.get_executor()) {}
    std::string path;
    Protocol::acceptor acceptor;
    std::unique_ptr<FileLock> lock;
    std::optional<FileId> socket;  // the socket file as bound
    // The sockets made again: an accept that one ended goes on with the new socket.
    std::uint64_t made = 0;
    asio::steady_timer look;
    std::atomic<bool> closed{false};
};

// How often the listener looks whether its socket file is still there: two system calls.
constexpr auto kLookEvery = std::chrono::seconds(1);

// Makes the endpoint again when its socket file, or the lock beside it, is no longer at its path;
// nothing while both are. False once another agent holds the lock at the path: the endpoint is
// that one's now.
bool keep_endpoint(Endpoint& ep) {
    // A stop removed the endpoint: it stays removed.
    std::lock_guard held(bound().lock);
    if (bound().removed) return false;
    const auto lock_file = file_at(ep.path + ".lock");
    if (!lock_file || lock_file != file_of(ep.lock->fd())) {
        // Gone with its folder, or replaced: the endpoint is this agent's only while it holds
        // the lock at the path.
        if (auto folder = private_folder(std::filesystem::path(ep.path).parent_path()); !folder) {
            core::log::warn(kTarget, "could not make the endpoint's folder again",
                            {{"e", folder.error().display()}});
            return true;
        }
        auto taken = take_lock(ep.path);
        if (!taken) {
            core::log::warn(kTarget, "could not take the endpoint's lock again",
                            {{"e", taken.error().display()}});
            return true;
        }
        if (!*taken) {
            core::log::error(kTarget, "another agent took the endpoint; this one is unreachable",
                             {{"endpoint", ep.path}});
            return false;
        }
        ep.lock = std::move(taken).value();
    }
    if (ep.socket && file_at(ep.path) == ep.socket) return true;
    auto made = bind_socket(ep.acceptor.get_executor(), ep.path);
    if (!made) {
        core::log::warn(kTarget, "could not make the endpoint again",
                        {{"e", made.error().display()}});
        return true;
    }
    // The accept waiting on the old socket ends, and waits again on this one.
    std::error_code ec;
    ep.acceptor.close(ec);
    ep.acceptor = std::move(made).value();
    ep.socket = file_at(ep.path);
    bound().path = ep.path;
    bound().socket = ep.socket;
    ++ep.made;
    core::log::warn(kTarget, "the endpoint was removed; made it again", {{"endpoint", ep.path}});
    return true;
}

asio::awaitable<void> watch_endpoint(std::shared_ptr<Endpoint> ep) {
    for (;;) {
        ep->look.expires_after(kLookEvery);
        std::error_code ec;
        co_await ep->look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ep->closed || !keep_endpoint(*ep)) co_return;
    }
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

class SocketListener final : public platform::PipeListener {
  public:
    explicit SocketListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {
        asio::co_spawn(ep_->acceptor.get_executor(), watch_endpoint(ep_), asio::detached);
    }
    ~SocketListener() override {
        ep_->closed = true;
        ep_->look.cancel();
        std::error_code ec;
        ep_->acceptor.close(ec);
        // Only the socket this listener bound: one another agent made there after taking the
        // endpoint over is that one's.
        if (ep_->socket && file_at(ep_->path) == ep_->socket) ::unlink(ep_->path.c_str());
        ep_->lock.reset();
    }

    asio::awaitable<PResult<std::unique_ptr<platform::IpcStream>>> accept() override {
        int streak = 0;
        for (;;) {
            std::error_code ec;
            const std::uint64_t made = ep_->made;
            Protocol::socket socket =
                co_await ep_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted && ep_->made != made && !ep_->closed) continue;
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::try_again || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_descriptors ||
                ec == std::errc::too_many_files_open_in_system) {
                // A client that left early, or a short resource pinch: keep serving, backing off
                // so a lasting pinch neither spins nor floods the log.
                if (streak == 0) {
                    core::log::warn(kTarget, "accept failed; retrying", {{"e", os_error_text(ec)}});
                }
                const auto pause =
                    std::chrono::milliseconds(std::min(20 << std::min(streak, 6), 1000));
                ++streak;
                asio::steady_timer timer(ep_->acceptor.get_executor(), pause);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (ec) co_return core::fail(PlatformError::failed("connect: " + os_error_text(ec)));
            streak = 0;
            if (!same_user(socket.native_handle())) {
                core::log::warn(kTarget, "refused a client of another user");
                continue;
            }
            co_return std::unique_ptr<platform::IpcStream>(
                std::make_unique<SocketStream>(std::move(socket)));
        }
    }

    std::string endpoint() const override { return ep_->path; }

  private:
    std::shared_ptr<Endpoint> ep_;
};

PResult<> private_folder(const std::filesystem::path& dir) {
    auto failed = [&dir](const std::error_code& ec) {
        return core::fail(PlatformError::failed("create endpoint folder " + dir.string() + ": " +
                                                os_error_text(ec)));
    };
    auto refused = [&dir](std::string_view why) {
        return core::fail(
            PlatformError::failed("endpoint folder " + dir.string() + ": " + std::string(why)));
    };
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failed(last_error());
    }
    // Whoever made the folder decides who may reach the socket: it must be ours, a real folder
    // and not a link to somewhere else.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return failed(last_error());
    if (S_ISLNK(st.st_mode)) return refused("is a symbolic link; refusing to use it");
    if (!S_ISDIR(st.st_mode)) return refused("is not a folder");
    if (st.st_uid != ::geteuid()) {
        return refused("belongs to another user (uid " + std::to_string(st.st_uid) +
                       "); refusing to use it");
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return failed(last_error());
    }
    return {};
}

}  // namespace

void remove_endpoint() {
    std::lock_guard held(bound().lock);
    // Only while the path still names the socket bound there. Nothing else can bind it
    // meanwhile: that takes the lock beside it, which this process holds.
    if (bound().socket && file_at(bound().path) == bound().socket) ::unlink(bound().path.c_str());
    bound().socket.reset();
    bound().removed = true;
}

}  // namespace quorvel::platform_posix

namespace quorvel::platform::host {

PResult<std::unique_ptr<PipeListener>> bind_endpoint(asio::any_io_executor executor,
                                                     const std::string& name) {
    using core::os_error_text;
    if (name.size() > platform_posix::kMaxSocketPath) {
        return core::fail(PlatformError::failed("create socket " + name + ": " +
                                                platform_posix::socket_path_too_long()));
    }
    const std::filesystem::path path(name);
    if (auto ok = platform_posix::private_folder(path.parent_path()); !ok)
        return core::propagate(ok);

    auto lock = platform_posix::take_lock(name);
    if (!lock) return core::propagate(lock);
    if (!*lock) return std::unique_ptr<PipeListener>();
    auto acceptor = platform_posix::bind_socket(executor, name);
    if (!acceptor) return core::propagate(acceptor);
    {
        std::lock_guard held(platform_posix::bound().lock);
        platform_posix::bound().path = name;
        platform_posix::bound().socket = platform_posix::file_at(name);
        platform_posix::bound().removed = false;
    }
    auto ep = std::make_shared<platform_posix::Endpoint>(name, std::move(acceptor).value(),
                                                         std::move(lock).value());
    return std::unique_ptr<PipeListener>(
        std::make_unique<platform_posix::SocketListener>(std::move(ep)));
}

}  // namespace quorvel::platform::host
