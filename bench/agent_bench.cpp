// The agent runtime: one capture tick with a day of segments in the store, load_blocks over a
// heavy day, the pipe round trip of system.version beside a raw echo over the same kind of
// socket, and the resident memory before and after eight hours of simulated capture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = quorvel::agent;
using quorvel::core::ManualClock;
using quorvel::core::SeededRandom;
using quorvel::core::testing::TempDir;

constexpr std::int64_t kDayStart = 1'740'960'000'000;  // 2025-03-03T00:00:00Z

// Returns the resident set size in KiB from the VmRSS line of /proc/self/status, skipping the six
// characters of "VmRSS:" so atol reads the number after the spaces; returns 0 when the file can't
// be opened or has no such line.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Each Rig has its own temporary directory and database, so no two benchmarks share a store; 8 *
// 3'600'000 ms starts the clock eight hours after kDayStart.
struct Rig : quorvel::agent::testing::CaptureFakes {
    TempDir dir;
    ManualClock clock{kDayStart + 8 * 3'600'000};
    SeededRandom random{1};
    std::shared_ptr<agent::State> state;
    std::unique_ptr<agent::capture_loop::Loop> loop;

    Rig() {
        auto db = quorvel::db::Db::open(dir / "quorvel.db");
        // The store must open and migrate before State is made on it; any failure aborts rather
        // than timing a half-built rig.
        if (!db || !db->migrate()) std::abort();
        auto made = agent::State::create(std::move(db).value(),
                                         agent::StateOptions{&clock, &random, "Europe/Berlin"});
        if (!made) std::abort();
        state = std::move(made).value();
        // The loop gets the shared state and the fake capture platform from CaptureFakes, whose
        // watcher is what focus() feeds.
        loop = std::make_unique<agent::capture_loop::Loop>(state, capture_platform());
    }

    // `n` stored segments of 20 programs, back to back from `from`.
    void store_segments(int n, std::int64_t from, std::int64_t each_ms) {
        // The fixed seed gives every run the same sequence of programs and titles.
        std::mt19937 rng(3);
        std::vector<quorvel::capture::ClosedSegment> made;
        for (int i = 0; i < n; ++i) {
            quorvel::capture::ClosedSegment c;
            const int app = static_cast<int>(rng() % 20);
            c.app = {"app" + std::to_string(app) + ".exe", "App " + std::to_string(app), {}};
            c.title = "Document " + std::to_string(rng() % 50) + " - project notes";
            c.started_at = from + i * each_ms;
            c.ended_at = c.started_at + each_ms;
            c.duration_ms = static_cast<std::uint64_t>(each_ms);
            made.push_back(std::move(c));
        }
        // Segments are handed to the segmenter, not written to the database; the benchmarks call
        // loop->flush() afterwards, before timing.
        state->capture.segmenter.lock()->give_back(std::move(made));
    }
    void focus(int n) {
        quorvel::platform::ForegroundChange c;
        c.exe_name = "app" + std::to_string(n % 20) + ".exe";
        c.display_name = "App";
        c.title = "Window " + std::to_string(n);
        c.at = clock.now_ms();
        // The handle follows the program, so each of the 20 exe names always has the same handle,
        // from 1 to 20.
        c.hwnd = static_cast<quorvel::platform::WindowHandle>(n % 20 + 1);
        watcher->push(std::move(c));
    }
};

void BM_CaptureTick_DayInStore(benchmark::State& st) {
    Rig rig;
    // 500 one-minute segments fill 500 minutes from kDayStart, and flushing them first keeps that
    // write out of the timed ticks.
    rig.store_segments(500, kDayStart, 60'000);
    if (!rig.loop->flush()) std::abort();
    int n = 0;
    for (auto _ : st) {
        // A new window every 30 ticks, that is every 60 s of the manual clock at 2,000 ms per
        // tick.
        if (n % 30 == 0) rig.focus(n);
        rig.loop->tick();
        rig.clock.advance(2000);
        ++n;
    }
}
BENCHMARK(BM_CaptureTick_DayInStore)->Unit(benchmark::kMicrosecond);

void BM_LoadBlocks_HeavyDay(benchmark::State& st) {
    Rig rig;
    // 2,000 × 43,000 ms = 86,000,000 ms, just under the 86,400,000 ms of the day.
    rig.store_segments(2000, kDayStart, 43'000);  // 2,000 segments across one day
    if (!rig.loop->flush()) std::abort();
    std::size_t groups = 0;
    for (auto _ : st) {
        // The store lock is held across both the query and load_blocks, so both count in the time.
        auto s = rig.state->store.lock();
        // The third bound reaches kLookBackMs before the day's start, past the day's own range.
        auto rows = quorvel::db::activity::segments_touching(
            s->db, kDayStart, kDayStart + 86'400'000, kDayStart - agent::day::kLookBackMs);
        if (!rows) std::abort();
        groups = agent::load_blocks(*rows, kDayStart, kDayStart + 86'400'000).size();
        benchmark::DoNotOptimize(groups);
    }
    // Only the last iteration's count is reported; nothing writes to the store inside the loop, so
    // each iteration reads the same rows.
    st.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_LoadBlocks_HeavyDay)->Unit(benchmark::kMillisecond);

void BM_Rss_EightHoursOfCapture(benchmark::State& st) {
    for (auto _ : st) {
        // The Rig is built before the first reading, so at_start already includes the database and
        // state, and the second reading shows what 14,400 ticks added.
        Rig rig;
        const long at_start = rss_kib();
        for (int i = 0; i < 8 * 1800; ++i) {       // a tick every 2 s for 8 hours
            if (i % 150 == 0) rig.focus(i / 150);  // a new window every 5 minutes
            rig.loop->tick();
            rig.clock.advance(2000);
        }
        st.counters["rss_start_kib"] = static_cast<double>(at_start);
        st.counters["rss_after_8h_kib"] = static_cast<double>(rss_kib());
    }
}
BENCHMARK(BM_Rss_EightHoursOfCapture)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- the pipe round trip ---

struct Server {
    TempDir dir;
    // Initialised from dir, which is declared first and so already exists.
    std::string endpoint = (dir / "agent.sock").string();
    asio::io_context io;
    std::thread thread;

    template <class Serve>
    explicit Server(Serve serve) {
        auto listener = quorvel::platform::host::bind_endpoint(io.get_executor(), endpoint);
        // Aborts both on a failed bind and on an empty listener.
        if (!listener || !*listener) std::abort();
        asio::co_spawn(io, serve(std::move(listener).value()), asio::detached);
        // The work guard keeps io.run() from returning while the serving coroutine waits with
        // nothing queued; only io.stop() ends it.
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    ~Server() {
        // Stopping first makes run() return, so the join below can finish.
        io.stop();
        thread.join();
    }
};

// Sends each frame back unchanged; ends on a read error, an empty read result or a failed write.
asio::awaitable<void> echo_connection(std::unique_ptr<quorvel::platform::IpcStream> s) {
    for (;;) {
        auto f = co_await quorvel::platform::ipc::read_frame(*s);
        if (!f || !*f) co_return;
        if (!co_await quorvel::platform::ipc::write_frame(*s, std::span<const std::uint8_t>(**f))) {
            co_return;
        }
    }
}

// Connects once, outside the timed loop, so each iteration times one request frame and one reply.
void round_trips(benchmark::State& st, const std::string& endpoint) {
    asio::io_context io;
    std::unique_ptr<quorvel::platform::IpcStream> stream;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await quorvel::platform::ipc::connect(endpoint);
            if (r) stream = std::move(r).value();
        },
        asio::detached);
    io.run();
    if (!stream) std::abort();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"system.version"})";
    for (auto _ : st) {
        // The previous run() returned once its coroutine finished, leaving io stopped; restart
        // lets it run again.
        io.restart();
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<bool> {
                if (!co_await quorvel::platform::ipc::write_frame(*stream, body)) co_return false;
                auto f = co_await quorvel::platform::ipc::read_frame(*stream);
                co_return f&&* f;
            },
            asio::use_future);
        io.run();
        // A failed write or missing reply aborts rather than timing a broken round trip.
        if (!done.get()) std::abort();
    }
}

void BM_Pipe_SystemVersion(benchmark::State& st) {
    Rig rig;
    auto state = rig.state;
    // Declared before server, so it is destroyed only after the server's thread has been joined.
    asio::thread_pool blocking(1);
    Server server([state, &blocking](std::unique_ptr<quorvel::platform::PipeListener> l) {
        return agent::transport::serve(std::move(l), state, blocking.get_executor());
    });
    round_trips(st, server.endpoint);
}
BENCHMARK(BM_Pipe_SystemVersion)->Unit(benchmark::kMicrosecond);

void BM_Pipe_RawEcho(benchmark::State& st) {
    // Accepts until accept fails, spawning each connection on the same executor so accepting goes
    // on while connections are served.
    Server server([](std::unique_ptr<quorvel::platform::PipeListener> l) -> asio::awaitable<void> {
        auto listener = std::move(l);
        for (;;) {
            auto s = co_await listener->accept();
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor,
                           echo_connection(std::move(s).value()), asio::detached);
        }
    });
    round_trips(st, server.endpoint);
}
BENCHMARK(BM_Pipe_RawEcho)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
