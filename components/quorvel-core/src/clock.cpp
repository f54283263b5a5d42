#include "quorvel/core/clock.hpp"

namespace quorvel::core {

std::int64_t to_unix_ms(std::chrono::system_clock::time_point t) {
    // duration_cast truncates toward zero, which is toward the past for instants after 1970.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {
class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override { return to_unix_ms(std::chrono::system_clock::now()); }
    MonoInstant mono_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

std::uint64_t ms_since(MonoInstant from, MonoInstant now) {
    if (now <= from) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count();
    // Whole seconds times 1000 plus the remaining nanoseconds in whole milliseconds.
    auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
    return secs * 1000 + rest / 1'000'000;
}

}  // namespace quorvel::core
