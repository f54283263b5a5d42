#pragma once
// The capture loop's platform made of fakes (window watcher, idle clock, session events, probes,
// program details), with no autostart, tray or secret store. Header only; link
// `quorvel-agent-capture-fakes`.
#include <memory>

#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent::testing {

struct CaptureFakes {
    std::shared_ptr<platform::testing::FakeWindowWatcher> watcher =
        std::make_shared<platform::testing::FakeWindowWatcher>();
    std::shared_ptr<platform::testing::FakeIdleClock> idle =
        std::make_shared<platform::testing::FakeIdleClock>();
    std::shared_ptr<platform::testing::FakeSessionEvents> sessions =
        std::make_shared<platform::testing::FakeSessionEvents>();
    std::shared_ptr<platform::testing::FakeProbes> probes =
        std::make_shared<platform::testing::FakeProbes>();
    std::shared_ptr<platform::testing::FakeAppInfo> apps =
        std::make_shared<platform::testing::FakeAppInfo>();

    capture_loop::Platform capture_platform() const {
        return {watcher, idle, sessions, probes, apps, nullptr, nullptr, nullptr, {}};
    }
};

}  // namespace quorvel::agent::testing
