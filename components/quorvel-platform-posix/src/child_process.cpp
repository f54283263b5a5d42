/*
 * Starts a program as a child process and tracks it until it ends. start_child passes the program
 * path as argv[0], followed by the given arguments and the current environment. PosixChild either
 * polls the child with running or ends it with kill, and each reaps the child so it leaves no
 * zombie. Both then set exited_, so later calls do nothing.
 */
#include "quorvel/platform/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

extern char** environ;

namespace quorvel::platform {

namespace {

class PosixChild final : public ChildProcess {
  public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    bool running() override {
        if (exited_) return false;
        int status = 0;
        // Reaps the child once it ended, so it leaves no zombie behind.
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        exited_ = true;
        return false;
    }
    PResult<> kill() override {
        if (exited_) return {};
        if (::kill(pid_, SIGKILL) != 0)
            return core::fail(PlatformError::failed(std::strerror(errno)));
        int status = 0;
        // A wait interrupted by a signal is retried, so the killed child is always reaped.
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return core::fail(PlatformError::failed(std::strerror(errno)));
        }
        exited_ = true;
        return {};
    }

  private:
    pid_t pid_;
    bool exited_ = false;
};

}  // namespace

PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
    std::string path = program.string();
    // posix_spawn takes char* arguments; the copies give writable buffers that live until the call
    // returns.
    std::vector<std::string> owned = args;
    std::vector<char*> argv{path.data()};
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH and returns the error number rather than setting errno.
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return core::fail(PlatformError::failed(std::strerror(rc)));
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

}  // namespace quorvel::platform
