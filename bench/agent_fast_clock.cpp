// The agent itself, start-up, tasks, pipe and log unchanged, on a clock that runs 1,000 times
// faster than the wall: its tasks sleep a thousandth of what they ask for, so an idle hour of
// ticks and heartbeats passes in 3.6 s. Run by agent_process_bench, which reads its figures.
//   quorvel-agent-fast-clock            the platform's own capture (silent on Linux)
//   quorvel-agent-fast-clock --capture  a scripted user on top: another window every 30 s of
//                                       the fast clock, one of 40 programs, a site in every
//                                       fourth, a new title each time
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/runtime/main.hpp"
#include "quorvel/boot/boot.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace {

using namespace std::chrono;
constexpr std::int64_t kSpeed = 1'000;
constexpr auto kWindowEvery = seconds(30);

class FastClock final : public quorvel::core::Clock {
  public:
    std::int64_t now_ms() const override { return wall_start_ + elapsed_ms(); }
    quorvel::core::MonoInstant mono_now() const override {
        return mono_start_ + milliseconds(elapsed_ms());
    }

  private:
    std::int64_t elapsed_ms() const {
        const auto real = duration_cast<microseconds>(steady_clock::now() - mono_start_).count();
        return real * kSpeed / 1'000;
    }
    const steady_clock::time_point mono_start_ = steady_clock::now();
    const std::int64_t wall_start_ = quorvel::core::to_unix_ms(system_clock::now());
};

// The platform's capture with the foreground changes of a busy user in place of its watcher.
quorvel::platform::host::Services scripted_capture(const FastClock& clock) {
    auto services = quorvel::boot::start_capture();
    auto watcher = std::make_shared<quorvel::platform::testing::FakeWindowWatcher>();
    services.watcher = watcher;
    std::thread([watcher, &clock] {
        for (std::uint64_t n = 0;; ++n) {
            quorvel::platform::ForegroundChange c;
            const int app = static_cast<int>(n * 7 % 40);
            c.exe_name = "app" + std::to_string(app) + ".exe";
            c.display_name = "App " + std::to_string(app);
            if (app % 4 == 0) c.host = "site" + std::to_string(app) + ".example";
            c.title = "Document " + std::to_string(n) + " - project notes";
            c.at = clock.now_ms();
            c.hwnd = static_cast<quorvel::platform::WindowHandle>(app + 1);
            watcher->push(std::move(c));
            std::this_thread::sleep_for(duration_cast<microseconds>(kWindowEvery) / kSpeed);
        }
    }).detach();
    return services;
}

}  // namespace

int main(int argc, char** argv) {
    static const FastClock clock;
    const bool capture = argc > 1 && std::strcmp(argv[1], "--capture") == 0;
    return quorvel::agent::main(
        clock,
        [](milliseconds span) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     duration_cast<microseconds>(span) / kSpeed);
            co_await timer.async_wait(asio::use_awaitable);
        },
        capture ? std::function([] { return scripted_capture(clock); }) : nullptr);
}
