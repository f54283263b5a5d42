#pragma once
// Waiting in a test for something another thread or process does.
#include <chrono>
#include <thread>

namespace quorvel::core::testing {

// How long a test waits for an event that must come. A test waits for the event, never for a
// time; this bound only turns a broken run, where the event never comes, into a failure rather
// than a hang, and no load on the machine brings a working run near it.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` until it holds; false only when the patience ran out first.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace quorvel::core::testing
