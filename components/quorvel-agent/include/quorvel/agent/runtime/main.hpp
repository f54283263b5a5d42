#pragma once
// Process entry: the runtime, the per-user data directory, the daily log and the panic hook.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/runtime/pools.hpp"
#include "quorvel/agent/runtime/stop.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/platform/environment.hpp"
#include "quorvel/platform/host.hpp"

namespace quorvel::agent {

// The asynchronous runtime: the io thread, the pools by name (pools.hpp), the stop (stop.hpp),
// and the clock and sleep the tasks keep time with.
struct Runtime {
    asio::io_context& io;
    Pools& pools;
    Stop& stop;
    const core::Clock* clock = &core::system_clock();
    Sleep sleep = steady_sleep();
    // Starts the capture threads; the platform's own when empty. A benchmark feeds the
    // capture loop from a scripted foreground source instead.
    std::function<platform::host::Services()> start_capture;
};

// Reads an environment variable as UTF-8 text: nullopt when unset or not valid Unicode; an
// empty value is returned as empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using platform::environment::read_env;

// The base joined with "Keswyn" and then "Quorvel".
std::filesystem::path vendor_data_dir(const std::filesystem::path& base);
// The current user's local application-data folder from the shell; none on Linux.
using platform::environment::local_app_data_dir;
// The folder of the older layout: LOCALAPPDATA (or the known folder) joined with "Quorvel".
std::optional<std::filesystem::path> legacy_data_dir();
std::optional<std::filesystem::path> legacy_data_dir(
    const EnvLookup& env, const std::function<std::optional<std::filesystem::path>()>& known);
// The variable's text when it is not blank; none when switched off, unset or not Unicode.
std::optional<std::string> env_nonempty(bool enabled, const char* name);
std::optional<std::string> env_nonempty(bool enabled, const char* name, const EnvLookup& env);

// The running program's own path; none when the system will not tell.
using platform::environment::current_exe;

// Whole milliseconds since a monotonic instant; zero for an instant in the future.
std::uint64_t ms_since(core::MonoInstant instant);

// The folder a path names, spelled so that its last element is the folder itself: without
// trailing separators and "." elements ("d/" and "d/." give "d"; "." and "/" stay).
std::filesystem::path folder_itself(std::filesystem::path dir);
// The first rule that applies: QUORVEL_DATA_DIR (as folder_itself spells it);
// LOCALAPPDATA/Keswyn/Quorvel; the known folder/Keswyn/Quorvel; XDG_DATA_HOME/quorvel;
// HOME/.local/share/quorvel.
core::Res<std::filesystem::path> resolve_data_dir(
    const EnvLookup& env, const std::function<std::optional<std::filesystem::path>()>& known);
// Creates the directory and its missing parents and makes it private to the user. A folder that
// is a symbolic link or another user's is refused: an error naming it as `what`.
core::Res<> create_data_dir(const std::filesystem::path& dir,
                            std::string_view what = "data folder");

// The filter variable's directives, or "quorvel_agent=info" when unset, blank, not Unicode or
// not understood: not a filter, or naming a target this program does not log under. Whatever
// it says, warnings and errors of the agent's own targets pass.
inline constexpr const char* kLogFilterVar = "QUORVEL_LOG";
core::log::Filter log_filter(const EnvLookup& env);
// The filter variable's text when it is set but not understood, and why in words: the log then
// has the default filter, and the agent says so on standard error and in the log.
struct UnreadLogFilter {
    std::string value;
    std::string why;
    friend bool operator==(const UnreadLogFilter&, const UnreadLogFilter&) = default;
};
std::optional<UnreadLogFilter> unread_log_filter(const EnvLookup& env);

// The daily log file "logs/agent.log.YYYY-MM-DD" written by its own thread from a queue of
// 128,000 lines. An error, in words, when the folder or today's file cannot be used.
core::Res<std::shared_ptr<core::log::Sink>> open_daily_log(const std::filesystem::path& data_dir);
// The name of the log file for a local calendar day.
std::string log_file_name(int year, unsigned month, unsigned day);

// The panic hook: logs the panic and drains the log so the line reaches the file.
void log_panic(std::string_view description);

// Settles the data directory (a folder given relative to the working folder is made absolute and
// said on standard error), claims the endpoint, then makes the data folder and sets up logging
// and the panic hook, and runs the agent. An agent that cannot claim the endpoint, or finds it
// held, makes neither folder nor log; where the endpoint lies in the data folder, the folder is
// made first.
asio::awaitable<core::Res<>> main_async(Runtime rt);
// Writes the heartbeat row at once and every 30 s, each time on `lane`.
asio::awaitable<void> heartbeat_loop(std::shared_ptr<class State> state, asio::any_io_executor lane,
                                     Sleep sleep);
namespace capture_loop {
struct Platform;
}
// What the capture loop gets: the started platform objects and the hand-over objects.
capture_loop::Platform capture_platform(const platform::host::Services& services,
                                        std::shared_ptr<platform::Autostart> autostart,
                                        std::shared_ptr<platform::CredentialStore> credentials);
// The endpoint as main_async claimed it: its name, and its listener, none while another agent
// holds it.
struct ClaimedEndpoint {
    std::string name;
    std::unique_ptr<platform::PipeListener> listener;
};
// The start-up sequence and the agent's life.
asio::awaitable<core::Res<>> run(Runtime rt, std::filesystem::path data_dir,
                                 ClaimedEndpoint claimed);

// What "--help" prints.
extern const std::string_view kUsage;
// The process entry with its arguments: "--help" or "-h" prints the usage and gives 0 without
// starting anything; any other argument is refused with the usage and 2, also without starting.
int main(int argc, const char* const* argv);
// The process entry; returns the exit status.
int main();
// The same on another clock and sleep: a benchmark runs the whole agent on a fast clock.
int main(const core::Clock& clock, Sleep sleep,
         std::function<platform::host::Services()> start_capture = {});

}  // namespace quorvel::agent
