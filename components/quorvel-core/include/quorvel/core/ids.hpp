#pragma once
// UUID version 7 identifiers and the injectable random source behind them.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "quorvel/core/clock.hpp"

namespace quorvel::core {

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The system's secure random source; a failure of the system source is fatal.
RandomSource& system_random();

// A repeatable source for tests (a simple counter-based generator, not secure).
class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    void fill(std::span<std::uint8_t> out) override;

  private:
    std::uint64_t state_;
};

// RFC 9562 UUID version 7 in lower-case hyphenated text: 48-bit Unix milliseconds, version 7,
// variant 0b10, the rest from `random` (the first 10 bytes are used).
std::string uuid_v7(std::int64_t unix_ms, std::span<const std::uint8_t, 10> random);

// New identifiers from a clock and a random source.
class IdSource {
  public:
    IdSource(const Clock& clock, RandomSource& random) : clock_(clock), random_(random) {}
    std::string next();

  private:
    const Clock& clock_;
    RandomSource& random_;
};

}  // namespace quorvel::core
