#pragma once
// Test helpers of the Windows platform for other components' tests, with no Windows header.
#include <cstdint>
#include <string_view>

namespace quorvel::platform_windows::testing {

// A named pipe of one instance that a client of its own already holds, so that every further
// attempt to open it finds it busy. Both ends close with it.
class BusyPipe {
  public:
    // `name` is the full pipe name, "\\.\pipe\...".
    explicit BusyPipe(std::string_view name);
    BusyPipe(const BusyPipe&) = delete;
    BusyPipe& operator=(const BusyPipe&) = delete;
    ~BusyPipe();

    // Whether the pipe was made and its one instance taken.
    bool ok() const noexcept { return server_ != 0 && client_ != 0; }

  private:
    std::uintptr_t server_ = 0;  // the handles, 0 when not open
    std::uintptr_t client_ = 0;
};

}  // namespace quorvel::platform_windows::testing
