// Logon registration: once, from the installed folder only, and retried until it worked.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "quorvel/agent/runtime/first_run.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent::first_run {
namespace {

// Each test builds its own Install, so the marker file and the autostart entry both start absent.
// The constructor makes the data folder and the installed folder, and writes a one-byte
// executable, so that the program's path names a real file inside the installed folder.
struct Install {
    core::testing::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path installed = dir.path() / "Quorvel";
    std::filesystem::path exe = installed / "quorvel-agent.exe";
    platform::testing::FakeAutostart autostart;
    Install() {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(installed);
        std::ofstream(exe) << "x";
    }
    // The marker is the kMarker file in the data folder. The tests below show that
    // register_at_logon writes it only after the autostart entry was set.
    bool marked() const { return std::filesystem::exists(data / kMarker); }
    // Calls value() on the fake's answer, so these tests assume is_enabled itself succeeds.
    bool enabled() { return autostart.is_enabled().value(); }
};

TEST(FirstRun, RegistersTheInstalledProgramOnceAndMarksIt) {
    Install in;
    register_at_logon(in.data, in.exe, in.installed, &in.autostart);
    EXPECT_TRUE(in.enabled());
    EXPECT_TRUE(in.marked());
    // The marker wins even when the entry was removed by hand.
    ASSERT_TRUE(in.autostart.set_enabled(false).ok());
    // The marker is already there, so this call leaves the autostart entry alone. The entry stays
    // off, which shows that the marker is consulted before the autostart state.
    register_at_logon(in.data, in.exe, in.installed, &in.autostart);
    EXPECT_FALSE(in.enabled());
}

TEST(FirstRun, ACopyOutsideTheInstallFolderIsNotRegistered) {
    Install in;
    core::testing::LogCapture logs("quorvel_agent=trace");
    const auto copy = in.dir.path() / "elsewhere.exe";
    std::ofstream(copy) << "x";
    // Two refusals: a copy outside the installed folder here, then the real executable with no
    // installed folder known. Each logs the info line once, hence the expected count of 2.
    register_at_logon(in.data, copy, in.installed, &in.autostart);
    register_at_logon(in.data, in.exe, std::nullopt, &in.autostart);
    EXPECT_FALSE(in.enabled());
    EXPECT_FALSE(in.marked());
    // As a matter of course, not a warning: a program run from where it was built.
    EXPECT_EQ(logs.count("INFO quorvel_agent::first_run: not registering at logon: this is not "
                         "the installed executable"),
              2u);
    EXPECT_FALSE(installed(copy, in.installed));
    EXPECT_FALSE(installed(in.exe, std::nullopt));
    EXPECT_TRUE(installed(in.exe, in.installed));
}

TEST(FirstRun, AFailedRegistrationWritesNoMarkerAndIsTriedAgain) {
    Install in;
    // While the fake fails, registration fails and no marker is written. The second call below
    // therefore tries again and then succeeds.
    in.autostart.fail_with(platform::PlatformError::refused("registry"));
    register_at_logon(in.data, in.exe, in.installed, &in.autostart);
    EXPECT_FALSE(in.marked());
    in.autostart.fail_with(std::nullopt);
    register_at_logon(in.data, in.exe, in.installed, &in.autostart);
    EXPECT_TRUE(in.marked());
    EXPECT_TRUE(in.enabled());
}

TEST(FirstRun, AMarkerThatCannotBeWrittenLogsTheSystemsReason) {
    Install in;
    core::testing::LogCapture logs("quorvel_agent=trace");
    const auto gone = in.dir.path() / "no such folder";
    // The data folder does not exist, so the entry is set but the marker cannot be written. The
    // log line carries the system's text for "no such file or directory".
    register_at_logon(gone, in.exe, in.installed, &in.autostart);
    EXPECT_TRUE(in.enabled());
    const std::string reason =
        core::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(logs.count("registered at logon but could not record it; this will be retried e=\"" +
                         reason + "\""),
              1u)
        << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace quorvel::agent::first_run
