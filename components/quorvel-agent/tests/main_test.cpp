/*
 * Tests the agent's start-up helpers: choosing and creating the per-user data folder from
 * environment variables and a known-folder callback, reading the log-filter variable, elapsed
 * milliseconds, the dated daily log file with its panic line, and the wiring that carries the
 * shell's notification state into the capture loop. The environment comes from FakeEnv maps rather
 * than the process, so the cases cannot leak into each other. The daily-log tests install a global
 * log sink and must remove it again, through log_panic or shutdown, before reading the file or
 * installing the next sink.
 */
#include "quorvel/agent/runtime/main.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using core::path_from_utf8;
using core::testing::ErrorText;
using testing::Gt;
using testing::SizeIs;

namespace {

struct FakeEnv {
    std::map<std::string, std::string> vars;
    // The lambda captures this, so the FakeEnv must outlive the returned lookup. Each test keeps
    // it alive for the whole call.
    agent::EnvLookup lookup() const {
        return [this](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
};

// A known-folder callback that never finds one, so only the variables decide.
std::optional<fs::path> no_known_folder() {
    return std::nullopt;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(DataDir, FirstRuleThatAppliesWins) {
    const fs::path known = "/known";
    struct Case {
        std::map<std::string, std::string> vars;
        bool has_known;
        std::optional<fs::path> expected;
    };
    // The order these cases trace: QUORVEL_DATA_DIR, then LOCALAPPDATA plus "Keswyn/Quorvel", then
    // the known folder plus "Keswyn/Quorvel", then XDG_DATA_HOME plus "quorvel", then HOME plus
    // ".local/share/quorvel". LOCALAPPDATA wins even when a known folder exists, while the known
    // folder beats XDG_DATA_HOME. A trailing separator or "." is dropped, so "/data/." becomes
    // "/data".
    const Case cases[] = {
        {{{"QUORVEL_DATA_DIR", "/data"}, {"LOCALAPPDATA", "/la"}}, true, fs::path("/data")},
        // Set but empty is still set, and used unchanged.
        {{{"QUORVEL_DATA_DIR", ""}, {"HOME", "/h"}}, false, fs::path("")},
        {{{"QUORVEL_DATA_DIR", " /x "}}, false, fs::path(" /x ")},
        // Every spelling of one folder ends in the folder's own name.
        {{{"QUORVEL_DATA_DIR", "/data/"}}, false, fs::path("/data")},
        {{{"QUORVEL_DATA_DIR", "/data/."}}, false, fs::path("/data")},
        {{{"QUORVEL_DATA_DIR", "rel/./"}}, false, fs::path("rel")},
        {{{"QUORVEL_DATA_DIR", "./"}}, false, fs::path(".")},
        {{{"QUORVEL_DATA_DIR", "/"}}, false, fs::path("/")},
        {{{"QUORVEL_DATA_DIR", "/."}}, false, fs::path("/")},
        {{{"LOCALAPPDATA", "/la"}, {"HOME", "/h"}}, true, fs::path("/la/Keswyn/Quorvel")},
        {{{"LOCALAPPDATA", ""}}, true, fs::path("Keswyn/Quorvel")},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, true, fs::path("/known/Keswyn/Quorvel")},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, false, fs::path("/x/quorvel")},
        {{{"HOME", "/h"}}, false, fs::path("/h/.local/share/quorvel")},
        {{}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeEnv env{c.vars};
        // Whether a known folder exists comes from the case alone.
        auto got = agent::resolve_data_dir(env.lookup(), [&]() -> std::optional<fs::path> {
            if (c.has_known) return known;
            return std::nullopt;
        });
        if (c.expected) {
            ASSERT_TRUE(got) << c.expected->string();
            EXPECT_EQ(*got, *c.expected);
        } else {
            // With no rule applying, the error names every variable that could have been set.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(),
                      "no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, "
                      "XDG_DATA_HOME, HOME");
        }
    }
}

// Nothing but white space is refused, whatever else is set; white space around a name is kept.
TEST(DataDir, ABlankDataDirIsRefused) {
    for (const char* blank : {"   ", "\t", " \n "}) {
        // An empty QUORVEL_DATA_DIR was accepted above as an empty path. Only white space is
        // refused, even with HOME available as a fallback.
        FakeEnv env{{{"QUORVEL_DATA_DIR", blank}, {"HOME", "/h"}}};
        auto got = agent::resolve_data_dir(env.lookup(), no_known_folder);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(),
                  "QUORVEL_DATA_DIR holds only white space: set it to a folder of yours, or unset "
                  "it for the default folder");
    }
}

TEST(DataDir, LegacyFolderIsQuorvelDirectlyUnderLocalAppData) {
    FakeEnv env{{{"LOCALAPPDATA", "/la"}}};
    // The legacy folder has no "Keswyn" level: LOCALAPPDATA/Quorvel, else the known folder plus
    // Quorvel, else nothing.
    EXPECT_EQ(agent::legacy_data_dir(env.lookup(), no_known_folder), fs::path("/la/Quorvel"));
    FakeEnv none{};
    EXPECT_EQ(agent::legacy_data_dir(none.lookup(), [] { return std::optional<fs::path>("/k"); }),
              fs::path("/k/Quorvel"));
    EXPECT_EQ(agent::legacy_data_dir(none.lookup(), no_known_folder), std::nullopt);
}

TEST(DataDir, CreatesParentsAndReportsFailures) {
    core::testing::TempDir root;
    // The non-ASCII name checks paths beyond plain ASCII.
    auto dir = root / "a" / "b" / "data ü";
    ASSERT_TRUE(agent::create_data_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    // Creating a folder a second time must still succeed.
    ASSERT_TRUE(agent::create_data_dir(dir));  // already there is fine

    // A regular file in the way cannot become a folder, whoever runs the test.
    std::ofstream(root / "file") << "x";
    // A path through a regular file fails even for an administrator, unlike a permission-based
    // failure.
    auto bad = root / "file" / "sub";
    auto r = agent::create_data_dir(bad);
    ASSERT_FALSE(r);
    const std::string prefix = "could not create " + core::path_to_utf8(bad) + ": ";
    // The system's reason follows.
    EXPECT_THAT(r,
                ErrorText(testing::AllOf(testing::StartsWith(prefix), SizeIs(Gt(prefix.size())))));
}

TEST(EnvNonempty, BlankUnsetAndSwitchedOffGiveNone) {
    FakeEnv env{{{"A", "  x "}, {"B", " \t"}, {"C", ""}}};
    // The first argument switches the lookup off. A blank or empty value counts as unset, while a
    // value with surrounding spaces is returned unchanged.
    EXPECT_EQ(agent::env_nonempty(true, "A", env.lookup()), "  x ");
    EXPECT_EQ(agent::env_nonempty(true, "B", env.lookup()), std::nullopt);
    EXPECT_EQ(agent::env_nonempty(true, "C", env.lookup()), std::nullopt);
    EXPECT_EQ(agent::env_nonempty(true, "D", env.lookup()), std::nullopt);
    EXPECT_EQ(agent::env_nonempty(false, "A", env.lookup()), std::nullopt);
}

TEST(LogFilter, VariableOverridesAndWhatIsNotUnderstoodIsSaid) {
    using core::log::Level;
    // What the log records for each value of the variable (nullopt: unset), and whether the
    // agent says the text was not understood. A value that falls back keeps the default; the
    // agent's own warnings and errors pass whatever the value.
    struct Case {
        // nullopt leaves the variable out of the FakeEnv entirely, as the loop shows.
        std::optional<std::string> value;
        bool agent_info;  // quorvel_agent::transport at info
        bool agent_debug;
        bool db_warn;  // quorvel_db at warn
        bool said;
    };
    const Case cases[] = {
        {std::nullopt, true, false, false, false},
        {"quorvel_agent=debug,quorvel_db=warn", true, true, true, false},
        {"debug", true, true, true, false},
        {"quorvel_agent=warn", false, false, false, false},
        {"off", false, false, false, false},
        {"quorvel_db=debug", false, false, true, false},
        {"quorvel_agent::transport=debug,quorvel_platform_windows=debug", true, true, false, false},
        // Empty or blank: as unset, without a word.
        {"", true, false, false, false},
        {" ", true, false, false, false},
        {" \t ", true, false, false, false},
        // Not a filter: the default, and said.
        {"quorvel_agent=chatty", true, false, false, true},
        {"loud", true, false, false, true},
        {"quorvel_agent", true, false, false, true},
        {",", true, false, false, true},
        // A target this program does not log under, misspelt or of another case: the same.
        {"quorvel_agnet=debug", true, false, false, true},
        {"quorvel_db=debug,quorvel_agnet::transport=debug", true, false, false, true},
        {"QUORVEL_AGENT=debug", true, false, false, true},
    };
    for (const auto& c : cases) {
        FakeEnv env;
        if (c.value) env.vars[agent::kLogFilterVar] = *c.value;
        const std::string shown = c.value ? '[' + *c.value + ']' : "unset";
        auto f = agent::log_filter(env.lookup());
        EXPECT_EQ(f.allows(Level::info, "quorvel_agent::transport"), c.agent_info) << shown;
        EXPECT_EQ(f.allows(Level::debug, "quorvel_agent::transport"), c.agent_debug) << shown;
        EXPECT_EQ(f.allows(Level::warn, "quorvel_db"), c.db_warn) << shown;
        // Own targets keep warnings and errors even under "off" or "quorvel_agent=warn".
        for (auto own : {"quorvel_agent", "quorvel_agent::handlers", "rules_online"}) {
            EXPECT_TRUE(f.allows(Level::warn, own)) << shown << " " << own;
            EXPECT_TRUE(f.allows(Level::error, own)) << shown << " " << own;
        }
        // Gives a value only when the text is neither blank nor accepted, and then carries the raw
        // text unchanged.
        const auto unread = agent::unread_log_filter(env.lookup());
        EXPECT_EQ(unread.has_value(), c.said) << shown;
        if (unread) {
            EXPECT_EQ(unread->value, *c.value);
        }
    }
    // Why, in words: what a filter is, or which target is none of this program's.
    FakeEnv env;
    // The first target is valid and the second is misspelt. The reason names the bad one, then
    // lists the real targets starting with quorvel_agent.
    env.vars[agent::kLogFilterVar] = "quorvel_db=debug,quorvel_agnet=debug";
    EXPECT_THAT(agent::unread_log_filter(env.lookup()).value_or(agent::UnreadLogFilter{}).why,
                ::testing::StartsWith("quorvel_agnet is no target of this program; its targets "
                                      "are quorvel_agent, "));
}

TEST(MsSince, PastAndFutureInstants) {
    using namespace std::chrono;
    auto past = steady_clock::now() - milliseconds(1500);
    auto ms = agent::ms_since(past);
    // At least the 1,500 ms already elapsed. The 60-second ceiling only rules out nonsense.
    EXPECT_GE(ms, 1500u);
    EXPECT_LT(ms, 60'000u);
    // An instant in the future gives 0 rather than wrapping around as unsigned.
    EXPECT_EQ(agent::ms_since(steady_clock::now() + seconds(10)), 0u);
}

TEST(DailyLog, WritesTodaysFileAndThePanicLineBeforeDraining) {
    core::testing::TempDir temp;
    const auto dir = temp / "data";
    ASSERT_TRUE(agent::create_data_dir(dir));
    auto sink = agent::open_daily_log(dir);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(core::log::install(*sink, core::log::Filter::default_filter()));
    core::log::info("quorvel_agent::transport", "listening", {{"name", "pipe"}});
    // Debug is below the default filter, so this line must not reach the file.
    core::log::debug("quorvel_agent::transport", "connection closed");
    // The panic line must be in the file before the sink is drained and removed. Only then is the
    // file complete to read.
    agent::log_panic("src/x.cpp:10: broken invariant");  // drains and removes the sink

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "logs"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    auto name = files[0].filename().string();
    // The file is dated today, so only its shape is checked. 20 characters: "agent.log." (10) plus
    // "YYYY-MM-DD" (10), with digits at 10–13, 15–16 and 18–19 and dashes at 14 and 17.
    ASSERT_EQ(name.size(), std::string("agent.log.2025-03-07").size()) << name;
    EXPECT_EQ(name.substr(0, 10), "agent.log.");
    for (std::size_t i : {10u, 11u, 12u, 13u, 15u, 16u, 18u, 19u})
        EXPECT_TRUE(std::isdigit(name[i]));
    EXPECT_EQ(name[14], '-');
    EXPECT_EQ(name[17], '-');
    auto text = read_file(files[0]);
    EXPECT_THAT(text,
                testing::HasSubstr("INFO quorvel_agent::transport: listening name=\"pipe\"\n"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("connection closed")));
    EXPECT_THAT(text, testing::HasSubstr(
                          "ERROR quorvel_agent: the agent panicked; this is a bug, and the line "
                          "above is where it was panic=\"src/x.cpp:10: broken invariant\""));
    // The file gets plain text, with no terminal escape sequences.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("\x1b[")));  // no colour codes
}

TEST(DailyLog, FileNameCarriesTheDate) {
    // Month and day are padded to two digits.
    EXPECT_EQ(agent::log_file_name(2025, 3, 7), "agent.log.2025-03-07");
}

// Only the file's name is dated: a folder whose path looks like a date pattern or a format
// field is used as it is.
TEST(DailyLog, TheFolderIsNoDatePattern) {
    core::testing::TempDir temp;
    // If the folder's path were read as a date pattern or a format string, these names would
    // expand into other folders or files.
    for (const std::string folder : {"data%u", "data 100%", "data%Y-%m", "data {} {:x}"}) {
        SCOPED_TRACE(folder);
        const auto dir = temp / folder;
        ASSERT_TRUE(agent::create_data_dir(dir));
        auto sink = agent::open_daily_log(dir);
        ASSERT_TRUE(sink) << sink.error().text();
        ASSERT_TRUE(core::log::install(*sink, core::log::Filter::default_filter()));
        core::log::info("quorvel_agent", "agent started");
        // Removes the sink, so the next iteration can install one for its own folder.
        core::log::shutdown();

        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "logs"))
            names.push_back(e.path().filename().string());
        ASSERT_THAT(names, SizeIs(1));
        EXPECT_THAT(names[0], testing::StartsWith("agent.log.20"));
        EXPECT_THAT(read_file(dir / "logs" / names[0]),
                    testing::HasSubstr("INFO quorvel_agent: agent started\n"));
    }
    // Nothing went beside the folders.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path()))
        ++entries;
    // Exactly the four folders made above: nothing was written into the shared root.
    EXPECT_EQ(entries, 4u);
}

namespace {

// current() returns whatever the test sets, and nullopt stands for the shell giving no answer.
class ShellState final : public platform::NotificationState {
  public:
    std::optional<int> value;
    std::optional<int> current() override { return value; }
};

}  // namespace

// The shell's state reaches the input timeline through what start-up hands the capture loop:
// presenting (4) keeps two hours without input from counting as away; accepting notifications
// (5) or no answer does not.
TEST(CapturePlatform, TheShellsNotificationStateMakesTheTimelineQuiet) {
    using capture::InputState;
    // Shell state 4 leaves the timeline IdlePending and quiet after two idle hours. 5 and no
    // answer both reach Idle and are not quiet.
    for (const auto& [shell, want] :
         std::vector<std::pair<std::optional<int>, InputState>>{{4, InputState::IdlePending},
                                                                {5, InputState::Idle},
                                                                {std::nullopt, InputState::Idle}}) {
        agent::testing::StateFixture f;
        auto state = f.make();
        platform::host::Services services;
        services.watcher = std::make_shared<platform::testing::FakeWindowWatcher>();
        auto idle = std::make_shared<platform::testing::FakeIdleClock>();
        services.idle = idle;
        services.sessions = std::make_shared<platform::testing::FakeSessionEvents>();
        services.probes = std::make_shared<platform::testing::FakeProbes>();
        services.app_info = std::make_shared<platform::testing::FakeAppInfo>();
        auto notification = std::make_shared<ShellState>();
        notification->value = shell;
        services.notification_state = notification;

        agent::capture_loop::Loop loop(state, agent::capture_platform(services, nullptr, nullptr));
        // 121 ticks with idle rising from 0 to 7,200,000 ms in 60,000 ms steps. The manual clock
        // advances by the same step, so both show the same time passing.
        for (std::uint32_t idle_ms = 0; idle_ms <= 2 * 3'600'000; idle_ms += 60'000) {
            idle->set(idle_ms);
            loop.tick();
            f.clock.advance(60'000);
        }
        EXPECT_EQ(state->capture.timeline.lock()->state, want) << shell.value_or(0);
        EXPECT_EQ(state->capture.timeline.lock()->quiet, shell == 4);
    }
}
