// The agent's endpoint on POSIX: a Unix-domain socket in a private folder, owned by whoever holds
// the lock beside it. A socket file removed while the agent runs (a cleaner of the runtime folder,
// a person), or a folder above it moved away or mounted over, would leave the agent unreachable
// for good with its lock still held, so a second agent would leave the work to it: the listener
// watches the socket's folder, every folder above it and the mount table, and makes the endpoint
// again. It removes only a socket it bound itself: whatever else is found at the socket's path
// stays, and the log says why the endpoint cannot be made until it is gone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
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
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "inotify.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform_posix/posix.hpp"
#include "socket_stream.hpp"

namespace quorvel::platform_posix {

namespace {

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::PResult;
using Protocol = asio::local::stream_protocol;
constexpr std::string_view kTarget = "quorvel_platform_posix::ipc";
// What the person must learn from the agent's own log, whatever its filter: that the agent can
// no longer be reached, why, and that it can again.
constexpr std::string_view kSaid = "quorvel_agent::endpoint";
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

// What claiming the endpoint made, so that a start that is refused takes it away again.
struct Made {
    std::vector<fs::path> folders;  // the socket's own folder, when the claim made it
    bool lock = false;              // the lock file
};

PResult<> private_folder(const fs::path& dir, Made* made);

// The lock file at `name`.lock, taken; none while another process holds it. `made` tells
// whether this call made the file.
PResult<std::unique_ptr<FileLock>> take_lock(const std::string& name, bool* made) {
    const std::string lock_path = name + ".lock";
    int fd = -1;
    // Made here, or there already; one removed in between is made again.
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (made) *made = true;
            break;
        }
        if (errno != EEXIST) break;
        fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno != ENOENT) break;
    }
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

// Takes away what a claim made: the lock file while it is still the one held, then each folder
// made for it that is empty again, the innermost first. Whatever was put there since stays.
void take_back(const std::string& name, Made& made, std::unique_ptr<FileLock>& lock) {
    const std::string lock_path = name + ".lock";
    if (made.lock && lock && file_at(lock_path) == file_of(lock->fd())) {
        ::unlink(lock_path.c_str());
    }
    lock.reset();
    for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) {
        if (::rmdir(it->c_str()) != 0) break;
    }
    made = {};
}

// What stands at the socket's path instead of the agent's socket, in words.
std::string what_is_there(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISREG(st.st_mode)) return "a file";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISSOCK(st.st_mode)) return "a socket this agent did not make";
    return "something other than a socket";
}

std::string left_there(const struct stat& st) {
    return what_is_there(st) + " is at the socket's path; leaving it there";
}

// Once the lock is held, a socket at the path is one an agent that died left: it goes. Anything
// else is not the agent's to remove.
PResult<> clear_stale_socket(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
    } else if (!S_ISSOCK(st.st_mode)) {
        return core::fail(PlatformError::failed("create socket " + name + ": " + left_there(st)));
    } else if (::unlink(name.c_str()) == 0 || errno == ENOENT) {
        return {};
    }
    return core::fail(
        PlatformError::failed("create socket " + name + ": " + os_error_text(last_error())));
}

// The socket, bound and listening at a free path.
PResult<Protocol::acceptor> bind_socket(const asio::any_io_executor& executor,
                                        const std::string& name) {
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

// What happens in the socket's folder: a removal, a move, the folder itself going.
constexpr std::uint32_t kWatched =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What happens to a folder above it: moved or removed itself, taking the socket's path along.
// Not what happens to the other files in it (/tmp, /run/user): that would wake the agent for
// nothing.
constexpr std::uint32_t kAbove = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The endpoint as the listener and its watch share it, both on the io thread.
struct Endpoint {
    Endpoint(std::string p, Protocol::acceptor a, std::unique_ptr<FileLock> l, Made m)
        : path(std::move(p)),
          acceptor(std::move(a)),
          lock(std::move(l)),
          made(std::move(m)),
          socket(file_at(path)),
          look(acceptor.get_executor()),
          wake(acceptor.get_executor()),
          watch(acceptor.get_executor()),
          mounts(acceptor.get_executor()) {}
    std::string path;
    Protocol::acceptor acceptor;
    std::unique_ptr<FileLock> lock;
    Made made;
    std::optional<FileId> socket;  // the socket file as bound
    std::vector<FileId> earlier;   // those it bound before, in folders moved away or hidden
    // The sockets made again: an accept that one ended goes on with the new socket.
    std::uint64_t remade = 0;
    asio::steady_timer look;
    // Until the next look: a second while nothing tells of a change, else until something does.
    asio::steady_timer wake;
    bool poked = false;  // something changed since the last look
    // The changes of the socket's folder and of each folder above it, without a wake while
    // nothing happens; none where it cannot be had (the user's limit of watches reached), and
    // then the listener looks every second.
    asio::posix::stream_descriptor watch;
    std::vector<int> watched;  // the socket's folder's watch first, then those above it
    bool watching = false;     // the whole path is watched
    // Mounts and unmounts, which no watch reports: a file system mounted over a folder of the
    // path hides the socket as surely as a removal.
    asio::posix::stream_descriptor mounts;
    // Why the endpoint cannot be made, as last said; empty while it is served.
    std::string said;
    std::atomic<bool> closed{false};
};

// How often the listener looks whether its socket file is still there, when no watch tells it
// or while the endpoint cannot be made: two system calls.
constexpr auto kLookEvery = std::chrono::seconds(1);

// How long after a change in the folder the listener looks.
constexpr auto kSettle = std::chrono::milliseconds(200);

// Said once for each reason, not at every look.
void say_cannot(Endpoint& ep, const std::string& why) {
    if (ep.said == why) return;
    ep.said = why;
    core::log::error(kSaid,
                     "the endpoint cannot be made; clients cannot reach the agent until it can",
                     {{"endpoint", ep.path}, {"e", why}});
}

void say_served(Endpoint& ep, bool remade) {
    if (remade) {
        core::log::warn(kSaid, "the endpoint was removed; made it again", {{"endpoint", ep.path}});
    } else if (!ep.said.empty()) {
        core::log::info(kSaid, "the endpoint can be reached again", {{"endpoint", ep.path}});
    }
    ep.said.clear();
}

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
        if (auto folder = private_folder(fs::path(ep.path).parent_path(), nullptr); !folder) {
            say_cannot(ep, folder.error().display());
            return true;
        }
        auto taken = take_lock(ep.path, nullptr);
        if (!taken) {
            say_cannot(ep, taken.error().display());
            return true;
        }
        if (!*taken) {
            core::log::error(kSaid, "another agent took the endpoint; this one is unreachable",
                             {{"endpoint", ep.path}});
            return false;
        }
        ep.lock = std::move(taken).value();
    }
    struct stat st {};
    if (::lstat(ep.path.c_str(), &st) == 0) {
        const FileId there{st.st_dev, st.st_ino};
        if (ep.socket && there == *ep.socket) {
            say_served(ep, false);
            return true;
        }
        // Only a socket this agent bound is its to remove: one it bound before, back from under
        // a file system unmounted over its folder, no longer serves.
        const bool earlier = S_ISSOCK(st.st_mode) && std::find(ep.earlier.begin(), ep.earlier.end(),
                                                               there) != ep.earlier.end();
        if (!earlier) {
            say_cannot(ep, left_there(st));
            return true;
        }
        if (::unlink(ep.path.c_str()) != 0 && errno != ENOENT) {
            say_cannot(ep, "create socket " + ep.path + ": " + os_error_text(last_error()));
            return true;
        }
    } else if (errno != ENOENT) {
        say_cannot(ep, "create socket " + ep.path + ": " + os_error_text(last_error()));
        return true;
    }
    auto made = bind_socket(ep.acceptor.get_executor(), ep.path);
    if (!made) {
        say_cannot(ep, made.error().display());
        return true;
    }
    // The accept waiting on the old socket ends, and waits again on this one.
    std::error_code ec;
    ep.acceptor.close(ec);
    ep.acceptor = std::move(made).value();
    if (ep.socket) ep.earlier.push_back(*ep.socket);
    if (ep.earlier.size() > 16) ep.earlier.erase(ep.earlier.begin());
    ep.socket = file_at(ep.path);
    bound().path = ep.path;
    bound().socket = ep.socket;
    ++ep.remade;
    say_served(ep, true);
    return true;
}

// Watches the socket's folder and every folder above it while the endpoint is served. True when
// a watch is on a folder it was not on before: what happened there before it began is not known.
bool watch_folders(Endpoint& ep) {
    if (!ep.watch.is_open() || !ep.said.empty()) return false;
    const int fd = ep.watch.native_handle();
    std::vector<int> now;
    bool all = true;
    // Up to the root, which is never moved or removed.
    std::uint32_t mask = kWatched;
    for (fs::path folder = fs::path(ep.path).parent_path(); folder.has_relative_path();
         folder = folder.parent_path(), mask = kAbove) {
        const int wd = ::inotify_add_watch(fd, folder.c_str(), mask);
        if (wd >= 0) now.push_back(wd);
        all = all && wd >= 0;
    }
    bool fresh = false;
    for (const int wd : now) {
        fresh = fresh || std::find(ep.watched.begin(), ep.watched.end(), wd) == ep.watched.end();
    }
    // Those on folders moved away or hidden under a mount are of no use now.
    for (const int wd : ep.watched) {
        if (std::find(now.begin(), now.end(), wd) == now.end()) ::inotify_rm_watch(fd, wd);
    }
    ep.watched = std::move(now);
    ep.watching = all && ep.mounts.is_open();
    return fresh;
}

void poke(Endpoint& ep) {
    ep.poked = true;
    ep.wake.cancel();
}

// Reads what the watch has to say; which change it was does not matter, the look tells.
asio::awaitable<void> read_watch(std::shared_ptr<Endpoint> ep) {
    for (;;) {
        std::error_code ec;
        co_await ep->watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ep->closed || ec) co_return;
        read_events(ep->watch.native_handle(), [](const inotify_event&) {});
        poke(*ep);
    }
}

// The mount table says a change as an exceptional condition of its file.
asio::awaitable<void> read_mounts(std::shared_ptr<Endpoint> ep) {
    for (;;) {
        std::error_code ec;
        co_await ep->mounts.async_wait(asio::posix::stream_descriptor::wait_error,
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ep->closed || ec) co_return;
        poke(*ep);
    }
}

asio::awaitable<void> watch_endpoint(std::shared_ptr<Endpoint> ep) {
    bool look_now = watch_folders(*ep);
    for (;;) {
        if (!look_now) {
            std::error_code ec;
            if (!ep->poked) {
                // Served and watched whole: nothing to do until something changes.
                if (ep->watching && ep->said.empty()) {
                    ep->wake.expires_at(asio::steady_timer::time_point::max());
                } else {
                    ep->wake.expires_after(kLookEvery);
                }
                co_await ep->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ep->closed) co_return;
            }
            if (ep->poked) {
                // A removal under way (the folder's files, then the folder) is let finish: a
                // socket made in its midst would leave the folder not empty and fail it.
                ep->look.expires_after(kSettle);
                co_await ep->look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                ep->poked = false;
            }
        }
        if (ep->closed || !keep_endpoint(*ep)) co_return;
        look_now = watch_folders(*ep);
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
        const std::error_code ec = open_inotify(ep_->watch);
        const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        std::error_code mounts_ec;
        if (table < 0) {
            mounts_ec = last_error();
        } else if (ep_->mounts.assign(table, mounts_ec); mounts_ec) {
            ::close(table);
        }
        if (ec || mounts_ec) {
            core::log::debug(kTarget, "no watch on the endpoint's folders; looking every second",
                             {{"e", os_error_text(ec ? ec : mounts_ec)}});
        }
        const auto executor = ep_->acceptor.get_executor();
        if (ep_->watch.is_open()) asio::co_spawn(executor, read_watch(ep_), asio::detached);
        if (ep_->mounts.is_open()) asio::co_spawn(executor, read_mounts(ep_), asio::detached);
        asio::co_spawn(executor, watch_endpoint(ep_), asio::detached);
    }
    ~SocketListener() override {
        close();
        ep_->lock.reset();
    }

    void withdraw() override {
        close();
        std::lock_guard held(bound().lock);
        take_back(ep_->path, ep_->made, ep_->lock);
        bound().socket.reset();
    }

    asio::awaitable<PResult<std::unique_ptr<platform::IpcStream>>> accept() override {
        int streak = 0;
        for (;;) {
            std::error_code ec;
            const std::uint64_t remade = ep_->remade;
            Protocol::socket socket =
                co_await ep_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted && ep_->remade != remade && !ep_->closed)
                continue;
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
    // Stops serving: the watch and the look end, and the socket this listener bound goes. One
    // another agent made there after taking the endpoint over is that one's.
    void close() {
        ep_->closed = true;
        ep_->look.cancel();
        ep_->wake.cancel();
        std::error_code ec;
        ep_->watch.close(ec);
        ep_->mounts.close(ec);
        ep_->acceptor.close(ec);
        if (ep_->socket && file_at(ep_->path) == ep_->socket) ::unlink(ep_->path.c_str());
        ep_->socket.reset();
    }

    std::shared_ptr<Endpoint> ep_;
};

PResult<> private_folder(const fs::path& dir, Made* made) {
    auto failed = [&dir](const std::error_code& ec) {
        return core::fail(PlatformError::failed("create endpoint folder " + dir.string() + ": " +
                                                os_error_text(ec)));
    };
    auto refused = [&dir](std::string_view why) {
        return core::fail(
            PlatformError::failed("endpoint folder " + dir.string() + ": " + std::string(why)));
    };
    // Only the socket's own folder: the one it lies in is the session's (a runtime folder) or
    // the data folder, there already. One made here would be open to all (the umask's mode) and
    // would stand in the way of its owner making it again.
    const bool made_dir = ::mkdir(dir.c_str(), 0700) == 0;
    const int mkdir_error = errno;
    if (made && made_dir) made->folders.push_back(dir);
    if (!made_dir && mkdir_error != EEXIST) {
        return failed({mkdir_error, std::generic_category()});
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
    namespace posix = platform_posix;
    if (name.size() > posix::kMaxSocketPath) {
        return core::fail(
            PlatformError::failed("create socket " + name + ": " + posix::socket_path_too_long()));
    }
    // Whatever this made goes again when the endpoint cannot be had.
    posix::Made made;
    std::unique_ptr<posix::FileLock> lock;
    auto give_back = [&] { posix::take_back(name, made, lock); };
    if (auto ok = posix::private_folder(std::filesystem::path(name).parent_path(), &made); !ok) {
        give_back();
        return core::propagate(ok);
    }
    auto taken = posix::take_lock(name, &made.lock);
    if (!taken) {
        give_back();
        return core::propagate(taken);
    }
    lock = std::move(taken).value();
    if (!lock) {
        give_back();
        return std::unique_ptr<PipeListener>();
    }
    if (auto cleared = posix::clear_stale_socket(name); !cleared) {
        give_back();
        return core::propagate(cleared);
    }
    auto acceptor = posix::bind_socket(executor, name);
    if (!acceptor) {
        give_back();
        return core::propagate(acceptor);
    }
    {
        std::lock_guard held(posix::bound().lock);
        posix::bound().path = name;
        posix::bound().socket = posix::file_at(name);
        posix::bound().removed = false;
    }
    auto ep = std::make_shared<posix::Endpoint>(name, std::move(acceptor).value(), std::move(lock),
                                                std::move(made));
    return std::unique_ptr<PipeListener>(std::make_unique<posix::SocketListener>(std::move(ep)));
}

}  // namespace quorvel::platform::host
