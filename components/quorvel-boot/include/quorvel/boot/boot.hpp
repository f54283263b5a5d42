#pragma once
// The start of the capture threads: the platform's watcher threads, started once by the agent
// after its store and tasks are in place.
#include "quorvel/platform/host.hpp"

namespace quorvel::boot {

// Logs "starting Windows capture" and starts the platform threads in their order, returning once
// each is through its start-up. A thread that cannot start ends the process through the panic
// path with the thread's message and the system's reason.
platform::host::Services start_capture();

}  // namespace quorvel::boot
