// The timeline over the pipe on a heavy day (2,000 segments, 200 rules, 20,000 earlier entries
// filed as history), beside the raw SQL read of the same rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "quorvel/agent/state.hpp"
#include "quorvel/agent/transport.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/stored.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = quorvel::agent;
namespace db = quorvel::db;
namespace intel = quorvel::intelligence;

constexpr std::int64_t kDayStart = 1'740'960'000'000;  // 2025-03-03T00:00:00Z
constexpr std::int64_t kDay = 86'400'000;

struct HeavyDay {
    fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-timeline-" + std::to_string(::getpid()));
    quorvel::core::ManualClock clock{kDayStart + 23 * 3'600'000};
    quorvel::core::SeededRandom random{1};
    std::shared_ptr<agent::State> state;

    HeavyDay() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto opened = db::Db::open(dir / "quorvel.db");
        if (!opened || !opened->migrate()) std::abort();
        auto made = agent::State::create(std::move(opened).value(),
                                         agent::StateOptions{&clock, &random, "UTC"});
        if (!made) std::abort();
        state = std::move(made).value();
        auto s = state->store.lock();
        db::Db& d = s->db;
        if (!d.execute_batch("BEGIN")) std::abort();
        std::mt19937 rng(3);
        for (int p = 0; p < 20; ++p) {
            db::ProjectEdit e;
            e.id = "project-" + std::to_string(p);
            e.name = "Project " + std::to_string(p);
            e.billable_by_default = p % 2 == 0;
            if (!db::projects::insert_project(d, e, 1)) std::abort();
        }
        // 2,000 segments across the day, 43 s each, of 20 programs.
        for (int i = 0; i < 2000; ++i) {
            db::SegmentWrite w;
            const int app = static_cast<int>(rng() % 20);
            w.device_id = "local";
            w.started_at = kDayStart + i * 43'000LL;
            w.ended_at = w.started_at + 43'000;
            w.duration_ms = 43'000;
            w.tz_name = "UTC";
            w.exe_name = "app" + std::to_string(app) + ".exe";
            w.display_name = "App " + std::to_string(app);
            w.window_title = "Document " + std::to_string(rng() % 50) + " - project notes";
            if (app % 4 == 0) w.host = "site" + std::to_string(app) + ".example";
            w.close_reason = "focus";
            w.created_at = *w.ended_at;
            if (!db::activity::write_segment(d, w, std::nullopt, [&] { return state->new_id(); }))
                std::abort();
        }
        // 200 rules; the last few match some programs, so most blocks walk them all.
        std::vector<db::RuleRow> rules;
        for (int r = 0; r < 200; ++r) {
            db::RuleRow row;
            row.id = "rule-" + std::to_string(r);
            const std::string value = r >= 195 ? "app" + std::to_string(r - 195) + ".exe"
                                               : "nothing-" + std::to_string(r);
            row.matcher_json = *intel::Stored::to_json(intel::Matcher::all({intel::Line::with_value(
                r % 2 ? intel::Field::Title : intel::Field::App, intel::Op::Contains, value)}));
            row.project_id = "project-" + std::to_string(r % 20);
            row.origin = "user";
            rules.push_back(std::move(row));
        }
        if (!db::rules::insert_rules_last(d, rules, 1)) std::abort();
        // 20,000 earlier entries over the 60 days before, each filed with its example.
        for (int i = 0; i < 20'000; ++i) {
            const std::int64_t start = kDayStart - 60 * kDay + i * (60 * kDay / 20'000);
            const int app = static_cast<int>(rng() % 20);
            db::EntryRow e{"entry-" + std::to_string(i),
                           start,
                           start + 200'000,
                           "project-" + std::to_string(rng() % 20),
                           "",
                           "confirmed"};
            if (!db::entries::insert_entry(d, e, "UTC", "auto", std::nullopt, std::nullopt))
                std::abort();
            db::ExampleRow x;
            x.exe_name = "app" + std::to_string(app) + ".exe";
            x.window_title =
                "Document " + std::to_string(rng() % 400) + " - ticket " + std::to_string(i % 997);
            x.id = x.exe_name + "|" + x.window_title + "|";
            x.project_id = *e.project_id;
            x.at = start;
            if (!db::learning::insert_example(d, x)) std::abort();
        }
        // A working day of entries covering part of the activity.
        for (int i = 0; i < 40; ++i) {
            const std::int64_t start = kDayStart + i * 1'800'000LL;
            db::EntryRow e{"today-" + std::to_string(i),        start, start + 900'000,
                           "project-" + std::to_string(i % 20), "",    "confirmed"};
            if (!db::entries::insert_entry(d, e, "UTC", "auto", std::nullopt, std::nullopt))
                std::abort();
        }
        if (!d.execute_batch("COMMIT")) std::abort();
    }
    ~HeavyDay() { fs::remove_all(dir); }
};

HeavyDay& heavy() {
    static HeavyDay day;
    return day;
}

struct Server {
    fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-timeline-pipe-" + std::to_string(::getpid()));
    std::string endpoint;
    asio::io_context io;
    asio::thread_pool blocking{1};
    std::thread thread;

    explicit Server(std::shared_ptr<agent::State> state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        endpoint = (dir / "agent.sock").string();
        auto listener = quorvel::platform::host::bind_endpoint(io.get_executor(), endpoint);
        if (!listener || !*listener) std::abort();
        asio::co_spawn(io,
                       agent::transport::serve(std::move(listener).value(), std::move(state),
                                               blocking.get_executor()),
                       asio::detached);
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    ~Server() {
        io.stop();
        thread.join();
        fs::remove_all(dir);
    }
};

void round_trips(benchmark::State& st, const std::string& body) {
    Server server(heavy().state);
    asio::io_context io;
    std::unique_ptr<quorvel::platform::IpcStream> stream;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await quorvel::platform::ipc::connect(server.endpoint);
            if (r) stream = std::move(r).value();
        },
        asio::detached);
    io.run();
    if (!stream) std::abort();
    std::size_t bytes = 0;
    for (auto _ : st) {
        io.restart();
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::size_t> {
                if (!co_await quorvel::platform::ipc::write_frame(*stream, body)) co_return 0;
                auto f = co_await quorvel::platform::ipc::read_frame(*stream);
                co_return f&&* f ? (*f)->size() : 0;
            },
            asio::use_future);
        io.run();
        bytes = done.get();
        if (bytes == 0) std::abort();
    }
    st.counters["answer_bytes"] = static_cast<double>(bytes);
}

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

// The rows behind one day: its segments and its entries.
void read_rows(db::Db& d, std::int64_t from, std::int64_t to) {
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
        for (int d = 6; d >= 0; --d)
            read_rows(s->db, kDayStart - d * kDay, kDayStart - (d - 1) * kDay);
    }
}
BENCHMARK(BM_RawRead_Week)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
