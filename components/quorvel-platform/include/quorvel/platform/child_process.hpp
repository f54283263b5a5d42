#pragma once
// Starting another program (the desktop shell) without waiting for it. Implemented by the
// native component (link `quorvel-platform-native`).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/platform/error.hpp"

namespace quorvel::platform {

// A started program. Dropping the object forgets it; the program runs on.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    // Asks without waiting: true while it runs; false once it exited or when the system cannot
    // tell.
    virtual bool running() = 0;
    // Ends it at once, the way a crash would (no handler of its own runs), and waits until it
    // is gone. Crash tests use it. The error is the system's reason.
    virtual PResult<> kill() = 0;
};

// Starts `program` with `args` (UTF-8, each passed as one argument), the caller's environment
// and working folder. The error is the system's reason.
PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args = {});

}  // namespace quorvel::platform
