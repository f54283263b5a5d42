// The agent process measured from outside, as the system sees it: resident memory (VmRSS) and
// CPU time (user + system) right after start, after an idle hour of ticks, and after a burst of
// 100,000 log lines has reached the file.
//
// Two programs run, each with a fresh data directory:
// - quorvel-agent, the release program itself (QUORVEL_BENCH_AGENT may name another build of
//   it): after start, and after the burst;
// - quorvel-agent-fast-clock, the same start-up on a clock 1,000 times faster
//   (QUORVEL_BENCH_FAST_AGENT may name another build): after start, after one simulated hour,
//   and after the burst. The hour is over when system.health's
//   lastHeartbeat lies an hour past system.version's startedAt.
// The burst comes in over the pipe, through behaviour the agent has anyway: with QUORVEL_LOG at
// debug, a connection that announces a frame over the 8 MiB limit is closed with one debug line
// "connection closed", so 100,000 such connections make 100,000 lines for the agent's own log
// writer. Drained means all of them are in the file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quorvel/core/json.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/ipc.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ipc = quorvel::platform::ipc;
using quorvel::core::json::Value;
using namespace std::chrono_literals;

constexpr int kBurstLines = 100'000;
constexpr int kBurstClients = 16;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kFastClockSpeed = 1'000;  // as in agent_fast_clock.cpp
constexpr auto kPatience = 180s;  // a figure that takes longer than this is a broken run

struct Usage {
    long rss_kib = 0;
    double cpu_ms = 0;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A running agent with its own data directory and runtime folder.
class Agent {
  public:
    explicit Agent(const std::string& exe) {
        fs::create_directories(work_ / "run");
        fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        spawn(exe);
        wait_until("the agent to listen", [&] { return endpoint_from_log(); });
        wait_until("an answer on the pipe", [&] { return ask("system.version").has_value(); });
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    Usage usage() const {
        Usage u;
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
        }
        // Fields after the command's closing parenthesis start with the state (field 3);
        // utime and stime are fields 14 and 15.
        const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.size() < 13 || u.rss_kib == 0) throw std::runtime_error("the agent is gone");
        const double ticks = std::stod(f[11]) + std::stod(f[12]);
        u.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return u;
    }

    // One request over the pipe; the result, or none when there was no answer.
    std::optional<Value> ask(const std::string& method) const {
        asio::io_context io;
        auto answer = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::optional<Value>> {
                auto stream = co_await ipc::connect(endpoint_);
                if (!stream) co_return std::nullopt;
                const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
                if (!co_await ipc::write_frame(**stream, body)) co_return std::nullopt;
                auto frame = co_await ipc::read_frame(**stream);
                if (!frame || !*frame) co_return std::nullopt;
                auto v = quorvel::core::json::parse(std::string_view(
                    reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
                if (!v || !v->contains("result")) co_return std::nullopt;
                co_return (*v)["result"];
            },
            asio::use_future);
        io.run();
        return answer.get();
    }

    // 100,000 connections, a few at a time, each announcing a frame over the limit; returns
    // once every "connection closed" line is in the log file.
    void burst() {
        const std::size_t before = log_count("connection closed");
        asio::io_context io;
        int started = 0;
        bool failed = false;
        for (int c = 0; c < kBurstClients; ++c) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const std::uint8_t too_long[4] = {0xff, 0xff, 0xff, 0xff};
                    std::uint8_t rest[1];
                    while (started < kBurstLines && !failed) {
                        ++started;
                        auto stream = co_await ipc::connect(endpoint_);
                        if (!stream) {
                            failed = true;
                            co_return;
                        }
                        co_await (*stream)->write(too_long);
                        co_await (*stream)->read(rest);  // the agent closes without an answer
                    }
                },
                asio::detached);
        }
        io.run();
        if (failed) throw std::runtime_error("could not connect to the agent");
        wait_until("the burst to reach the log file",
                   [&] { return log_count("connection closed") >= before + kBurstLines; });
    }

    // Waits for the simulated hour: the heartbeat an hour past the start. The pipe is asked
    // only once the hour should be over, so serving requests does not colour the idle figure.
    void idle_hour() {
        const auto started = ask("system.version");
        if (!started) throw std::runtime_error("no system.version");
        const std::int64_t from = (*started)["startedAt"].get<std::int64_t>();
        std::this_thread::sleep_for(std::chrono::milliseconds(kHourMs / kFastClockSpeed));
        wait_until("an hour of heartbeats", [&] {
            auto health = ask("system.health");
            if (!health || !(*health)["lastHeartbeat"].is_number()) return false;
            return (*health)["lastHeartbeat"].get<std::int64_t>() >= from + kHourMs;
        });
    }

  private:
    void spawn(const std::string& exe) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view kv(*e);
            if (kv.starts_with("QUORVEL_") || kv.starts_with("XDG_RUNTIME_DIR=")) continue;
            env.emplace_back(kv);
        }
        env.push_back("QUORVEL_DATA_DIR=" + (work_ / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (work_ / "run").string());
        env.push_back("QUORVEL_LOG=quorvel_agent=debug");
        std::vector<char*> envp;
        for (auto& kv : env)
            envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::string path = exe;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (work_ / "out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work_ / "data" / "logs", ec))
            all += read_file(e.path());
        return all;
    }
    std::size_t log_count(std::string_view needle) const { return count_of(log_text(), needle); }

    bool endpoint_from_log() {
        const std::string text = log_text();
        const std::string key = "listening endpoint=\"";
        const auto at = text.find(key);
        if (at == std::string::npos) return false;
        const auto end = text.find('"', at + key.size());
        endpoint_ = text.substr(at + key.size(), end - at - key.size());
        return true;
    }

    template <class Ready>
    void wait_until(const char* what, Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!ready()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error(std::string("the agent ended while waiting for ") + what +
                                         ": " + read_file(work_ / "out"));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(std::string("gave up waiting for ") + what);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    quorvel::core::testing::TempDir work_;
    pid_t pid_ = -1;
    std::string endpoint_;
};

// Other builds may be measured in place of the ones built here, for a figure before a change.
std::string release_agent() {
    if (const char* e = std::getenv("QUORVEL_BENCH_AGENT")) return e;
    return QUORVEL_AGENT_EXE;
}
std::string fast_clock_agent() {
    if (const char* e = std::getenv("QUORVEL_BENCH_FAST_AGENT")) return e;
    return QUORVEL_FAST_AGENT_EXE;
}

void report(benchmark::State& st, const char* phase, const Usage& at, const Usage& since) {
    st.counters[std::string("rss_") + phase + "_kib"] = static_cast<double>(at.rss_kib);
    st.counters[std::string("cpu_") + phase + "_ms"] = at.cpu_ms - since.cpu_ms;
}

void BM_ReleaseAgent(benchmark::State& st) {
    for (auto _ : st) {
        try {
            Agent agent(release_agent());
            const Usage start = agent.usage();
            agent.burst();
            const Usage burst = agent.usage();
            report(st, "start", start, Usage{});
            report(st, "burst", burst, start);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_ReleaseAgent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FastClockAgent(benchmark::State& st) {
    for (auto _ : st) {
        try {
            Agent agent(fast_clock_agent());
            const Usage start = agent.usage();
            agent.idle_hour();
            const Usage hour = agent.usage();
            agent.burst();
            const Usage burst = agent.usage();
            report(st, "start", start, Usage{});
            report(st, "hour", hour, start);
            report(st, "burst", burst, hour);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_FastClockAgent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
