// The store under a year of a heavy user: 100,000 segments, 20,000 entries, 200 rules.
// The store's own functions (the day and week reads, the segment writes of one flush) are
// measured beside the raw SQLite cost of the same statements (prepare, bind, step, read every
// column: quorvel/db/testing/baseline.hpp), and the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/testing/baseline.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::db::Db;
namespace activity = quorvel::db::activity;
namespace entries = quorvel::db::entries;
namespace baseline = quorvel::db::testing::baseline;

// All times in this file are milliseconds since the epoch, so kDay is one day in milliseconds.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kYearStart = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
constexpr int kSegments = 100'000;
constexpr int kEntries = 20'000;
constexpr int kRules = 200;
constexpr int kApps = 120;
constexpr int kHosts = 400;

// A weekday in the middle of the year and the week that starts on it.
constexpr std::int64_t kDayFrom = kYearStart + 180 * kDay;
// Reads ask for segments and entries started between kDayFrom and kDayTo (one day) or kWeekTo
// (seven days), well inside the filled year.
constexpr std::int64_t kDayTo = kDayFrom + kDay;
constexpr std::int64_t kWeekTo = kDayFrom + 7 * kDay;

// Used where a call reports only success as a bool; any failure aborts the whole run rather than
// timing an error path.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "db_bench: %s\n", what);
        std::abort();
    }
}

template <class R>
auto must(R r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "db_bench: %s: %s\n", what, r.error().text().c_str());
        std::abort();
    }
    return std::move(r).value();
}

// next_id counts flushes and sets each flush's times and new names; made counts the ids
// flush_with_db hands to write_segment.
struct Store {
    fs::path dir;
    Db db;
    std::int64_t next_id = 0;
    std::int64_t made = 0;  // ids handed to the store's inserts
};

// Set once by store() and deleted in main after all benchmarks have run.
Store* g_store = nullptr;

// Written through the store functions; every program and host is met in the year.
void fill(Db& db) {
    // A fixed seed, so every run writes the same rows.
    std::mt19937_64 rng(7);
    // One transaction around the whole fill, committed once at the end.
    auto tx = must(db.begin(), "begin");
    must(quorvel::db::projects::insert_client(db, "c", "Client", 0), "client");
    for (int p = 0; p < 40; ++p) {
        quorvel::db::ProjectEdit project{"p" + std::to_string(p),
                                         std::string("c"),
                                         "Project " + std::to_string(p),
                                         p % 8,
                                         true,
                                         {}};
        must(quorvel::db::projects::insert_project(db, project, 0), "project");
    }
    // 100,000 segments spread over the working hours of a year; a program's and a host's row
    // are written with the first segment of theirs, under ids of their own.
    std::vector<bool> app_seen(kApps), host_seen(kHosts);
    // Filled just before each write with the ids that write takes, in the order program row, host
    // row, segment; next_id pops them from the front in that order.
    std::deque<std::string> ids;
    const quorvel::db::NewId next_id = [&ids] {
        std::string id = std::move(ids.front());
        ids.pop_front();
        return id;
    };
    // per_day = 100000/365+1 = 274 and step = 36,000,000/274 = 131,386 ms, so each day's segments
    // run from 08:00 for about ten hours; 274 × 365 covers all 100,000 within the year.
    const int per_day = kSegments / 365 + 1;
    const std::int64_t step = 10 * 3'600'000 / per_day;
    for (int i = 0; i < kSegments; ++i) {
        const std::int64_t day = i / per_day;
        const std::int64_t start = kYearStart + day * kDay + 8 * 3'600'000 + (i % per_day) * step;
        // Shorter than step by under five seconds, so a segment ends before the next one starts.
        const std::int64_t length = step - static_cast<std::int64_t>(rng() % 5000);
        std::optional<std::size_t> host;
        // About one segment in three gets a host.
        if (rng() % 3 == 0) host = rng() % kHosts;
        const std::size_t app = rng() % kApps;
        quorvel::db::SegmentWrite seg;
        seg.device_id = "local";
        seg.started_at = start;
        seg.ended_at = start + length;
        seg.duration_ms = length;
        seg.tz_name = "Europe/Berlin";
        seg.exe_name = "app" + std::to_string(app) + ".exe";
        seg.display_name = "App " + std::to_string(app);
        seg.window_title = "Window title number " + std::to_string(rng() % 5000);
        if (host) seg.host = "host" + std::to_string(*host) + ".example.com";
        seg.close_reason = "focus";
        seg.created_at = start + length;
        // Checked before the flags below are set, so only a program's or host's first segment
        // queues its extra id.
        if (!app_seen[app]) ids.push_back("a" + std::to_string(app));
        if (host && !host_seen[*host]) ids.push_back("d" + std::to_string(*host));
        ids.push_back("s" + std::to_string(i));
        app_seen[app] = true;
        if (host) host_seen[*host] = true;
        must(activity::write_segment(db, seg, std::nullopt, next_id), "segment");
    }
    // entries_per_day = 20000/365+1 = 55 and entry_step = 654,545 ms; each entry lasts exactly one
    // step, so a day's entries sit back to back from 08:00.
    const int entries_per_day = kEntries / 365 + 1;
    const std::int64_t entry_step = 10 * 3'600'000 / entries_per_day;
    for (int i = 0; i < kEntries; ++i) {
        const std::int64_t start = kYearStart + (i / entries_per_day) * kDay + 8 * 3'600'000 +
                                   (i % entries_per_day) * entry_step;
        const quorvel::db::EntryRow entry{"e" + std::to_string(i),
                                          start,
                                          start + entry_step,
                                          "p" + std::to_string(rng() % 40),
                                          "Work on item " + std::to_string(i),
                                          "confirmed"};
        must(entries::insert_entry(db, entry, "Europe/Berlin", "auto", std::nullopt, std::nullopt,
                                   entries::SegmentLinks::None),
             "entry");
    }
    std::vector<quorvel::db::RuleRow> rules;
    for (int r = 0; r < kRules; ++r) {
        quorvel::db::RuleRow rule;
        rule.id = "r" + std::to_string(r);
        rule.matcher_json = R"({"any":false,"lines":[]})";
        rule.project_id = "p" + std::to_string(r % 40);
        rule.origin = "user";
        rules.push_back(std::move(rule));
    }
    // All 200 rules are written in one call, each tied to one of the 40 projects in turn.
    must(quorvel::db::rules::insert_rules_last(db, rules, 0), "rules");
    must(tx.commit(), "commit");
    // Runs after the commit, so it sees every row of the year.
    must(baseline::analyze(db), "analyze");
}

// Builds the store on first call; main calls it before any benchmark runs, so the fill is never
// timed. The static TempDir keeps the folder until the program ends.
Store& store() {
    if (g_store == nullptr) {
        static quorvel::core::testing::TempDir dir;  // gone when the program ends
        Db db = must(Db::open(dir / "quorvel.db"), "open");
        must(db.migrate(), "migrate");
        fill(db);
        g_store = new Store{dir.path(), std::move(db)};
    }
    return *g_store;
}

// Each store benchmark has a twin named with a trailing "Raw" running the same read on bare
// SQLite; RatioReporter pairs them by that name.
void BM_SegmentsDay(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(activity::segments_started_in(db, kDayFrom, kDayTo), "read"));
}
void BM_SegmentsDayRaw(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(baseline::segments_started_in(db, kDayFrom, kDayTo));
}
void BM_SegmentsWeek(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            must(activity::segments_started_in(db, kDayFrom, kWeekTo), "read"));
}
void BM_SegmentsWeekRaw(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(baseline::segments_started_in(db, kDayFrom, kWeekTo));
}
void BM_EntriesDay(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(entries::entries_started_in(db, kDayFrom, kDayTo), "read"));
}
void BM_EntriesDayRaw(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(baseline::entries_started_in(db, kDayFrom, kDayTo));
}
void BM_EntriesWeek(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(entries::entries_started_in(db, kDayFrom, kWeekTo), "read"));
}
void BM_EntriesWeekRaw(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(baseline::entries_started_in(db, kDayFrom, kWeekTo));
}

// --- one flush: five segments with their apps and domains, written by the store's
// `write_segment` (statement by statement, without a transaction) beside the same statements
// run raw ---

struct FlushSegment {
    std::string exe;
    std::string display;
    std::optional<std::string> host;
    std::int64_t start;
};

// Flushes start on day 400, past the filled year, one second apart per flush; the five segments
// start 150 ms apart and last 100 ms, so one flush spans 700 ms and never meets the next.
std::vector<FlushSegment> next_flush(Store& s) {
    std::vector<FlushSegment> out;
    const std::int64_t base = kYearStart + 400 * kDay + s.next_id * 1000;
    for (int i = 0; i < 5; ++i) {
        FlushSegment f;
        // Four known programs; the fifth is new every flush.
        f.exe =
            i < 4 ? "app" + std::to_string(i) + ".exe" : "new" + std::to_string(s.next_id) + ".exe";
        f.display = i < 4 ? "App " + std::to_string(i) : "New";
        // Segments 0, 2 and 4 get a host: two known ones and one new per flush.
        if (i % 2 == 0) {
            f.host = i < 4 ? "host" + std::to_string(i) + ".example.com"
                           : "new" + std::to_string(s.next_id) + ".example.com";
        }
        f.start = base + i * 150;
        out.push_back(std::move(f));
    }
    // Shared by both flush benchmarks, so raw and store flushes never reuse a time or a new name.
    ++s.next_id;
    return out;
}

quorvel::db::SegmentWrite flush_segment(const FlushSegment& f) {
    quorvel::db::SegmentWrite seg;
    seg.device_id = "local";
    seg.started_at = f.start;
    seg.ended_at = f.start + 100;
    seg.duration_ms = 100;
    seg.tz_name = "Europe/Berlin";
    seg.exe_name = f.exe;
    seg.display_name = f.display;
    seg.window_title = "A window";
    seg.host = f.host;
    seg.close_reason = "focus";
    seg.created_at = f.start + 100;
    return seg;
}

void flush_with_db(Store& s, const std::vector<FlushSegment>& list) {
    // "w" plus a counter that only grows, so ids stay unique over every flush of the run.
    const quorvel::db::NewId new_id = [&s] { return "w" + std::to_string(++s.made); };
    for (const auto& f : list)
        must(activity::write_segment(s.db, flush_segment(f), std::nullopt, new_id), "write");
}

// The same segments, each written by the statements write_segment runs, on bare SQLite.
void flush_raw(Store& s, const std::vector<FlushSegment>& list) {
    for (const auto& f : list) {
        // Built as "r<flush>-<start>", for example "r12-…", distinct for each segment because
        // starts differ within a flush and next_id differs between flushes.
        std::string n(1, 'r');  // appended, not chained: GCC 12 warns falsely at -O3
        n += std::to_string(s.next_id);
        n += '-';
        n += std::to_string(f.start);
        std::string error;
        // On failure the baseline's error text is the abort message.
        check(baseline::write_segment(s.db, flush_segment(f), n, &error), error.c_str());
    }
}

void BM_FlushFive(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) {
        // Building the segment list is left out of the timing; only the writes are measured.
        state.PauseTiming();
        auto list = next_flush(s);
        state.ResumeTiming();
        // Written rows stay in the store across iterations; they lie on day 400 and later, outside
        // the windows the reads ask for.
        flush_with_db(s, list);
    }
}
void BM_FlushFiveRaw(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) {
        state.PauseTiming();
        auto list = next_flush(s);
        state.ResumeTiming();
        flush_raw(s, list);
    }
}

BENCHMARK(BM_SegmentsDay);
BENCHMARK(BM_SegmentsDayRaw);
BENCHMARK(BM_SegmentsWeek);
BENCHMARK(BM_SegmentsWeekRaw);
BENCHMARK(BM_EntriesDay);
BENCHMARK(BM_EntriesDayRaw);
BENCHMARK(BM_EntriesWeek);
BENCHMARK(BM_EntriesWeekRaw);
BENCHMARK(BM_FlushFive);
BENCHMARK(BM_FlushFiveRaw);

// Prints each store figure beside its raw figure once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // OO_None turns off colour and other console options.
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // One figure per benchmark: the run itself, or the median of repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
                // Real time per iteration, in the run's own time unit.
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
                // One unit for the whole table, the last one seen; every benchmark here uses the
                // default unit.
                unit_ = benchmark::GetTimeUnitString(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-20s %14s %14s %8s\n", "operation", "store", "raw sqlite", "ratio");
        for (const auto& [name, time] : times_) {
            // Raw twins are only looked up, never printed as their own row.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, "Raw") == 0) continue;
            auto raw = times_.find(name + "Raw");
            if (raw == times_.end()) continue;
            // name.c_str() + 3 drops the "BM_" prefix; the ratio is store over raw, for example
            // 120 and 100 µs give 1.20x.
            std::printf("%-20s %11.1f %s %11.1f %s %7.2fx\n", name.c_str() + 3, time, unit_.c_str(),
                        raw->second, unit_.c_str(), time / raw->second);
        }
    }

  private:
    // Keyed by full benchmark name; std::map prints the rows in name order.
    std::map<std::string, double> times_;
    std::string unit_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    store();  // built once, outside every measurement
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The path is copied first because g_store is deleted next; deleting it closes the store
    // before its folder is removed, and the error code lets a failed removal pass quietly.
    fs::path dir = g_store->dir;
    delete g_store;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
