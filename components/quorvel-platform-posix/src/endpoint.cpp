// The agent's endpoint on POSIX: a Unix-domain socket in a private folder, owned by whoever holds
// the lock beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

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

  private:
    int fd_;
};

// Which file a socket path named when it was bound.
struct SocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<SocketFile> socket_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return SocketFile{path, st.st_dev, st.st_ino};
}

// Unlinks the path while it still names the socket that was bound there. Nothing else can bind it
// meanwhile: that takes the lock beside it, which this process holds.
void unlink_if_same(const SocketFile& bound) {
    const auto now = socket_file(bound.path);
    if (now && now->device == bound.device && now->inode == bound.inode) {
        ::unlink(bound.path.c_str());
    }
}

// The socket this process bound last, for remove_endpoint; never destroyed, as a stop may run
// while the process ends.
struct Bound {
    std::mutex lock;
    std::optional<SocketFile> file;
};
Bound& bound() {
    static Bound* const the = new Bound;
    return *the;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

class SocketListener final : public platform::PipeListener {
  public:
    SocketListener(std::string path, std::optional<SocketFile> file, Protocol::acceptor acceptor,
                   std::unique_ptr<FileLock> lock)
        : path_(std::move(path)),
          file_(std::move(file)),
          acceptor_(std::move(acceptor)),
          lock_(std::move(lock)) {}
    ~SocketListener() override {
        std::error_code ec;
        acceptor_.close(ec);
        if (file_) unlink_if_same(*file_);
    }

    asio::awaitable<PResult<std::unique_ptr<platform::IpcStream>>> accept() override {
        int streak = 0;
        for (;;) {
            std::error_code ec;
            Protocol::socket socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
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
                asio::steady_timer timer(acceptor_.get_executor(), pause);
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

    std::string endpoint() const override { return path_; }

  private:
    std::string path_;
    std::optional<SocketFile> file_;
    Protocol::acceptor acceptor_;
    std::unique_ptr<FileLock> lock_;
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
    if (bound().file) unlink_if_same(*bound().file);
    bound().file.reset();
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

    const std::string lock_path = name + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return core::fail(PlatformError::failed("create socket " + name + ": " +
                                                os_error_text(platform_posix::last_error())));
    }
    auto lock = std::make_unique<platform_posix::FileLock>(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only a held lock means another agent; anything else is a real failure.
        if (errno == EWOULDBLOCK) return std::unique_ptr<PipeListener>();
        return core::fail(PlatformError::failed("create socket " + name + ": " +
                                                os_error_text(platform_posix::last_error())));
    }
    // With the lock held, a socket file left here is from an agent that died.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        return core::fail(PlatformError::failed("create socket " + name + ": " +
                                                os_error_text(platform_posix::last_error())));
    }
    std::error_code ec;
    platform_posix::Protocol::acceptor acceptor(executor);
    acceptor.open(platform_posix::Protocol(), ec);
    if (!ec) acceptor.bind(platform_posix::Protocol::endpoint(name), ec);
    if (!ec && ::chmod(name.c_str(), 0600) != 0) ec = platform_posix::last_error();
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + os_error_text(ec)));
    auto file = platform_posix::socket_file(name);
    {
        std::lock_guard held(platform_posix::bound().lock);
        platform_posix::bound().file = file;
    }
    return std::unique_ptr<PipeListener>(std::make_unique<platform_posix::SocketListener>(
        name, std::move(file), std::move(acceptor), std::move(lock)));
}

}  // namespace quorvel::platform::host
