// The agent process measured from outside, as the system sees it: resident memory (VmRSS) and
// CPU time (user + system) right after start, after an idle hour of ticks, after eight hours of
// capture, and after a burst of 100,000 log lines has reached the file.
//
// Each run starts its own agent with its own data directory (AgentProcess):
// - quorvel-agent, the release program itself (QUORVEL_BENCH_AGENT may name another build of
//   it): after start, and after the burst;
// - quorvel-agent-fast-clock, the same start-up on a clock 1,000 times faster
//   (QUORVEL_BENCH_FAST_AGENT may name another build): after start, after one simulated hour,
//   and after the burst. The hour is over when system.health's lastHeartbeat lies an hour past
//   system.version's startedAt;
// - the same fast-clock agent with --capture (a scripted user switching windows every 30 s) on
//   a copy of the heavy-day store: after start and after eight simulated hours.
// The burst comes in over the pipe, through behaviour the agent has anyway: with QUORVEL_LOG at
// debug, a connection that announces a frame over the 8 MiB limit is closed with one debug line
// "connection closed", so 100,000 such connections make 100,000 lines for the agent's own log
// writer. Drained means all of them are in the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/ipc.hpp"

namespace {

namespace ipc = quorvel::platform::ipc;
using quorvel::agent::testing::AgentOptions;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::Usage;
using namespace std::chrono_literals;

constexpr int kBurstLines = 100'000;
constexpr int kBurstClients = 16;
constexpr std::int64_t kFastClockSpeed = 1'000;  // as in agent_fast_clock.cpp
constexpr std::chrono::milliseconds kHour = 1h;

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

template <class T>
T checked(quorvel::core::Res<T> r) {
    if (!r) throw std::runtime_error(r.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// 100,000 connections, a few at a time, each announcing a frame over the limit; returns once
// every "connection closed" line is in the log file.
void burst(AgentProcess& agent) {
    const std::size_t before = count_of(agent.log_text(), "connection closed");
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
                    auto stream = co_await ipc::connect(agent.endpoint());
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
    checked(agent.wait_until("the burst to reach the log file", [&] {
        return count_of(agent.log_text(), "connection closed") >= before + kBurstLines;
    }));
}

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
            auto agent = checked(AgentProcess::start({.exe = release_agent()}));
            const Usage start = checked(agent->usage());
            burst(*agent);
            const Usage after = checked(agent->usage());
            report(st, "start", start, Usage{});
            report(st, "burst", after, start);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_ReleaseAgent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FastClockAgent(benchmark::State& st) {
    for (auto _ : st) {
        try {
            auto agent = checked(AgentProcess::start({.exe = fast_clock_agent()}));
            const Usage start = checked(agent->usage());
            checked(agent->wait_for_heartbeat(kHour, kHour / kFastClockSpeed));
            const Usage hour = checked(agent->usage());
            burst(*agent);
            const Usage after = checked(agent->usage());
            report(st, "start", start, Usage{});
            report(st, "hour", hour, start);
            report(st, "burst", after, hour);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_FastClockAgent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time of the timeline's blocks on the days of [from, to] (UTC, as AgentProcess sets).
std::int64_t captured_ms(const AgentProcess& agent, std::int64_t from, std::int64_t to) {
    std::int64_t total = 0;
    for (std::int64_t day = from / 86'400'000; day <= to / 86'400'000; ++day) {
        auto blocks =
            agent.ask("timeline.blocks", R"({"at":)" + std::to_string(day * 86'400'000) + "}");
        if (!blocks) throw std::runtime_error("no timeline.blocks");
        for (const auto& b : *blocks)
            total += b["durationMs"].get<std::int64_t>();
    }
    return total;
}

void BM_FastClockCapture_HeavyDayStore(benchmark::State& st) {
    for (auto _ : st) {
        try {
            quorvel::core::testing::TempDir dir;
            checked(quorvel::agent::testing::make_heavy_day_file(dir / "heavy.db"));
            auto agent = checked(AgentProcess::start(
                {.exe = fast_clock_agent(), .args = {"--capture"}, .store = dir / "heavy.db"}));
            const Usage start = checked(agent->usage());
            checked(agent->wait_for_heartbeat(8 * kHour, 8 * kHour / kFastClockSpeed));
            const Usage hours = checked(agent->usage());
            const auto from = (*agent->ask("system.version"))["startedAt"].get<std::int64_t>();
            const auto to = (*agent->ask("system.health"))["lastHeartbeat"].get<std::int64_t>();
            report(st, "start", start, Usage{});
            report(st, "8h", hours, start);
            st.counters["captured_h"] =
                static_cast<double>(captured_ms(*agent, from, to)) / kHour.count();
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_FastClockCapture_HeavyDayStore)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
