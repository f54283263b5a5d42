#pragma once
// Starting another program (the desktop shell) without waiting for it. Implemented by the
// native component (link `quorvel-platform-native`).
#include <filesystem>
#include <memory>

#include "quorvel/platform/error.hpp"

namespace quorvel::platform {

// A started program. Dropping the object forgets it; the program runs on.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    // Asks without waiting: true while it runs; false once it exited or when the system cannot
    // tell.
    virtual bool running() = 0;
};

// Starts `program` with no arguments, the caller's environment and working folder. The error
// is the system's reason.
PResult<std::unique_ptr<ChildProcess>> start_child(const std::filesystem::path& program);

}  // namespace quorvel::platform
