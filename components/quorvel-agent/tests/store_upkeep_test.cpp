// The store's upkeep: only while the person is away, and at most once a week.
#include "quorvel/agent/capture/store_upkeep.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent {
namespace {

using capture::InputState;
using testing::StateFixture;

// Each case sets who is present and then asks once. A run is allowed only when the state is Idle
// or Locked after kAwayMs of quiet, and only once kEveryMs has passed since the last run.
TEST(StoreUpkeep, RunsOnlyWhenAwayLongEnoughAndAtMostOnceAWeek) {
    StateFixture f;
    auto state = f.make();
    // Sets the state to `s` after an input `quiet_for` ms ago. The input is taken while the
    // timeline is Active, and only then is `s` set, so the cases differ only in state and quiet
    // time.
    const auto presence = [&](InputState s, std::int64_t quiet_for) {
        auto t = state->capture.timeline.lock();
        t->state = InputState::Active;
        // The person's last input, `quiet_for` ago.
        const auto since = static_cast<std::uint64_t>(quiet_for);
        const capture::Mark input{f.clock.now_ms() - quiet_for, state->capture_clock() - since};
        // A fresh segmenter each time, so no input from an earlier case is still held.
        auto seg = state->capture.segmenter.lock();
        *seg = capture::Segmenter();
        seg->take_input(*t, input, input);
        t->state = s;
    };
    const auto last_run = [&] {
        return testing::on_store(
            *state, [](db::Db& d) { return db::settings::get(d, db::settings::kStoreUpkeepAt); });
    };
    // Moves the clock on first, so an input kAwayMs back lands no earlier than where the clock
    // began.
    f.clock.advance(upkeep::kAwayMs);

    struct Case {
        InputState state;
        std::int64_t quiet_for;
    };
    // Every state but Idle is turned down, even after kAwayMs of quiet, and so is Idle one ms
    // short of it.
    for (const Case c :
         {Case{InputState::Active, upkeep::kAwayMs}, Case{InputState::IdlePending, upkeep::kAwayMs},
          Case{InputState::Paused, upkeep::kAwayMs}, Case{InputState::Idle, upkeep::kAwayMs - 1}}) {
        presence(c.state, c.quiet_for);
        EXPECT_FALSE(upkeep::run_if_due(*state)) << static_cast<int>(c.state);
    }
    EXPECT_EQ(last_run(), std::nullopt);

    presence(InputState::Idle, upkeep::kAwayMs);
    EXPECT_TRUE(upkeep::run_if_due(*state));
    // A run stores the clock's ms as a decimal string under kStoreUpkeepAt.
    EXPECT_EQ(last_run(), std::to_string(f.clock.now_ms()));
    const std::string first = *last_run();

    // Locked counts as away, but one ms short of kEveryMs since the last run is too soon.
    f.clock.advance(upkeep::kEveryMs - 1);
    presence(InputState::Locked, upkeep::kAwayMs);
    EXPECT_FALSE(upkeep::run_if_due(*state));
    EXPECT_EQ(last_run(), first);

    // Exactly kEveryMs after the first run, it runs again.
    f.clock.advance(1);
    presence(InputState::Locked, upkeep::kAwayMs);
    EXPECT_TRUE(upkeep::run_if_due(*state));
    EXPECT_EQ(last_run(), std::to_string(f.clock.now_ms()));
}

}  // namespace
}  // namespace quorvel::agent
