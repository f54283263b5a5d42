// The agent itself, start-up, tasks, pipe and log unchanged, on a clock that runs 1,000 times
// faster than the wall: its tasks sleep a thousandth of what they ask for, so an idle hour of
// ticks and heartbeats passes in 3.6 s. Run by agent_process_bench, which reads its figures.
#include <chrono>
#include <cstdint>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/main.hpp"

namespace {

using namespace std::chrono;
constexpr std::int64_t kSpeed = 1'000;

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

}  // namespace

int main() {
    static const FastClock clock;
    return quorvel::agent::main(clock, [](milliseconds span) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 duration_cast<microseconds>(span) / kSpeed);
        co_await timer.async_wait(asio::use_awaitable);
    });
}
