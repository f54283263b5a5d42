// The store under a year of a heavy user: 100,000 segments, 20,000 entries, 200 rules.
// The store's own functions (the day and week reads, the segment writes of one flush) are
// measured beside the raw SQLite cost of the same statements (prepare, bind, step, read every
// column), and the ratio is printed at the end.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::db::Db;
namespace activity = quorvel::db::activity;
namespace entries = quorvel::db::entries;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kYearStart = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
constexpr int kSegments = 100'000;
constexpr int kEntries = 20'000;
constexpr int kRules = 200;
constexpr int kApps = 120;
constexpr int kHosts = 400;

// A weekday in the middle of the year and the week that starts on it.
constexpr std::int64_t kDayFrom = kYearStart + 180 * kDay;
constexpr std::int64_t kDayTo = kDayFrom + kDay;
constexpr std::int64_t kWeekTo = kDayFrom + 7 * kDay;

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

struct Store {
    fs::path dir;
    Db db;
    std::int64_t next_id = 0;
    std::int64_t made = 0;  // ids handed to the store's inserts
};

Store* g_store = nullptr;

void fill(Db& db) {
    std::mt19937_64 rng(7);
    auto tx = must(db.begin(), "begin");
    check(db.execute_batch(
                "INSERT INTO clients (id, name, created_at, updated_at) VALUES ('c', 'Client', 0, "
                "0)")
              .ok(),
          "client");
    for (int p = 0; p < 40; ++p) {
        must(db.execute("INSERT INTO projects (id, client_id, name, color_index, created_at, "
                        "updated_at) VALUES (?1, 'c', ?2, ?3, 0, 0)",
                        "p" + std::to_string(p), "Project " + std::to_string(p), p % 8),
             "project");
    }
    for (int a = 0; a < kApps; ++a) {
        must(db.execute("INSERT INTO apps (id, exe_name, display_name) VALUES (?1, ?2, ?3)",
                        "a" + std::to_string(a), "app" + std::to_string(a) + ".exe",
                        "App " + std::to_string(a)),
             "app");
    }
    for (int h = 0; h < kHosts; ++h) {
        must(db.execute("INSERT INTO domains (id, host) VALUES (?1, ?2)", "d" + std::to_string(h),
                        "host" + std::to_string(h) + ".example.com"),
             "domain");
    }
    // 100,000 segments spread over the working hours of a year.
    auto seg =
        must(db.prepare("INSERT INTO activity_segments (id, device_id, started_at, ended_at, "
                        "duration_ms, tz_name, app_id, window_title, domain_id, close_reason, "
                        "created_at, title_from) VALUES (?1, 'local', ?2, ?3, ?4, "
                        "'Europe/Berlin', ?5, ?6, ?7, 'focus', ?3, NULL)"),
             "prepare segment");
    const int per_day = kSegments / 365 + 1;
    const std::int64_t step = 10 * 3'600'000 / per_day;
    for (int i = 0; i < kSegments; ++i) {
        const std::int64_t day = i / per_day;
        const std::int64_t start = kYearStart + day * kDay + 8 * 3'600'000 + (i % per_day) * step;
        const std::int64_t length = step - static_cast<std::int64_t>(rng() % 5000);
        std::optional<std::string> domain;
        if (rng() % 3 == 0) domain = "d" + std::to_string(rng() % kHosts);
        must(seg.bind_all("s" + std::to_string(i), start, start + length, length,
                          "a" + std::to_string(rng() % kApps),
                          "Window title number " + std::to_string(rng() % 5000), domain),
             "bind segment");
        must(seg.run(), "insert segment");
        must(seg.reset(), "reset");
    }
    auto entry =
        must(db.prepare("INSERT INTO time_entries (id, started_at, ended_at, duration_seconds, "
                        "tz_name, project_id, description, source, assignment_state, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'Europe/Berlin', ?5, "
                        "?6, 'auto', 'confirmed', ?2, ?2)"),
             "prepare entry");
    const int entries_per_day = kEntries / 365 + 1;
    const std::int64_t entry_step = 10 * 3'600'000 / entries_per_day;
    for (int i = 0; i < kEntries; ++i) {
        const std::int64_t start = kYearStart + (i / entries_per_day) * kDay + 8 * 3'600'000 +
                                   (i % entries_per_day) * entry_step;
        must(entry.bind_all("e" + std::to_string(i), start, start + entry_step, entry_step / 1000,
                            "p" + std::to_string(rng() % 40), "Work on item " + std::to_string(i)),
             "bind entry");
        must(entry.run(), "insert entry");
        must(entry.reset(), "reset");
    }
    for (int r = 0; r < kRules; ++r) {
        must(db.execute("INSERT INTO rules (id, matcher_json, project_id, origin, created_at, "
                        "position) VALUES (?1, '{\"any\":false,\"lines\":[]}', ?2, 'user', 0, ?3)",
                        "r" + std::to_string(r), "p" + std::to_string(r % 40), r),
             "rule");
    }
    must(tx.commit(), "commit");
    check(db.execute_batch("ANALYZE").ok(), "analyze");
}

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

// --- raw SQLite: prepare, bind, step and read every column ---

constexpr const char* kRawSegments =
    "SELECT s.id, s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, "
    "''), COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host, "
    "COALESCE(s.close_reason, ''), s.title_from FROM activity_segments s LEFT JOIN apps a ON "
    "a.id = s.app_id LEFT JOIN domains d ON d.id = s.domain_id WHERE s.started_at >= ?1 AND "
    "s.started_at < ?2 AND s.ended_at IS NOT NULL ORDER BY s.started_at";
constexpr const char* kRawEntries =
    "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), assignment_state "
    "FROM time_entries WHERE deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2 ORDER "
    "BY started_at";

std::int64_t raw_read(sqlite3* db, const char* sql, std::int64_t from, std::int64_t to) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, from);
    sqlite3_bind_int64(stmt, 2, to);
    std::int64_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c));
                    break;
                case SQLITE_TEXT:
                    benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
                    benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, c));
                    break;
                default:
                    break;
            }
        }
        ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
}

void BM_SegmentsDay(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(activity::segments_started_in(db, kDayFrom, kDayTo), "read"));
}
void BM_SegmentsDayRaw(benchmark::State& state) {
    sqlite3* db = store().db.handle();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw_read(db, kRawSegments, kDayFrom, kDayTo));
}
void BM_SegmentsWeek(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            must(activity::segments_started_in(db, kDayFrom, kWeekTo), "read"));
}
void BM_SegmentsWeekRaw(benchmark::State& state) {
    sqlite3* db = store().db.handle();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw_read(db, kRawSegments, kDayFrom, kWeekTo));
}
void BM_EntriesDay(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(entries::entries_started_in(db, kDayFrom, kDayTo), "read"));
}
void BM_EntriesDayRaw(benchmark::State& state) {
    sqlite3* db = store().db.handle();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw_read(db, kRawEntries, kDayFrom, kDayTo));
}
void BM_EntriesWeek(benchmark::State& state) {
    Db& db = store().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(entries::entries_started_in(db, kDayFrom, kWeekTo), "read"));
}
void BM_EntriesWeekRaw(benchmark::State& state) {
    sqlite3* db = store().db.handle();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw_read(db, kRawEntries, kDayFrom, kWeekTo));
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

std::vector<FlushSegment> next_flush(Store& s) {
    std::vector<FlushSegment> out;
    const std::int64_t base = kYearStart + 400 * kDay + s.next_id * 1000;
    for (int i = 0; i < 5; ++i) {
        FlushSegment f;
        // Four known programs; the fifth is new every flush.
        f.exe =
            i < 4 ? "app" + std::to_string(i) + ".exe" : "new" + std::to_string(s.next_id) + ".exe";
        f.display = i < 4 ? "App " + std::to_string(i) : "New";
        if (i % 2 == 0) {
            f.host = i < 4 ? "host" + std::to_string(i) + ".example.com"
                           : "new" + std::to_string(s.next_id) + ".example.com";
        }
        f.start = base + i * 150;
        out.push_back(std::move(f));
    }
    ++s.next_id;
    return out;
}

void flush_with_db(Store& s, const std::vector<FlushSegment>& list) {
    const quorvel::db::NewId new_id = [&s] { return "w" + std::to_string(++s.made); };
    for (const auto& f : list) {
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
        must(activity::write_segment(s.db, seg, std::nullopt, new_id), "write");
    }
}

void raw_bind_text(sqlite3_stmt* stmt, int i, const std::string& v) {
    sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void flush_raw(Store& s, const std::vector<FlushSegment>& list) {
    sqlite3* db = s.db.handle();
    auto run = [&](const char* sql, auto&& bind, auto&& read) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        bind(stmt);
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) read(stmt);
        check(rc == SQLITE_ROW || rc == SQLITE_DONE, sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return rc == SQLITE_ROW;
    };
    auto none = [](sqlite3_stmt*) {};
    for (const auto& f : list) {
        std::string n(1, 'r');  // appended, not chained: GCC 12 warns falsely at -O3
        n += std::to_string(s.next_id);
        n += '-';
        n += std::to_string(f.start);
        std::string app_id, display;
        bool found = run(
            "SELECT id, display_name FROM apps WHERE exe_name = ?1",
            [&](sqlite3_stmt* st) { raw_bind_text(st, 1, f.exe); },
            [&](sqlite3_stmt* st) {
                app_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                display = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            });
        if (!found) {
            app_id = "app-" + n;
            run(
                "INSERT INTO apps (id, exe_name, display_name) VALUES (?1, ?2, ?3)",
                [&](sqlite3_stmt* st) {
                    raw_bind_text(st, 1, app_id);
                    raw_bind_text(st, 2, f.exe);
                    raw_bind_text(st, 3, f.display);
                },
                none);
        }
        std::optional<std::string> domain_id;
        if (f.host) {
            bool has = run(
                "SELECT id FROM domains WHERE host = ?1",
                [&](sqlite3_stmt* st) { raw_bind_text(st, 1, *f.host); },
                [&](sqlite3_stmt* st) {
                    domain_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                });
            if (!has) {
                domain_id = "dom-" + n;
                run(
                    "INSERT INTO domains (id, host) VALUES (?1, ?2)",
                    [&](sqlite3_stmt* st) {
                        raw_bind_text(st, 1, *domain_id);
                        raw_bind_text(st, 2, *f.host);
                    },
                    none);
            }
        }
        run(
            "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
            "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            [&](sqlite3_stmt* st) {
                raw_bind_text(st, 1, "seg-" + n);
                raw_bind_text(st, 2, "local");
                sqlite3_bind_int64(st, 3, f.start);
                sqlite3_bind_int64(st, 4, f.start + 100);
                sqlite3_bind_int64(st, 5, 100);
                raw_bind_text(st, 6, "Europe/Berlin");
                raw_bind_text(st, 7, app_id);
                raw_bind_text(st, 8, "A window");
                if (domain_id) {
                    raw_bind_text(st, 9, *domain_id);
                } else {
                    sqlite3_bind_null(st, 9);
                }
                raw_bind_text(st, 10, "focus");
                sqlite3_bind_int64(st, 11, f.start + 100);
                sqlite3_bind_null(st, 12);
            },
            none);
    }
}

void BM_FlushFive(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) {
        state.PauseTiming();
        auto list = next_flush(s);
        state.ResumeTiming();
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
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // One figure per benchmark: the run itself, or the median of repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
                unit_ = benchmark::GetTimeUnitString(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-20s %14s %14s %8s\n", "operation", "store", "raw sqlite", "ratio");
        for (const auto& [name, time] : times_) {
            if (name.size() > 3 && name.compare(name.size() - 3, 3, "Raw") == 0) continue;
            auto raw = times_.find(name + "Raw");
            if (raw == times_.end()) continue;
            std::printf("%-20s %11.1f %s %11.1f %s %7.2fx\n", name.c_str() + 3, time, unit_.c_str(),
                        raw->second, unit_.c_str(), time / raw->second);
        }
    }

  private:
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
    fs::path dir = g_store->dir;
    delete g_store;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
