/*
 * Tests the POSIX platform layer against real sockets, folders, environment lookups and signals.
 * Most endpoint tests run a coroutine through run and bind a socket at <dir>/run/<tag>.sock under
 * their own TempDir, then check what is left on disk. Tests that need a second user fork a child
 * that switches to uid 65534, and they skip unless they run as root. The socket-path, autostart,
 * quoting and time zone tests feed their inputs directly, mostly as tables of cases. The
 * stop-signal test installs the process-wide handlers once, with a callback, so that the process
 * survives its own SIGTERM.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/platform/testing/run_async.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/environment.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/private_files.hpp"
#include "quorvel/platform_posix/posix.hpp"
#include "quorvel/platform_posix/tray.hpp"

namespace quorvel::platform_posix {
namespace {

namespace fs = std::filesystem;
using core::testing::ErrorText;
using core::testing::TempDir;
using platform::PlatformError;

// Runs the coroutine body to its end through run_async and fails the test when run_async returns
// false. ASSERT only returns from this helper, so the calling test goes on either way.
template <class F>
void run(F body) {
    ASSERT_TRUE(platform::testing::run_async(std::move(body)));
}

// A socket file left behind as by a process that died while listening.
void leave_socket_file(const std::string& path) {
    // bind creates the socket file. Closing without unlinking leaves the file at the path with
    // nothing listening, so a connect to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zeroed last byte keeps the path
    // terminated. A longer path would be cut at that length.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// lstat gives the permission bits of the path itself, never of a link's target. When lstat fails,
// st stays zeroed and the result is 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A socket path under a private folder that the endpoint makes: <dir>/run/<tag>.sock.
std::string socket_in(const TempDir& dir, const std::string& tag) {
    return (dir / "run" / (tag + ".sock")).string();
}

// Lets another user reach the folders inside `dir`.
void open_to_others(const TempDir& dir) {
    // Only the TempDir gains search permission for group and others, so a process with another uid
    // can pass through it. Every folder below keeps its own mode.
    fs::permissions(dir.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

TEST(PosixEndpointTest, PrivateFolderAndSocketAndStaleSocketRecovered) {
    TempDir dir;
    const auto name = socket_in(dir, "stale");
    fs::create_directories(fs::path(name).parent_path());
    // fs::perms::all leaves the folder at 0777, so the test can see bind_endpoint narrow it back
    // to 0700.
    fs::permissions(fs::path(name).parent_path(), fs::perms::all);
    // A socket left with no listener, as by an agent that died. The bind has to take the path over
    // rather than fail because the address is in use.
    leave_socket_file(name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        // A usable endpoint needs an ok result and also a non-empty value. The early co_return
        // below guards both.
        EXPECT_TRUE(bound.ok() && bound.value()) << (bound.ok() ? "" : bound.error().display());
        if (!bound || !bound.value()) co_return;
        // The folder ends up at 0700 and the socket at 0600, although the folder had been opened
        // to everyone.
        EXPECT_EQ(mode_of(fs::path(name).parent_path()), 0700u);
        EXPECT_EQ(mode_of(name), 0600u);
        auto listener = std::move(bound).value();
        // The listen backlog takes the connection before the accept.
        auto client = co_await platform::ipc::connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        // accept hands over the connection that the backlog already holds.
        auto served = co_await listener->accept();
        EXPECT_TRUE(served.ok());
    });
}

// A stop removes the socket this process bound, and only that one: a socket put in its place
// since stays, also when the listener goes.
TEST(PosixEndpointTest, AStopRemovesTheSocketItBoundAndNoOther) {
    TempDir dir;
    const auto name = socket_in(dir, "stop");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value()) << (bound.ok() ? "" : bound.error().display());
        if (!bound || !bound.value()) co_return;
        // remove_endpoint is the call that the signal thread makes at a stop. Here it unlinks the
        // socket while the listener still exists.
        remove_endpoint();
        EXPECT_FALSE(fs::exists(name));
        // The listener is dropped only after the removal, in the same order as at a real stop.
        bound->reset();

        auto again = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(again.ok() && again.value()) << (again.ok() ? "" : again.error().display());
        if (!again || !again.value()) co_return;
        fs::remove(name);
        // The bound socket is replaced by another socket file at the same path: the name matches,
        // but the file is not the one this listener bound.
        leave_socket_file(name);
        remove_endpoint();
        // remove_endpoint leaves the replacement alone, and so does the listener's destruction
        // below.
        EXPECT_TRUE(fs::exists(name));
        again->reset();
        EXPECT_TRUE(fs::exists(name));
    });
}

TEST(PosixEndpointTest, AClientThatOnlyStoppedWritingHasNotClosed) {
    TempDir dir;
    const auto name = socket_in(dir, "half");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        // A raw client is used instead of ipc::connect, so that it can shut down only its writing
        // side.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        name.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        auto served = co_await listener->accept();
        EXPECT_TRUE(served.ok());
        if (!served) co_return;
        // Its requests written, a client may shut its writing and still wait for the answers.
        EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
        // After SHUT_WR the server reads an end of stream: an ok result that holds no frame.
        auto end = co_await platform::ipc::read_frame(*served.value());
        EXPECT_TRUE(end.ok() && !end.value());
        // SocketPeer::closed reports a closed peer only on POLLHUP, and a shutdown of writing
        // alone does not raise POLLHUP.
        EXPECT_FALSE(served.value()->peer_closed());
        ::close(fd);
        // Closing the descriptor shuts the connection both ways, so the poll now sees POLLHUP.
        EXPECT_TRUE(served.value()->peer_closed());
    });
}

TEST(PosixEndpointTest, FailureOtherThanAHeldLockIsAnError) {
    TempDir dir;
    const auto name = socket_in(dir, "blocked");
    const auto base = fs::path(name).parent_path();
    fs::create_directories(base.parent_path());
    // A regular file where the run folder belongs makes that folder impossible to create. The bind
    // has to report an error, and must not take this for another instance holding the lock.
    std::ofstream(base) << "a file where the folder should be";
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_FALSE(bound.ok());
        co_return;
    });
}

// An endpoint removed with its folder, then taken by another agent before the first looked: the
// first, at its end, leaves the socket the other made, and the other goes on serving.
TEST(PosixEndpointTest, AnEndpointTakenOverIsLeftToItsNewOwner) {
    TempDir dir;
    const auto name = socket_in(dir, "over");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto first = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(first.ok() && first.value());
        if (!first || !first.value()) co_return;
        // Removing the whole run folder deletes the first listener's socket, and everything else
        // in that folder, while the listener still runs.
        fs::remove_all(fs::path(name).parent_path());
        // With the folder gone, a second bind succeeds and makes a new folder and a new socket at
        // the same path.
        auto second = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(second.ok() && second.value());
        if (!second || !second.value()) co_return;
        // Dropping the first listener must not unlink the socket now at the path, because that
        // socket belongs to the second listener.
        first.value().reset();
        // symlink_status checks the entry at the path itself, without following it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
        auto client = co_await platform::ipc::connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        auto served = co_await second.value()->accept();
        EXPECT_TRUE(served.ok());
    });
}
// Polls `done` on the io thread, so the endpoint's own watch goes on meanwhile; false only when
// the patience ran out first.
template <class F>
asio::awaitable<bool> until(F done) {
    // kPatience bounds the wait. At the deadline, done is asked once more, so a change that comes
    // just then still counts.
    const auto end = std::chrono::steady_clock::now() + core::testing::kPatience;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) co_return done();
        tick.expires_after(std::chrono::milliseconds(10));
        // Waiting on a timer instead of sleeping gives the io thread back, so the endpoint's watch
        // handlers run between polls.
        co_await tick.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// Whether a client gets through to the endpoint now.
asio::awaitable<bool> reachable(const std::string& name) {
    // The stream is dropped at once: only whether connect succeeded is reported.
    auto client = co_await platform::ipc::connect(name);
    co_return client.ok();
}

// Only the socket the listener bound is its to remove: a file or a folder put at the socket's
// path stays, the default log says once why the endpoint cannot be made, and once the path is
// free the endpoint is made again and serves.
TEST(PosixEndpointTest, AFileOrFolderAtTheSocketsPathIsLeftAndSaidOnce) {
    TempDir dir;
    const auto name = socket_in(dir, "kept");
    core::testing::LogCapture log("quorvel_agent=info");  // the agent's default filter
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value()) << (bound.ok() ? "" : bound.error().display());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        // The expected start of the error record. said also needs the record's e field to name
        // what lies at the path.
        const std::string cannot = "ERROR quorvel_agent::endpoint: the endpoint cannot be made; ";
        const std::string remade =
            "WARN quorvel_agent::endpoint: the endpoint was removed; made "
            "it again endpoint=\"" +
            name + "\"";
        auto said = [&](const std::string& what) {
            return log.count(cannot) > 0 &&
                   log.count("e=\"" + what + " is at the socket's path; leaving it there\"") > 0;
        };
        // A file moved over the socket in one step.
        const auto file = dir / "file";
        std::ofstream(file) << "kept";
        // rename puts the file over the socket in one step, so the path is never empty and the
        // watch has to tell a foreign file from its own socket.
        fs::rename(file, name);
        EXPECT_TRUE(co_await until([&] { return said("a file"); }));
        // A regular file at the path answers no connect.
        EXPECT_FALSE(co_await reachable(name));
        fs::remove(name);
        // Once the path is free, the endpoint makes its socket again and warns. A count of 1 marks
        // this first remake.
        EXPECT_TRUE(co_await until([&] { return log.count(remade) == 1; }));
        EXPECT_TRUE(co_await reachable(name));
        auto served = co_await listener->accept();
        EXPECT_TRUE(served.ok());

        // A folder in place of the socket: taken again if the listener made it meanwhile.
        std::error_code ec;
        // create_directory returns false while something already holds the path, so the loop
        // removes that entry and tries again. 100 tries bound the loop.
        for (int tries = 0; tries < 100; ++tries) {
            fs::remove(name, ec);
            if (fs::create_directory(name, ec)) break;
        }
        EXPECT_TRUE(co_await until([&] { return said("a folder"); }));
        fs::remove(name);
        // The second remake brings the warning count to 2.
        EXPECT_TRUE(co_await until([&] { return log.count(remade) == 2; }));
        EXPECT_TRUE(co_await reachable(name));

        // The watch saw each obstacle for as long as it stayed, yet each kind is logged exactly
        // once, and the two obstacles give exactly two error records.
        EXPECT_EQ(log.count("a file is at"), 1u);
        EXPECT_EQ(log.count("a folder is at"), 1u);
        EXPECT_EQ(log.count(cannot), 2u);
    });
    // After run ends the listener is gone and has removed its own socket, so nothing at all is
    // left at the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
}

// At the start too, only a socket an agent that died left at the path is removed; anything else
// stays, the endpoint is refused with the reason, and the lock the try made goes again.
TEST(PosixEndpointTest, AFileAtTheSocketsPathRefusesTheEndpointAndStays) {
    TempDir dir;
    const auto name = socket_in(dir, "file");
    fs::create_directories(fs::path(name).parent_path());
    // A regular file, not a socket, is at the path before any bind.
    std::ofstream(name) << "kept";
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        // ErrorText compares the whole display text of the failure.
        EXPECT_THAT(bound, ErrorText("create socket " + name +
                                     ": a file is at the socket's path; leaving it there"));
        co_return;
    });
    std::ifstream in(name);
    std::string kept;
    in >> kept;
    // The file's content is unchanged.
    EXPECT_EQ(kept, "kept");
    // The lock file is named after the socket path with .lock added.
    EXPECT_FALSE(fs::exists(name + ".lock"));
}

// A start that is refused after it claimed the endpoint takes back what the claim made, and
// only that: the folder made for it goes, a folder and a lock file that were there stay. Only the
// socket's own folder is ever made, never one above it.
TEST(PosixEndpointTest, AWithdrawnEndpointLeavesThingsAsTheyWere) {
    TempDir dir;
    const auto name = socket_in(dir, "agent");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Two levels above the run folder are missing. The endpoint makes only its run folder, so
        // the bind fails with ENOENT and creates nothing.
        const auto above = dir / "not" / "there";
        auto refused = platform::host::bind_endpoint(ex, (above / "run" / "agent.sock").string());
        EXPECT_THAT(refused, ErrorText("create endpoint folder " + (above / "run").string() +
                                       ": No such file or directory (os error 2)"));
        // The failed bind left nothing under dir/not.
        EXPECT_FALSE(fs::exists(dir / "not"));

        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value()) << (bound.ok() ? "" : bound.error().display());
        if (!bound || !bound.value()) co_return;
        EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
        // withdraw takes back the socket, the lock and the run folder that this bind made.
        bound.value()->withdraw();
        EXPECT_FALSE(fs::exists(dir / "run"));

        // There before: the folder, an older lock and another file.
        const auto folder = fs::path(name).parent_path();
        fs::create_directories(folder);
        std::ofstream(name + ".lock").flush();
        std::ofstream(folder / "other") << "theirs";
        auto again = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(again.ok() && again.value()) << (again.ok() ? "" : again.error().display());
        if (!again || !again.value()) co_return;
        again.value()->withdraw();
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
        // The lock file that was there before is kept, and so is the unrelated file in the folder.
        EXPECT_TRUE(fs::exists(name + ".lock"));
        EXPECT_TRUE(fs::exists(folder / "other"));
        // Withdrawn, the lock is free for the next start.
        auto next = platform::host::bind_endpoint(ex, name);
        // A third bind succeeds, so the kept lock file is no longer held.
        EXPECT_TRUE(next.ok() && next.value());
    });
}

TEST(PosixEndpointTest, ClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    TempDir temp;
    open_to_others(temp);
    const auto name = socket_in(temp, "squat");
    const auto dir = fs::path(name).parent_path();
    fs::create_directories(dir);
    // The run folder is opened to everyone, so the child under the other uid can create its socket
    // there.
    fs::permissions(dir, fs::perms::all);
    int ready[2];
    // The pipe makes the parent wait until the child listens, so the connect cannot come before
    // the bind.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit codes 2 and 3 mark the step that failed in the child. The parent accepts only 0.
        if (::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        name.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        ::chmod(name.c_str(), 0777);
        ::listen(fd, 4);
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        // One accept completes the parent's connection, so its peer credentials can be read. Then
        // the child exits.
        const int peer = ::accept(fd, nullptr, nullptr);
        ::close(peer);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
        // The socket connects. SO_PEERCRED then reports the child's uid, 65534, which differs from
        // the test's euid of 0, so connect refuses with the other user's uid in the message.
        auto client = co_await platform::ipc::connect(name);
        EXPECT_THAT(client, ErrorText(::testing::HasSubstr("another user")));
        EXPECT_TRUE(!client && client.error().kind() == platform::PlatformError::Kind::Refused);
    });
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PosixEndpointTest, ServerSkipsAClientOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir temp;
    open_to_others(temp);
    const auto name = socket_in(temp, "peer");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        // Opened up by hand so that another user can reach the socket at all.
        ::chmod(fs::path(name).parent_path().c_str(), 0755);
        ::chmod(name.c_str(), 0777);
        // The child under uid 65534 connects and exits at once with 0. It does not wait for an
        // accept, because the backlog takes the connection.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setuid(65534) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            name.copy(addr.sun_path, sizeof addr.sun_path - 1);
            ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The foreign client is queued first; the accept passes over it to ours.
        auto own = co_await platform::ipc::connect(name);
        EXPECT_TRUE(own.ok());
        if (!own) co_return;
        // A frame is written before the accept. Reading back 4 bytes then shows that the accepted
        // stream is ours and not the foreign one.
        co_await platform::ipc::write_frame(*own.value(), std::string_view("mine"));
        auto served = co_await listener->accept();
        EXPECT_TRUE(served.ok());
        if (!served) co_return;
        auto frame = co_await platform::ipc::read_frame(*served.value());
        // "mine" is 4 bytes long.
        EXPECT_TRUE(frame.ok() && frame.value() && frame.value()->size() == 4);
    });
}

TEST(SocketPathTest, ShortPathsStayAndLongOnesMoveToTheHomeFolderNeverToSharedTemp) {
    // A data folder of over 200 bytes makes any socket path under it too long for a Unix socket
    // address.
    const std::string long_dir = "/home/someone/" + std::string(200, 'd');
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    // endpoint_path reads variables only through the lookup passed to it, so the process
    // environment plays no part. An absolute XDG_RUNTIME_DIR gives <runtime>/quorvel/agent.sock.
    // Otherwise the data folder gives <data>/run/agent.sock, and an empty QUORVEL_DATA_DIR counts
    // as unset. A path that is too long moves to HOME/.quorvel/<16 hex digits>.sock: a trailing
    // /./ or a trailing slash on HOME keeps the same digits, while one more letter gives other
    // digits.
    const std::vector<Case> cases = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"QUORVEL_DATA_DIR", "/data"}},
         "/run/user/1000/quorvel/agent.sock"},
        // A relative runtime folder is not one.
        {{{"XDG_RUNTIME_DIR", "run"}, {"QUORVEL_DATA_DIR", "/data"}}, "/data/run/agent.sock"},
        {{{"QUORVEL_DATA_DIR", "/data"}, {"HOME", "/home/a"}}, "/data/run/agent.sock"},
        {{{"LOCALAPPDATA", "/l"}}, "/l/Keswyn/Quorvel/run/agent.sock"},
        {{{"XDG_DATA_HOME", "/x"}}, "/x/quorvel/run/agent.sock"},
        {{{"HOME", "/home/a"}}, "/home/a/.local/share/quorvel/run/agent.sock"},
        {{{"QUORVEL_DATA_DIR", ""}, {"HOME", "/home/a"}},
         "/home/a/.local/share/quorvel/run/agent.sock"},
        // Too long: the home folder, whatever the temporary folder, under a name made from the
        // long path (the digits are those of `sha256sum`), so another data folder gets another.
        {{{"QUORVEL_DATA_DIR", long_dir}, {"HOME", "/home/a/"}, {"TMPDIR", "/var/tmp"}},
         "/home/a/.quorvel/c179943f00f06bb2.sock"},
        {{{"QUORVEL_DATA_DIR", long_dir + "/./"}, {"HOME", "/home/a"}},
         "/home/a/.quorvel/c179943f00f06bb2.sock"},
        {{{"QUORVEL_DATA_DIR", long_dir + "e"}, {"HOME", "/home/a"}},
         "/home/a/.quorvel/f62aea4650792e73.sock"},
        {{{"XDG_RUNTIME_DIR", long_dir}, {"HOME", "/home/a"}},
         "/home/a/.quorvel/f0931964d6ccd476.sock"},
        {{{"QUORVEL_DATA_DIR", long_dir}, {"HOME", "/"}}, "/.quorvel/c179943f00f06bb2.sock"},
        // No home folder to fall back on, or one too long or relative: the long path stays, and
        // binding it says why it cannot be used.
        {{{"QUORVEL_DATA_DIR", long_dir}}, long_dir + "/run/agent.sock"},
        {{{"QUORVEL_DATA_DIR", long_dir}, {"HOME", long_dir}}, long_dir + "/run/agent.sock"},
        {{{"QUORVEL_DATA_DIR", long_dir}, {"HOME", "home"}}, long_dir + "/run/agent.sock"},
    };
    for (const auto& c : cases) {
        // The lookup answers from the case's map and treats a variable missing from the map as
        // unset.
        const auto got = endpoint_path([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        ASSERT_TRUE(got.ok()) << c.want;
        EXPECT_EQ(got.value(), c.want);
        // No case puts the socket under a shared /tmp, whatever TMPDIR says.
        EXPECT_EQ(got.value().find("/tmp/"), std::string::npos);
    }
    // With no variable set there is no data folder, and the error names the variables that could
    // be set.
    const auto none = endpoint_path([](const char*) { return std::optional<std::string>(); });
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(),
              "no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, "
              "XDG_DATA_HOME, HOME");
}

// A link to a data folder names the same folder, and so the same endpoint.
TEST(SocketPathTest, ALinkToALongDataFolderFindsTheSameEndpoint) {
    TempDir temp;
    // Names of 120 bytes make the path too long, so the hashed name in the home folder is used.
    const auto real = temp / std::string(120, 'r');
    const auto link = temp / std::string(120, 'l');
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);
    auto at = [](const fs::path& data) {
        return endpoint_path([&](const char* name) -> std::optional<std::string> {
                   if (std::string_view(name) == "QUORVEL_DATA_DIR") return data.string();
                   if (std::string_view(name) == "HOME") return "/home/a";
                   return std::nullopt;
               })
            .value();
    };
    EXPECT_TRUE(at(real).starts_with("/home/a/.quorvel/"));
    // The link and its target are the same folder, so they give the same socket name.
    EXPECT_EQ(at(link), at(real));
    // A folder whose name differs by one letter gets another name, even though that folder does
    // not exist.
    EXPECT_NE(at(temp / (std::string(120, 'r') + "s")), at(real));
}

TEST(SocketPathTest, ATooLongPathIsAnErrorOnBothEnds) {
    // "/tmp/" plus kMaxSocketPath bytes plus "/agent.sock" is longer than the limit. Both ends
    // check that limit before touching the file system.
    const std::string name = "/tmp/" + std::string(kMaxSocketPath, 's') + "/agent.sock";
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_FALSE(bound.ok());
        if (!bound) {
            EXPECT_EQ(bound.error().display(),
                      "create socket " + name + ": the socket path is longer than 107 bytes");
        }
        // connect checks the length before its first attempt, so it fails the same way with no
        // server present.
        auto client = co_await platform::ipc::connect(name);
        EXPECT_FALSE(client.ok());
        if (!client) {
            EXPECT_EQ(client.error().display(),
                      "connect " + name + ": the socket path is longer than 107 bytes");
        }
    });
}

// The folder of the socket decides who can reach it: a link or another user's folder is refused.
TEST(SocketPathTest, AnEndpointFolderThatIsALinkOrForeignIsRefused) {
    TempDir temp;
    const auto name = socket_in(temp, "folder");
    const auto dir = fs::path(name).parent_path();
    const auto real = dir.parent_path() / "elsewhere";
    fs::create_directories(real);
    // The run folder is a link to a real folder beside it.
    fs::create_directory_symlink(real, dir);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_FALSE(bound.ok());
        if (!bound) {
            EXPECT_EQ(bound.error().display(), "endpoint folder " + dir.string() +
                                                   ": is a symbolic link; refusing to use it");
        }
        co_return;
    });
    // The refusal comes before any lock file is made through the link.
    EXPECT_FALSE(fs::exists(real / "agent.sock.lock"));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    fs::remove(dir);
    fs::create_directory(dir);
    // The folder now belongs to another uid. The refusal reports that uid.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = platform::host::bind_endpoint(ex, name);
        EXPECT_FALSE(bound.ok());
        if (!bound) {
            EXPECT_EQ(bound.error().display(),
                      "endpoint folder " + dir.string() +
                          ": belongs to another user (uid 65534); refusing to use it");
        }
        co_return;
    });
}

// The store and the logs hold window titles and sites: whatever the umask, the user's own
// folder and files end up private; a link or another user's is refused and left as it is.
TEST(PrivateFilesTest, TheUsersFolderAndFilesBecomePrivate) {
    using platform::private_files::make_file_private;
    using platform::private_files::make_folder_private;
    using platform::private_files::Missing;
    TempDir temp;
    // With umask 022, new folders get 0755 and new files 0644, so each change to 0700 or 0600
    // comes from the code under test. The old mask is restored below.
    const mode_t old_mask = ::umask(022);
    const auto dir = temp / "data";
    fs::create_directory(dir);
    ASSERT_EQ(mode_of(dir), 0755u);
    EXPECT_TRUE(make_folder_private(dir).ok());
    EXPECT_EQ(mode_of(dir), 0700u);

    const auto made = dir / "quorvel.db";
    // Missing::Create makes an empty file with O_EXCL at 0600. A umask of 022 clears none of those
    // bits.
    EXPECT_TRUE(make_file_private(made, Missing::Create).ok());
    EXPECT_EQ(mode_of(made), 0600u);
    EXPECT_EQ(fs::file_size(made), 0u);
    const auto wal = dir / "quorvel.db-wal";
    // Missing::Skip succeeds and leaves a missing file missing.
    EXPECT_TRUE(make_file_private(wal, Missing::Skip).ok());
    EXPECT_FALSE(fs::exists(wal));
    std::ofstream(wal) << "frames";
    ASSERT_EQ(mode_of(wal), 0644u);
    // An existing file goes through restrict and is narrowed from 0644 to 0600.
    EXPECT_TRUE(make_file_private(wal, Missing::Create).ok());
    EXPECT_EQ(mode_of(wal), 0600u);
    ::umask(old_mask);

    // A missing folder fails with the system's reason, ENOENT, shown as (os error 2). A file whose
    // parent is missing fails the same way when it is created.
    EXPECT_THAT(make_folder_private(dir / "none"), ErrorText(testing::HasSubstr("(os error 2)")));
    EXPECT_THAT(make_file_private(dir / "none" / "f", Missing::Create),
                ErrorText(testing::HasSubstr("(os error 2)")));

    // A link is not followed, whether its target exists or not.
    const std::string link = "is a symbolic link; refusing to use it";
    const auto target = temp / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, temp / "folder-link");
    // The open uses O_NOFOLLOW, so lstat finds the link itself and it is refused. The target keeps
    // 0755.
    EXPECT_THAT(make_folder_private(temp / "folder-link"), ErrorText(link));
    EXPECT_EQ(mode_of(target), 0755u);
    std::ofstream(target / "f") << "kept";
    ::chmod((target / "f").c_str(), 0644);
    fs::create_symlink(target / "f", dir / "file-link");
    fs::create_symlink(target / "missing", dir / "dangling");
    for (auto missing : {Missing::Create, Missing::Skip}) {
        // lstat finds both links even when one dangles, so Skip does not pass over them and Create
        // does not create the missing target. Each is refused as a link.
        EXPECT_THAT(make_file_private(dir / "file-link", missing), ErrorText(link));
        EXPECT_THAT(make_file_private(dir / "dangling", missing), ErrorText(link));
    }
    EXPECT_EQ(mode_of(target / "f"), 0644u);
    EXPECT_FALSE(fs::exists(target / "missing"));
    // Not of the kind asked for.
    EXPECT_THAT(make_folder_private(made), ErrorText("is not a folder"));
    // A folder passed where a file is expected is refused by the kind check.
    EXPECT_THAT(make_file_private(dir, Missing::Create), ErrorText("is not a regular file"));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string foreign_text = "belongs to another user (uid 65534); refusing to use it";
    const auto foreign = temp / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0777);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THAT(make_folder_private(foreign), ErrorText(foreign_text));
    // The foreign folder keeps 0777, because the owner check comes before any chmod.
    EXPECT_EQ(mode_of(foreign), 0777u);
    const auto their_file = foreign / "quorvel.db";
    std::ofstream(their_file) << "theirs";
    ::chmod(their_file.c_str(), 0666);
    ASSERT_EQ(::chown(their_file.c_str(), 65534, 65534), 0);
    EXPECT_THAT(make_file_private(their_file, Missing::Create), ErrorText(foreign_text));
    // The foreign file keeps 0666 for the same reason.
    EXPECT_EQ(mode_of(their_file), 0666u);
}

// Each test gets a fresh config folder. folder_ is the autostart folder under it and is not made
// in advance.
class AutostartTest : public ::testing::Test {
  protected:
    TempDir config_;
    fs::path folder_ = config_ / "autostart";
};

TEST_F(AutostartTest, OnOffAndAMissingFolderMeansOff) {
    // The program path contains a space, so the Exec line shows the path quoted.
    XdgAutostart autostart(folder_, "/opt/My Apps/quorvel-agent");
    EXPECT_FALSE(autostart.is_enabled().value());
    EXPECT_TRUE(autostart.set_enabled(false).ok());
    // Turning autostart off while it is already off creates no folder.
    EXPECT_FALSE(fs::exists(folder_));
    ASSERT_TRUE(autostart.set_enabled(true).ok());
    EXPECT_TRUE(autostart.is_enabled().value());
    std::ifstream in(autostart.entry_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/quorvel-agent\"\n"), std::string::npos) << text;
    EXPECT_TRUE(autostart.set_enabled(false).ok());
    // Turning it off a second time still succeeds when there is no entry left to remove.
    EXPECT_TRUE(autostart.set_enabled(false).ok());
    EXPECT_FALSE(autostart.is_enabled().value());
    // An entry written by hand counts as on.
    std::ofstream(autostart.entry_path()) << "anything";
    // Only the entry's presence counts: is_enabled reports true whatever the file holds.
    EXPECT_TRUE(autostart.is_enabled().value());
}

TEST_F(AutostartTest, TheEntryCarriesTheDataDirectory) {
    const auto text_of = [](const XdgAutostart& a) {
        std::ifstream in(a.entry_path());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    XdgAutostart with_dir(folder_, "/opt/q/quorvel-agent", "/home/a b/$x data");
    ASSERT_TRUE(with_dir.set_enabled(true).ok());
    // The data folder reaches the program through env, as one quoted argument. In the file, the
    // dollar sign is preceded by two backslashes, as desktop_exec_quote produces.
    EXPECT_NE(text_of(with_dir).find("Exec=env \"QUORVEL_DATA_DIR=/home/a b/\\\\$x data\" "
                                     "\"/opt/q/quorvel-agent\"\n"),
              std::string::npos)
        << text_of(with_dir);
    // A newline in the data folder cannot go into a one-line Exec value, so enabling fails.
    EXPECT_FALSE(XdgAutostart(folder_, "/opt/q/quorvel-agent", "/a\nb").set_enabled(true).ok());

    // A relative data directory is registered as the absolute folder it means now.
    const char* was = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    // for_current_user reads XDG_CONFIG_HOME while it builds, so the variable is set only around
    // this call and is then restored or unset.
    auto current = XdgAutostart::for_current_user("relative/data");
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ASSERT_TRUE(current.ok());
    ASSERT_TRUE((*current)->set_enabled(true).ok());
    // The relative folder is registered joined to the current working folder.
    EXPECT_NE(text_of(**current).find(
                  "QUORVEL_DATA_DIR=" + (fs::current_path() / "relative/data").string() + "\""),
              std::string::npos)
        << text_of(**current);
}

TEST(DesktopQuoteTest, ReservedCharactersAreEscaped) {
    // Each result is wrapped in double quotes. A double quote, a dollar sign or a backquote gets
    // two backslashes in front, a backslash becomes four, and % becomes %%.
    EXPECT_EQ(desktop_exec_quote("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(desktop_exec_quote("/x\"$`"), "\"/x\\\\\"\\\\$\\\\`\"");
    EXPECT_EQ(desktop_exec_quote("/a\\b%"), "\"/a\\\\\\\\b%%\"");
}

TEST(ShellArgumentTest, SingleQuotesKeepDollarsAndQuotesLiteral) {
    // Single quotes keep $, backquotes and spaces literal. An embedded single quote becomes '\''
    // (close the quote, an escaped quote, reopen), and the empty string becomes ''.
    EXPECT_EQ(platform::environment::shell_argument("/opt/my tools/$HOME/`x`/it's"),
              "'/opt/my tools/$HOME/`x`/it'\\''s'");
    EXPECT_EQ(platform::environment::shell_argument(""), "''");
}

TEST(TimeZoneTest, FromTzElseTheLocaltimeLink) {
    TempDir dir;
    const auto link = dir / "localtime";
    // The zone name is taken from the link's target path, after zoneinfo/.
    fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
    const auto missing = dir / "missing";
    struct Case {
        std::optional<std::string_view> tz;
        fs::path localtime;
        std::optional<std::string> want;
    };
    // TZ wins when it names a zone: a leading colon is dropped, and a zoneinfo or posix prefix is
    // cut away. An unset or empty TZ, or a rule such as <+03>-3, falls back to the link. A name
    // that climbs out with .. gives no zone at all.
    const Case cases[] = {
        {":Europe/Berlin", missing, "Europe/Berlin"},
        {"America/New_York", missing, "America/New_York"},
        {"/usr/share/zoneinfo/posix/Europe/Paris", missing, "Europe/Paris"},
        {"UTC", link, "UTC"},
        {std::nullopt, link, "Asia/Tokyo"},
        {"", link, "Asia/Tokyo"},
        {"<+03>-3", link, "Asia/Tokyo"},
        {"../../etc/passwd", missing, std::nullopt},
        {std::nullopt, missing, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_zone_from(c.tz, c.localtime), c.want) << c.tz.value_or("(unset)");
    }
}

TEST(CredentialStoreTest, LinuxHasNone) {
    // Secrets are never kept in a plain file: the agent is told there is nowhere to keep them.
    EXPECT_EQ(platform::host::credential_store(), nullptr);
}

// The stop begins as the signal comes, before the handshake for the last segment; the stop
// itself comes after it.
TEST(StopSignalTest, SigtermBeginsTheStopRaisesSessionEndAndWaitsForTheConfirmation) {
    auto end = std::make_shared<platform::EndSession>("quorvel_platform_posix::session");
    platform::WatchState state(end);
    auto [tx, rx] = platform::make_channel<platform::WatchEvent>();
    std::atomic<bool> begun{false};
    end->on_ending([&] { begun = true; });
    std::promise<int> stopped;
    // The handlers are installed once per process, so this test's sender and callback are the ones
    // the signal thread keeps. Because a callback is given, the thread calls it instead of
    // restoring SIGTERM's default and raising it again, and the test process survives.
    install_stop_signals(std::move(tx), end, [&](int signal) { stopped.set_value(signal); });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // The handshake sends this event on the channel. Receiving it shows that ending() has already
    // run, which is why begun is true.
    auto event = rx.recv_until(std::chrono::steady_clock::now() + core::testing::kPatience);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(begun);
    state.deliver(std::move(*event));
    // Delivering the event leaves exactly one one-byte record for the sessions to drain.
    EXPECT_EQ(state.sessions().drain(), (std::vector<std::uint8_t>{6}));
    // The confirmation lets wait_for_session_end return. The thread then runs ended(), removes the
    // endpoint and calls the callback with the signal number.
    state.sessions().confirm_end_session();
    auto result = stopped.get_future();
    ASSERT_EQ(result.wait_for(core::testing::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), SIGTERM);
    EXPECT_TRUE(end->confirmed());
}

}  // namespace
}  // namespace quorvel::platform_posix

namespace quorvel::platform_posix {
namespace {

TEST(HeadlessTrayTest, KeepsTooltipAndStateAndLogsNotifications) {
    core::testing::LogCapture logs;
    HeadlessTray tray;
    // A new tray starts with the tooltip Quorvel.
    EXPECT_EQ(tray.tooltip(), "Quorvel");
    tray.set_tooltip("Quorvel \xe2\x80\x94 paused");
    tray.set_state(1);
    EXPECT_EQ(tray.tooltip(), "Quorvel \xe2\x80\x94 paused");
    EXPECT_EQ(tray.state(), 1);
    tray.notify("Time to file today", "3 h 10 min unfiled");
    // Each notify writes exactly one info record, with the title and the body as its fields.
    EXPECT_EQ(logs.count("INFO quorvel_platform_posix::tray: notification"), 1u);
    EXPECT_TRUE(logs.has("Time to file today"));
    EXPECT_TRUE(logs.has("3 h 10 min unfiled"));
    EXPECT_TRUE(tray.drain().empty());
}

}  // namespace
}  // namespace quorvel::platform_posix
