#include <gtest/gtest.h>

#include <algorithm>

#include "quorvel/boot/boot.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::boot {
namespace {

TEST(Boot, LogsTheStartAndHandsOverEveryPlatformObjectOnce) {
    auto sink = std::make_shared<core::log::MemorySink>();
    core::log::shutdown();
    core::log::install(sink, *core::log::Filter::parse("quorvel_boot=info"));

    const auto first = start_capture();
    EXPECT_TRUE(first.watcher && first.sessions && first.idle && first.probes && first.app_info &&
                first.tray && first.notification_state);
    // The threads start once per process: a second call gives the same objects.
    const auto second = start_capture();
    EXPECT_EQ(first.watcher, second.watcher);
    EXPECT_EQ(first.notification_state, second.notification_state);

    const auto lines = sink->lines();
    core::log::shutdown();
    const auto starts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("INFO quorvel_boot: starting Windows capture") != std::string::npos;
    });
    EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace quorvel::boot
