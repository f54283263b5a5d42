// settings.setAutostart on the real XDG entry, in a temporary config folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "method_fixture.hpp"
#include "quorvel/platform/host.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;

TEST(SettingsOnThisPlatform, StartAtLogonIsTheAutostartEntry) {
    testing::MethodFixture t;
    const auto config = t.dir.path() / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const auto data = t.dir.path() / "data dir";
    t.state->host.autostart.set(platform::host::autostart(data));
    t.state->host.session_logon.set(platform::host::session_logon_ms);
    ::unsetenv("XDG_CONFIG_HOME");

    // Linux keeps no logon time: the agent counts as started with the session.
    EXPECT_EQ(t.result("settings.autostart"), (Value{{"enabled", false},
                                                     {"available", true},
                                                     {"startedWithSession", true},
                                                     {"missedMs", 0}}));
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", true}}),
              (Value{{"enabled", true}, {"available", true}}));
    // Started at logon, the agent opens this agent's data directory, not the default one.
    std::ifstream in(config / "autostart" / "quorvel.desktop");
    const std::string entry((std::istreambuf_iterator<char>(in)), {});
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_NE(entry.find("\nExec=env \"QUORVEL_DATA_DIR=" + data.string() + "\" \"" + exe.string() +
                         "\"\n"),
              std::string::npos)
        << entry;
    EXPECT_EQ(t.result("settings.autostart")["enabled"], true);
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", false}})["enabled"], false);
    EXPECT_FALSE(std::filesystem::exists(config / "autostart" / "quorvel.desktop"));
}

}  // namespace
}  // namespace quorvel::agent
