// The shell started beside the agent, with shell scripts in place of the desktop program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/thread_pool.hpp>

#include "fixture.hpp"
#include "quorvel/agent/runtime/tray_loop.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent::tray_loop {
namespace {

using namespace std::chrono_literals;

// A stand-in shell that notes its name and stays up as long as the test's folder is there (a
// minute at most), so it runs whenever the test looks.
void write_shell(const std::filesystem::path& file) {
    {
        std::ofstream out(file);
        out << "#!/bin/sh\nhere=\"$(dirname \"$0\")\"\necho " << file.filename().string()
            << " >> \"$here/ran\"\n"
            << "i=0\nwhile [ -d \"$here\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); "
               "done\n";
    }
    ::chmod(file.c_str(), 0755);
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file once a shell has written its line to it; a second shell started by mistake gets a
// moment more to add its own.
std::string read_when_there(const std::filesystem::path& file) {
    core::testing::eventually([&] {
        const std::string text = contents(file);
        return !text.empty() && text.back() == '\n';
    });
    std::this_thread::sleep_for(50ms);
    return contents(file);
}

struct ShellTest : ::testing::Test {
    testing::StateFixture f;
    core::testing::LogCapture logs{"quorvel_agent=trace"};
    std::shared_ptr<State> state = f.make();
    asio::thread_pool pool{1};
    Loop make_loop() {
        return Loop(
            state, std::make_shared<platform::testing::FakeTray>(), pool.get_executor(),
            Options{[this] { return std::optional(f.dir.path() / "quorvel-agent"); }, [](int) {}});
    }
};

TEST_F(ShellTest, StartsOnceWhileItRuns) {
    write_shell(f.dir.path() / "quorvel-shell");
    std::filesystem::create_directory(f.dir.path() / "Quorvel");  // a folder does not count
    Loop loop = make_loop();
    loop.open_shell();
    loop.open_shell();
    EXPECT_EQ(read_when_there(f.dir.path() / "ran"), "quorvel-shell\n");
    EXPECT_EQ(logs.count("DEBUG quorvel_agent::tray_loop: the shell is already running"), 1u);
}

TEST_F(ShellTest, TheFirstNameInTheListWins) {
    write_shell(f.dir.path() / "quorvel-shell");
    write_shell(f.dir.path() / "Quorvel");
    Loop loop = make_loop();
    loop.open_shell();
    EXPECT_EQ(read_when_there(f.dir.path() / "ran"), "Quorvel\n");
}

TEST_F(ShellTest, AShellThatCannotStartIsLoggedWithItsPath) {
    std::ofstream(f.dir.path() / "quorvel-shell") << "not a program";
    Loop loop = make_loop();
    loop.open_shell();
    EXPECT_TRUE(logs.has("ERROR quorvel_agent::tray_loop: could not start the shell"));
    EXPECT_TRUE(logs.has("quorvel-shell"));
}

}  // namespace
}  // namespace quorvel::agent::tray_loop
