#pragma once
// Whole minutes for shown, exported and sent time, optionally rounded to a step. Pure over
// values; only the two readers of the stored setting see the store.
#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/db/db.hpp"

namespace quorvel::agent {

class State;

// The rounding option as one word: step in minutes (bits 0-31), enabled (bit 32), nearest
// (bit 40; clear rounds up).
class Rounding {
  public:
    static constexpr std::uint64_t kStepMask = 0xFFFF'FFFFull;
    static constexpr std::uint64_t kEnabledBit = 1ull << 32;
    static constexpr std::uint64_t kNearestBit = 1ull << 40;

    // Step 15, off, up.
    constexpr Rounding() = default;
    constexpr Rounding(std::uint32_t step, bool enabled, bool nearest) {
        set_step(step);
        set_enabled(enabled);
        set_nearest(nearest);
    }
    static constexpr Rounding from_bits(std::uint64_t bits) {
        Rounding r;
        r.bits_ = bits;
        return r;
    }

    constexpr std::uint64_t bits() const { return bits_; }
    constexpr std::uint32_t step() const { return static_cast<std::uint32_t>(bits_ & kStepMask); }
    constexpr bool enabled() const { return (bits_ & kEnabledBit) != 0; }
    constexpr bool nearest() const { return (bits_ & kNearestBit) != 0; }

    constexpr void set_step(std::uint32_t step) { bits_ = (bits_ & ~kStepMask) | step; }
    constexpr void set_enabled(bool on) { bits_ = on ? bits_ | kEnabledBit : bits_ & ~kEnabledBit; }
    constexpr void set_nearest(bool on) { bits_ = on ? bits_ | kNearestBit : bits_ & ~kNearestBit; }

    friend constexpr bool operator==(Rounding, Rounding) = default;

  private:
    std::uint64_t bits_ = 15;
};

namespace rounding {

// 6, 15 or 30.
constexpr bool is_allowed_step(std::uint32_t step) {
    return step == 6 || step == 15 || step == 30;
}

// Whole minutes of a duration, a half minute rounding up; when enabled, rounded up or to the
// nearest step and never below one step. Durations not above 0 are 0.
std::int64_t round_minutes(Rounding option, std::int64_t ms);
// round_minutes in ms, saturating at the largest 64-bit value.
std::int64_t round_ms(Rounding option, std::int64_t ms);

// The rounding a stored "rounding" setting gives: missing is step 15, off; a value of the
// wrong form is logged and reads the same. A step other than 6, 15 or 30 reads as 15, off.
Rounding from_setting(const std::optional<std::string>& stored);

// The readers of the stored setting, thin callers of from_setting: a failed read is step 15,
// off.
Rounding read_setting(db::Db& db);
// read_setting under the store's lock.
Rounding load(State& state);

}  // namespace rounding

}  // namespace quorvel::agent
