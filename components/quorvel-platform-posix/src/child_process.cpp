#include "quorvel/platform/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>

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

  private:
    pid_t pid_;
    bool exited_ = false;
};

}  // namespace

PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return core::fail(PlatformError::failed(std::strerror(rc)));
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

}  // namespace quorvel::platform
