#include <gtest/gtest.h>

#include "quorvel/boot/boot.hpp"
#include "quorvel/core/testing/log_capture.hpp"

namespace quorvel::boot {
namespace {

TEST(Boot, LogsTheStartAndHandsOverEveryPlatformObjectOnce) {
    core::testing::LogCapture logs("quorvel_boot=info");

    const auto first = start_capture();
    EXPECT_TRUE(first.watcher && first.sessions && first.idle && first.probes && first.app_info &&
                first.tray && first.notification_state);
    // The threads start once per process: a second call gives the same objects.
    const auto second = start_capture();
    EXPECT_EQ(first.watcher, second.watcher);
    EXPECT_EQ(first.notification_state, second.notification_state);

    EXPECT_EQ(logs.count("INFO quorvel_boot: starting Windows capture"), 2u);
}

}  // namespace
}  // namespace quorvel::boot
