#pragma once
// Scheduling for tests that need one thread to win a lock another one was woken for.
#include <thread>

namespace quorvel::agent::testing {

// Keeps `thread` on one processor, the same for every thread given. With `behind`, it runs
// there only when no other thread wants to, so a thread it shares the processor with is never
// pre-empted for it. Where the system offers neither, it does nothing.
void share_processor(std::thread& thread, bool behind);

}  // namespace quorvel::agent::testing
