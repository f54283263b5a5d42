// The timeline over the pipe on a heavy day (2,000 segments, 200 rules, 20,000 earlier entries
// filed as history: quorvel/agent/testing/heavy_day.hpp), beside the raw SQL read of the same
// rows.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/agent/sync/online.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/testing/baseline.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = quorvel::agent;
namespace db = quorvel::db;

// Both constants come from the heavy-day fixture, so every window below lines up with the rows
// write_heavy_day files: kDayStart is where the benchmarked day begins and kDay is its length in
// milliseconds.
constexpr std::int64_t kDayStart = quorvel::agent::testing::kHeavyDayStart;
constexpr std::int64_t kDay = quorvel::agent::testing::kDayMs;

// A database in its own temporary directory, filled with the heavy day and wrapped in agent State
// with a manual clock and seeded random, so every run sees the same rows and the same current
// time.
struct HeavyDay {
    // The process id keeps separate benchmark processes apart, and the instance counter keeps this
    // process's two fixtures (heavy and filed_alike) in different directories, e.g. ...-1234-0 and
    // ...-1234-1.
    fs::path dir =
        fs::temp_directory_path() /
        ("quorvel-bench-timeline-" + std::to_string(::getpid()) + "-" + std::to_string(count()++));
    // The clock stands 23 hours (23 × 3,600,000 ms) into the heavy day, so anything reading
    // now_ms(), such as the unfiled totals below, sees a point late in that day.
    quorvel::core::ManualClock clock{kDayStart + 23 * 3'600'000};
    quorvel::core::SeededRandom random{1};
    std::shared_ptr<agent::State> state;

    // A function-local static, so the counter exists before dir's initializer calls it.
    static int& count() {
        static int n = 0;
        return n;
    }
    // The steps run in order: wipe leftovers, migrate the schema before writing the heavy day, and
    // only then move the Db into State. Any failure aborts, since timings on a half-built database
    // would mean nothing.
    HeavyDay() {
        quorvel::platform::host::tune_allocator();  // as the agent does at start
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto opened = db::Db::open(dir / "quorvel.db");
        if (!opened || !opened->migrate()) std::abort();
        if (!quorvel::agent::testing::write_heavy_day(*opened)) std::abort();
        auto made = agent::State::create(std::move(opened).value(),
                                         agent::StateOptions{&clock, &random, "UTC"});
        if (!made) std::abort();
        state = std::move(made).value();
    }
    // Runs at static destruction after all benchmarks, removing the database files with the
    // directory.
    ~HeavyDay() { fs::remove_all(dir); }
};

// Built on first call and shared by every benchmark that uses it, so the heavy day is written once
// per process. The setup falls before the first measured loop, outside the timing.
HeavyDay& heavy() {
    static HeavyDay day;
    return day;
}

// The heavy day with its newest 4,000 filings made of windows like the day's own (titles
// "Document N - project notes", each program filed mostly to one project): every block then
// shares tokens with every example, as when the person files through the timeline.
bool file_alike(HeavyDay& d) {
    // The store stays locked for all 4,000 inserts.
    auto s = d.state->store.lock();
    for (int i = 0; i < 4'000; ++i) {
        // The index cycles through 20 programs. Every fourth program (app0, app4, ..., app16) also
        // gets a host, so 5 of the 20 have one.
        const int app = i % 20;
        db::ExampleRow x;
        x.exe_name = "app" + std::to_string(app) + ".exe";
        x.window_title = "Document " + std::to_string(1'000 + i) + " - project notes";
        if (app % 4 == 0) x.host = "site" + std::to_string(app) + ".example";
        // The id joins program, title and host with '|', and an absent host becomes empty: i=1
        // gives "app1.exe|Document 1001 - project notes|".
        x.id = x.exe_name + "|" + x.window_title + "|" + x.host.value_or("");
        // i is a multiple of 10 only when app is 0 or 10, so those two programs always go to
        // project-1 and project-11. Every other program goes to its own number, e.g. i=3 goes to
        // project-3.
        x.project_id = "project-" + std::to_string(i % 10 == 0 ? (app + 1) % 20 : app);
        // Each filing is one minute earlier than the last, and all fall before the day: i=0 at
        // kDayStart−60,000 and i=3,999 at kDayStart−240,000,000 (4,000 minutes).
        x.at = kDayStart - (i + 1) * 60'000LL;
        if (!db::learning::insert_example(s->db, x)) std::abort();
    }
    // The result only initialises the static flag in filed_alike, because failures abort.
    return true;
}

// A second fixture, apart from heavy(), so the extra filings leave the other benchmarks' data
// unchanged. The static flag runs file_alike once, after the day is built.
HeavyDay& filed_alike() {
    static HeavyDay day;
    static const bool filed = file_alike(day);
    (void)filed;
    return day;
}

// Serves the agent's transport on a local endpoint from its own thread, so the pipe benchmarks pay
// for framing, the socket and the hop between threads.
struct Server {
    // Only the process id names this directory. Each Server is built and torn down inside one
    // round_trips call.
    fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-timeline-pipe-" + std::to_string(::getpid()));
    std::string endpoint;
    asio::io_context io;
    // A one-thread pool passed to serve as its blocking executor, separate from the io_context
    // that runs the socket.
    asio::thread_pool blocking{1};
    std::thread thread;

    explicit Server(std::shared_ptr<agent::State> state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        endpoint = (dir / "agent.sock").string();
        // Bound on the constructor's thread, so the endpoint exists before any client connects.
        auto listener = quorvel::platform::host::bind_endpoint(io.get_executor(), endpoint);
        // Both the outer result and the listener it holds must be set.
        if (!listener || !*listener) std::abort();
        asio::co_spawn(io,
                       agent::transport::serve(std::move(listener).value(), std::move(state),
                                               blocking.get_executor()),
                       asio::detached);
        // The thread captures this, so the destructor must join it before any member is destroyed.
        thread = std::thread([this] {
            // The work guard keeps run() from returning when there is no work, so only io.stop()
            // ends the thread.
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    // stop() makes run() return, join() waits for the thread, and only then is the directory
    // removed.
    ~Server() {
        io.stop();
        thread.join();
        fs::remove_all(dir);
    }
};

// Times whole request/answer round trips over one connection made before the loop, so the cost of
// connecting stays out of the measurement.
void round_trips(benchmark::State& st, const std::string& body) {
    Server server(heavy().state);
    asio::io_context io;
    std::unique_ptr<quorvel::platform::IpcStream> stream;
    // The connect coroutine is the only work on this local io_context, so io.run() returns as soon
    // as it finishes.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await quorvel::platform::ipc::connect(server.endpoint);
            if (r) stream = std::move(r).value();
        },
        asio::detached);
    io.run();
    // A failed connect leaves stream null.
    if (!stream) std::abort();
    std::size_t bytes = 0;
    for (auto _ : st) {
        // run() has already returned out of work, so without restart() the next run() would return
        // at once.
        io.restart();
        // io.run() drives the coroutine on this thread, so the future is ready by the time
        // done.get() is called.
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::size_t> {
                if (!co_await quorvel::platform::ipc::write_frame(*stream, body)) co_return 0;
                auto f = co_await quorvel::platform::ipc::read_frame(*stream);
                // Zero stands for any failure: a failed write, a failed read, or a read that
                // yields no frame.
                co_return f&&* f ? (*f)->size() : 0;
            },
            asio::use_future);
        io.run();
        bytes = done.get();
        if (bytes == 0) std::abort();
    }
    // Only the last answer's size is reported.
    st.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The tail shared by the pipe request bodies: the params object and the envelope's closing brace.
// The requests differ only in the method before it.
const std::string kParams = R"(,"params":{"date":"2025-03-03"}})";

void BM_Pipe_TimelineDay(benchmark::State& st) {
    round_trips(st, R"({"jsonrpc":"2.0","id":1,"method":"timeline.day")" + kParams);
}
BENCHMARK(BM_Pipe_TimelineDay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pipe_TimelineWeek(benchmark::State& st) {
    round_trips(st, R"({"jsonrpc":"2.0","id":1,"method":"timeline.week")" + kParams);
}
BENCHMARK(BM_Pipe_TimelineWeek)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pipe_TimelineBlocks(benchmark::State& st) {
    round_trips(st, R"({"jsonrpc":"2.0","id":1,"method":"timeline.blocks")" + kParams);
}
BENCHMARK(BM_Pipe_TimelineBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The method in the benchmark's process, without the pipe: what the request costs the agent.
void in_process(benchmark::State& st, const char* method, HeavyDay& h = heavy()) {
    // The request is built once, and every iteration dispatches the same one. The default fixture
    // argument is evaluated per call, so heavy() is built on first use.
    agent::Request request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = method;
    request.params = quorvel::core::json::Value{{"date", "2025-03-03"}};
    for (auto _ : st) {
        // A missing answer aborts. The size goes through DoNotOptimize so the answer's work cannot
        // be optimised away.
        auto answer = agent::handlers::dispatch(*h.state, request);
        if (!answer) std::abort();
        benchmark::DoNotOptimize(answer->size());
    }
}

void BM_InProcess_TimelineDay(benchmark::State& st) {
    in_process(st, "timeline.day");
}
BENCHMARK(BM_InProcess_TimelineDay)->Unit(benchmark::kMillisecond);

void BM_InProcess_TimelineWeek(benchmark::State& st) {
    in_process(st, "timeline.week");
}
BENCHMARK(BM_InProcess_TimelineWeek)->Unit(benchmark::kMillisecond);

// export.csv of the heavy day and the 60 days of entries before it, and the raw read of its rows
// beside it (baseline::RawReads): the pair a profile of the export compares.
void BM_InProcess_ExportCsv(benchmark::State& st) {
    auto& h = heavy();
    agent::Request request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = "export.csv";
    // Same request shape as in_process, but with a from/to range in place of a single date.
    request.params = quorvel::core::json::Value{{"from", "2024-12-01"}, {"to", "2025-03-03"}};
    for (auto _ : st) {
        auto answer = agent::handlers::dispatch(*h.state, request);
        if (!answer) std::abort();
        benchmark::DoNotOptimize(answer->size());
    }
}
BENCHMARK(BM_InProcess_ExportCsv)->Unit(benchmark::kMillisecond);

// The methods that suggest: every block scored against the rules and the earlier filings.
void BM_InProcess_SuggestionsList(benchmark::State& st) {
    in_process(st, "suggestions.list");
}
BENCHMARK(BM_InProcess_SuggestionsList)->Unit(benchmark::kMillisecond);

void BM_InProcess_TimelineBlocks(benchmark::State& st) {
    in_process(st, "timeline.blocks");
}
BENCHMARK(BM_InProcess_TimelineBlocks)->Unit(benchmark::kMillisecond);

void BM_InProcess_TimelineAway(benchmark::State& st) {
    in_process(st, "timeline.away");
}
BENCHMARK(BM_InProcess_TimelineAway)->Unit(benchmark::kMillisecond);

void BM_InProcess_TimelineRibbon(benchmark::State& st) {
    in_process(st, "timeline.ribbon");
}
BENCHMARK(BM_InProcess_TimelineRibbon)->Unit(benchmark::kMillisecond);

void BM_InProcess_RulesList(benchmark::State& st) {
    in_process(st, "rules.list");
}
BENCHMARK(BM_InProcess_RulesList)->Unit(benchmark::kMillisecond);

void BM_InProcess_SuggestionsList_FiledAlike(benchmark::State& st) {
    in_process(st, "suggestions.list", filed_alike());
}
BENCHMARK(BM_InProcess_SuggestionsList_FiledAlike)->Unit(benchmark::kMillisecond);

void BM_InProcess_TimelineBlocks_FiledAlike(benchmark::State& st) {
    in_process(st, "timeline.blocks", filed_alike());
}
BENCHMARK(BM_InProcess_TimelineBlocks_FiledAlike)->Unit(benchmark::kMillisecond);

// The portal's unfiled totals of the heavy day and the 30 days of history before it.
void BM_InProcess_UnfiledDays(benchmark::State& st) {
    auto& h = heavy();
    for (auto _ : st) {
        // The fixture's manual clock supplies now, so every iteration asks about the same moment.
        auto days = agent::online::unfiled_days(*h.state, h.clock.now_ms());
        if (!days) std::abort();
        benchmark::DoNotOptimize(days->all.size());
    }
}
BENCHMARK(BM_InProcess_UnfiledDays)->Unit(benchmark::kMillisecond);

// The same rows on bare SQLite: the day's (or week's) segments from the look-back on and the
// entries that start in it, each row read once.
void BM_RawBare_Day(benchmark::State& st) {
    auto& h = heavy();
    for (auto _ : st) {
        // The lock is taken in each iteration, so its cost is part of the timing.
        auto s = h.state->store.lock();
        // The two counts are summed only to give DoNotOptimize one value. Segments are read from
        // kLookBackMs before the day so that ones starting earlier are included.
        benchmark::DoNotOptimize(
            db::testing::baseline::segments_started_in(s->db, kDayStart - agent::day::kLookBackMs,
                                                       kDayStart + kDay) +
            db::testing::baseline::entries_started_in(s->db, kDayStart, kDayStart + kDay));
    }
}
BENCHMARK(BM_RawBare_Day)->Unit(benchmark::kMillisecond);

void BM_RawBare_Week(benchmark::State& st) {
    auto& h = heavy();
    // Six days back plus the day itself make seven days.
    const std::int64_t from = kDayStart - 6 * kDay;
    for (auto _ : st) {
        auto s = h.state->store.lock();
        benchmark::DoNotOptimize(
            db::testing::baseline::segments_started_in(s->db, from - agent::day::kLookBackMs,
                                                       kDayStart + kDay) +
            db::testing::baseline::entries_started_in(s->db, from, kDayStart + kDay));
    }
}
BENCHMARK(BM_RawBare_Week)->Unit(benchmark::kMillisecond);

// The rows and columns the day's and the week's totals read, on bare SQLite with their
// statements kept, on a reader connection as the agent reads them (baseline::RawReads).
void raw_totals(benchmark::State& st, std::int64_t from) {
    auto& h = heavy();
    // A separate reader connection on the same file, opened outside the loop. RawReads keeps its
    // statements across iterations.
    auto reader = db::Db::open_reader(h.dir / "quorvel.db");
    if (!reader) std::abort();
    db::testing::baseline::RawReads raw(*reader);
    for (auto _ : st)
        benchmark::DoNotOptimize(raw.totals(from, kDayStart + kDay, agent::day::kLookBackMs));
}

void BM_RawReads_Day(benchmark::State& st) {
    raw_totals(st, kDayStart);
}
BENCHMARK(BM_RawReads_Day)->Unit(benchmark::kMillisecond);

void BM_RawReads_Week(benchmark::State& st) {
    raw_totals(st, kDayStart - 6 * kDay);
}
BENCHMARK(BM_RawReads_Week)->Unit(benchmark::kMillisecond);

void BM_RawReads_Export(benchmark::State& st) {
    auto& h = heavy();
    auto reader = db::Db::open_reader(h.dir / "quorvel.db");
    if (!reader) std::abort();
    db::testing::baseline::RawReads raw(*reader);
    // 92 days before kDayStart, the same range the export request uses.
    const std::int64_t from = kDayStart - 92 * kDay;  // 2024-12-01
    for (auto _ : st)
        benchmark::DoNotOptimize(raw.exported(from, kDayStart + kDay));
}
BENCHMARK(BM_RawReads_Export)->Unit(benchmark::kMillisecond);

// The rows behind one day: its segments and its entries.
void read_rows(db::Db& d, std::int64_t from, std::int64_t to) {
    // The look-back bound is the earliest segment start considered, so segments that began before
    // from but reach into the window are read.
    auto segments = db::activity::segments_touching(d, from, to, from - agent::day::kLookBackMs);
    auto entries = db::entries::entries_started_in(d, from, to);
    if (!segments || !entries) std::abort();
    benchmark::DoNotOptimize(segments->size() + entries->size());
}

void BM_RawRead_Day(benchmark::State& st) {
    auto& h = heavy();
    for (auto _ : st) {
        auto s = h.state->store.lock();
        read_rows(s->db, kDayStart, kDayStart + kDay);
    }
}
BENCHMARK(BM_RawRead_Day)->Unit(benchmark::kMillisecond);

void BM_RawRead_Week(benchmark::State& st) {
    auto& h = heavy();
    for (auto _ : st) {
        auto s = h.state->store.lock();
        // d runs from 6 to 0, giving seven consecutive days that end with the heavy day: d=6 reads
        // [kDayStart−6·kDay, kDayStart−5·kDay) and d=0 reads [kDayStart, kDayStart+kDay). Each day
        // applies its own look-back.
        for (int d = 6; d >= 0; --d)
            read_rows(s->db, kDayStart - d * kDay, kDayStart - (d - 1) * kDay);
    }
}
BENCHMARK(BM_RawRead_Week)->Unit(benchmark::kMillisecond);

}  // namespace

// Benchmark registrations are static objects, so the benchmarks defined after this line are
// registered and run too.
BENCHMARK_MAIN();

// A method in the benchmark's process and the raw read of its rows, alternating in slices of 25
// calls on this thread's CPU clock, so both run at whatever speed the processor has that moment;
// the counter is the ratio of their sums. Run pinned (taskset) to keep to one processor.
template <class Raw>
void against_raw(benchmark::State& st, const char* method, quorvel::core::json::Value params,
                 const Raw& read) {
    // The raw side reads through its own reader connection while the method goes through State.
    auto& h = heavy();
    auto reader = db::Db::open_reader(h.dir / "quorvel.db");
    if (!reader) std::abort();
    db::testing::baseline::RawReads raw(*reader);
    agent::Request request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = method;
    request.params = std::move(params);
    // Thread CPU time in milliseconds, so time spent descheduled or waiting counts on neither
    // side.
    const auto cpu_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    double method_ms = 0;
    double raw_ms = 0;
    // Each iteration is one slice of 25 method calls followed by 25 raw reads. The two sums grow
    // over all iterations.
    for (auto _ : st) {
        const double t0 = cpu_ms();
        for (int i = 0; i < 25; ++i) {
            auto answer = agent::handlers::dispatch(*h.state, request);
            if (!answer) std::abort();
            benchmark::DoNotOptimize(answer->size());
        }
        const double t1 = cpu_ms();
        for (int i = 0; i < 25; ++i)
            benchmark::DoNotOptimize(read(raw));
        method_ms += t1 - t0;
        raw_ms += cpu_ms() - t1;
    }
    // For example, 120 ms of method time against 40 ms of raw reads gives 3.0.
    st.counters["ratio"] = method_ms / raw_ms;
}

void BM_AgainstRaw_TimelineDay(benchmark::State& st) {
    against_raw(st, "timeline.day", quorvel::core::json::Value{{"date", "2025-03-03"}},
                [](db::testing::baseline::RawReads& raw) {
                    // The same window and look-back that timeline.day reads.
                    return raw.totals(kDayStart, kDayStart + kDay, agent::day::kLookBackMs);
                });
}
BENCHMARK(BM_AgainstRaw_TimelineDay)->Unit(benchmark::kMillisecond);

void BM_AgainstRaw_ExportCsv(benchmark::State& st) {
    against_raw(st, "export.csv",
                quorvel::core::json::Value{{"from", "2024-12-01"}, {"to", "2025-03-03"}},
                [](db::testing::baseline::RawReads& raw) {
                    // The same 92-day range as the export request.
                    return raw.exported(kDayStart - 92 * kDay, kDayStart + kDay);
                });
}
BENCHMARK(BM_AgainstRaw_ExportCsv)->Unit(benchmark::kMillisecond);
