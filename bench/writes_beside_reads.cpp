// Whether writes wait for a long read beside them, for one or more agents in one run
// (alternating, the order swapped each round):
//   writes_beside_reads [LABEL=]AGENT... [--rounds N] [--writers N]
// Each agent on a copy of the 365-day store of store_growth (the same cache folder; of the
// oldest schema the agents know, see common_store), under one load for the whole run: four
// clients (or --writers N) writing at full speed (entries.describe of one of the heavy day's
// entries each), six reading (timeline.day of the heavy day) and one timed client
// (tracking.startTimer and tracking.stopTimer in turn, 20 ms apart). Three stretches of 20 s:
//   - alone: nothing else;
//   - beside another program's read: a connection of the benchmark's own on the store file holds
//     one read transaction for the whole stretch;
//   - beside system.health: a client asks it of the year's store, one call after the other.
//   - after another program's read: the 10 s after it ended, while the log it let grow is folded
//     into the file and its space given back.
// A write belongs to the stretch it began in; a few seconds between stretches are not counted.
// For each stretch it prints the writes made, the p50, p99 and worst round trip of every write,
// the writes over 100 ms, the timed client's p99 and worst, and the largest log seen (the -wal
// file's size, read every 5 ms); apart, the worst write still under way when the stretch ended
// or begun in the seconds after it, which pays for the first cut of the log that the long read
// let grow, and how long after another program's read the log's file took to fall under 16 MB.
// Goals, against the same agent alone in the same round: beside each long read the p99 within
// 1.5x and no more writes over 100 ms; in the 10 s after another program's read no more writes
// over 100 ms than alone in as long, and the log's file under 16 MB within 5 s; alone the log at
// 16 MB at most. (On a loaded machine a write takes over 100 ms now and then alone too: the disk's
// syncs, the scheduler.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::kHeavyDayDate;
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::Client;
using quorvel::bench::load_average;
using quorvel::bench::ms_since;

int writers = 4;  // --writers
constexpr int kReaders = 6;
constexpr auto kStretch = 20s;
constexpr auto kBetween = 4s;
constexpr auto kAfterRead = 10s;
constexpr double kGoalBackWithinS = 5;
constexpr double kSlowMs = 100;
constexpr double kGoalP99 = 1.5;
constexpr double kGoalLogMb = 16;

enum Stretch { kAlone, kOutside, kAfterOutside, kHealth, kStretches };
const char* const kNames[kStretches] = {"alone", "beside another program's read",
                                        "after another program's read", "beside system.health"};

// One write: when it began and how long it took.
struct Write {
    Clock::time_point at;
    double ms;
    bool timed;
};

// What one stretch of one agent measured.
struct Figures {
    long writes = 0;
    double p50 = 0, p99 = 0, worst = 0;  // ms, every write begun and done in the stretch
    double at_end = 0;                   // the worst write under way at its end or after it
    long slow = 0;                       // writes over kSlowMs
    double timed_p99 = 0, timed_worst = 0;
    double log_mb = 0;  // the largest log seen
    double back_s = 0;  // after another program's read: until the log fell under kGoalLogMb
    long long_reads = 0;
};

double at_quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// Every client of the load, on connections of their own, until `stop`.
class Load {
  public:
    Load(const AgentProcess& agent, std::vector<std::string> entries) : agent_(agent) {
        for (int w = 0; w < writers; ++w) {
            threads_.emplace_back([this, entry = entries[w % entries.size()]] { write(entry); });
        }
        for (int r = 0; r < kReaders; ++r)
            threads_.emplace_back([this] { read(); });
        threads_.emplace_back([this] { time(); });
    }
    ~Load() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

    std::vector<Write> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    bool broken() const { return broken_; }

  private:
    template <class Body>
    void guarded(Body body) {
        try {
            Client c(agent_);
            body(c);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a client of the load stopped: %s\n", e.what());
            broken_ = true;
        }
    }

    void record(std::vector<Write>& mine) {
        std::lock_guard lock(mutex_);
        writes_.insert(writes_.end(), mine.begin(), mine.end());
        mine.clear();
    }

    void write(const std::string& entry) {
        guarded([&](Client& c) {
            std::vector<Write> mine;
            for (long i = 0; !stop_; ++i) {
                const auto t0 = Clock::now();
                c.call("entries.describe", R"({"entryId":)" + entry + R"(,"description":"notes )" +
                                               std::to_string(i % 2) + "\"}");
                mine.push_back({t0, ms_since(t0), false});
                if (mine.size() >= 256) record(mine);
            }
            record(mine);
        });
    }

    void read() {
        guarded([&](Client& c) {
            while (!stop_)
                c.call("timeline.day", R"({"date":")" + std::string(kHeavyDayDate) + "\"}");
        });
    }

    void time() {
        guarded([&](Client& c) {
            std::vector<Write> mine;
            for (long i = 0; !stop_; ++i) {
                const auto t0 = Clock::now();
                c.call(i % 2 == 0 ? "tracking.startTimer" : "tracking.stopTimer");
                mine.push_back({t0, ms_since(t0), true});
                if (mine.size() >= 64) record(mine);
                std::this_thread::sleep_for(20ms);
            }
            record(mine);
        });
    }

    const AgentProcess& agent_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::mutex mutex_;
    std::vector<Write> writes_;
    std::vector<std::thread> threads_;
};

// The largest size of the log over each stretch, read every 5 ms.
class LogWatch {
  public:
    explicit LogWatch(fs::path wal) : wal_(std::move(wal)), thread_([this] { watch(); }) {}
    ~LogWatch() {
        stop_ = true;
        thread_.join();
    }
    void during(int stretch) { stretch_ = stretch; }
    double largest_mb(int stretch) const { return static_cast<double>(largest_[stretch]) / 1e6; }
    // From now on, when the log is first seen under `mb`.
    void watch_for_under(double mb) {
        under_bytes_ = static_cast<std::uintmax_t>(mb * 1e6);
        under_at_ = Clock::time_point::max().time_since_epoch().count();
    }
    Clock::time_point under_at() const {
        return Clock::time_point(Clock::duration(under_at_.load()));
    }

  private:
    void watch() {
        while (!stop_) {
            std::error_code ec;
            const auto size = fs::file_size(wal_, ec);
            const int s = stretch_;
            if (!ec && s >= 0) largest_[s] = std::max<std::uintmax_t>(largest_[s], size);
            const auto now = Clock::now().time_since_epoch().count();
            if (!ec && size < under_bytes_ && now < under_at_) under_at_ = now;
            std::this_thread::sleep_for(5ms);
        }
    }
    const fs::path wal_;
    std::atomic<bool> stop_{false};
    std::atomic<int> stretch_{-1};
    std::atomic<std::uintmax_t> largest_[kStretches] = {};
    std::atomic<std::uintmax_t> under_bytes_{0};
    std::atomic<Clock::rep> under_at_{Clock::time_point::max().time_since_epoch().count()};
    std::thread thread_;
};

struct Round {
    Figures of[kStretches];
};

Round measure(const Agent& a, const fs::path& store) {
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    const AgentProcess& agent = **started;
    Client c(agent);
    const auto listed = c.call("entries.list", R"({"date":")" + std::string(kHeavyDayDate) + "\"}");
    if (!listed.is_array() || listed.empty()) throw Broken("no heavy-day entries");
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < std::min(listed.size(), static_cast<std::size_t>(writers)); ++i)
        entries.push_back(quorvel::core::json::dump(listed[i]["id"]));
    c.call("system.health");  // warm: the file's pages in the system's cache

    const fs::path file = agent.data_dir() / "quorvel.db";
    LogWatch log(fs::path(file.string() + "-wal"));
    Clock::time_point from[kStretches], to[kStretches];
    long long_reads[kStretches] = {};
    {
        Load load(agent, entries);
        std::this_thread::sleep_for(kBetween);  // the load's first requests warm the agent

        from[kAlone] = Clock::now();
        log.during(kAlone);
        std::this_thread::sleep_for(kStretch);
        to[kAlone] = Clock::now();
        log.during(-1);

        {
            quorvel::db::testing::Outside outside(file);
            if (!outside.run("BEGIN; SELECT count(*) FROM activity_segments;"))
                throw Broken("another program's read could not begin");
            from[kOutside] = Clock::now();
            log.during(kOutside);
            std::this_thread::sleep_for(kStretch);
            to[kOutside] = Clock::now();
            log.during(-1);
            long_reads[kOutside] = 1;
            if (!outside.run("COMMIT")) throw Broken("another program's read could not end");
        }
        from[kAfterOutside] = Clock::now();
        log.watch_for_under(kGoalLogMb);
        log.during(kAfterOutside);
        std::this_thread::sleep_for(kAfterRead);
        to[kAfterOutside] = Clock::now();
        log.during(-1);
        const double back_s =
            std::chrono::duration<double>(log.under_at() - from[kAfterOutside]).count();
        std::this_thread::sleep_for(kBetween);

        std::atomic<bool> stop{false};
        std::atomic<long> healths{0};
        std::atomic<bool> broken{false};
        from[kHealth] = Clock::now();
        log.during(kHealth);
        std::thread checks([&] {
            try {
                Client h(agent);
                while (!stop) {
                    h.call("system.health");
                    ++healths;
                }
            } catch (const std::exception&) {
                broken = true;
            }
        });
        std::this_thread::sleep_for(kStretch);
        to[kHealth] = Clock::now();
        log.during(-1);
        stop = true;
        checks.join();  // the check under way ends first
        long_reads[kHealth] = healths;
        if (broken) throw Broken("system.health got no answer");
        std::this_thread::sleep_for(kBetween);
        if (load.broken()) throw Broken("a client of the load got no answer");

        const auto writes = load.writes();
        Round r;
        for (int s = 0; s < kStretches; ++s) {
            std::vector<double> all, timed;
            Figures& f = r.of[s];
            for (const auto& w : writes) {
                const auto done = w.at + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::milli>(w.ms));
                if (w.at < to[s] + kBetween && done >= to[s]) f.at_end = std::max(f.at_end, w.ms);
                if (w.at < from[s] || w.at >= to[s]) continue;
                all.push_back(w.ms);
                if (w.timed) timed.push_back(w.ms);
                if (done < to[s]) f.worst = std::max(f.worst, w.ms);
            }
            std::sort(all.begin(), all.end());
            std::sort(timed.begin(), timed.end());
            f.writes = static_cast<long>(all.size());
            f.p50 = at_quantile(all, 0.5);
            f.p99 = at_quantile(all, 0.99);
            f.slow =
                static_cast<long>(all.end() - std::upper_bound(all.begin(), all.end(), kSlowMs));
            f.timed_p99 = at_quantile(timed, 0.99);
            f.timed_worst = timed.empty() ? 0 : timed.back();
            f.log_mb = log.largest_mb(s);
            f.long_reads = long_reads[s];
            if (s == kAfterOutside) f.back_s = back_s;
        }
        return r;
    }
}

// A figure of stretch `s` over the rounds; with `against`, its ratio to that stretch's in
// each round.
template <class Of>
std::string over(const std::vector<Round>& rounds, int s, Of of, int against = -1) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back(against < 0 ? of(r.of[s]) : of(r.of[s]) / of(r.of[against]));
    return quorvel::bench::figure(v);
}

int run(const std::vector<Agent>& agents, int rounds) {
    const fs::path store = quorvel::bench::common_store(agents, 365);
    std::printf("store: %s; %u cores; load average at the start %s\n", store.string().c_str(),
                std::thread::hardware_concurrency(), load_average().c_str());
    const auto results =
        quorvel::bench::in_turn(agents, rounds, [&](const Agent& a) { return measure(a, store); });
    std::printf("load average at the end %s\n", load_average().c_str());
    std::printf("\nthe median over %d round(s) and the range; round trips in ms\n", rounds);
    bool pass = true;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto& rs = results[i];
        std::printf("\n%s (%s)\n", agents[i].label.c_str(), agents[i].exe.c_str());
        for (int s = 0; s < kStretches; ++s) {
            std::printf("  %s:\n", kNames[s]);
            std::printf(
                "    writes %s; every write p50 %s, p99 %s, worst %s; over %.0f ms: %s; "
                "worst at the end %s\n",
                over(rs, s, [](const Figures& f) { return double(f.writes); }).c_str(),
                over(rs, s, [](const Figures& f) { return f.p50; }).c_str(),
                over(rs, s, [](const Figures& f) { return f.p99; }).c_str(),
                over(rs, s, [](const Figures& f) { return f.worst; }).c_str(), kSlowMs,
                over(rs, s, [](const Figures& f) { return double(f.slow); }).c_str(),
                over(rs, s, [](const Figures& f) { return f.at_end; }).c_str());
            const std::string healths =
                s == kHealth
                    ? "; system.health calls " +
                          over(rs, s, [](const Figures& f) { return double(f.long_reads); })
                    : "";
            const std::string back =
                s == kAfterOutside
                    ? "; under " + std::to_string(static_cast<int>(kGoalLogMb)) + " MB after " +
                          over(rs, s, [](const Figures& f) { return f.back_s; }) + " s"
                    : "";
            std::printf("    timed client p99 %s, worst %s; largest log %s MB%s%s\n",
                        over(rs, s, [](const Figures& f) { return f.timed_p99; }).c_str(),
                        over(rs, s, [](const Figures& f) { return f.timed_worst; }).c_str(),
                        over(rs, s, [](const Figures& f) { return f.log_mb; }).c_str(),
                        healths.c_str(), back.c_str());
        }
        bool ok = true;
        for (const auto& r : rs) {
            ok = ok && r.of[kAlone].log_mb <= kGoalLogMb;
            for (int s : {kOutside, kHealth}) {
                ok = ok && r.of[s].p99 <= kGoalP99 * r.of[kAlone].p99 &&
                     r.of[s].slow <= r.of[kAlone].slow;
            }
            const double alone_per_after = static_cast<double>(r.of[kAlone].slow) *
                                           std::chrono::duration<double>(kAfterRead) / kStretch;
            ok = ok && static_cast<double>(r.of[kAfterOutside].slow) <= alone_per_after &&
                 r.of[kAfterOutside].back_s <= kGoalBackWithinS;
        }
        for (int s : {kOutside, kHealth}) {
            std::printf("  %s against alone: p99 %sx, writes %sx\n", kNames[s],
                        over(
                            rs, s, [](const Figures& f) { return f.p99; }, kAlone)
                            .c_str(),
                        over(
                            rs, s, [](const Figures& f) { return double(f.writes); }, kAlone)
                            .c_str());
        }
        std::printf(
            "  goals (beside each long read p99 <= %.1fx alone and no more writes over "
            "%.0f ms; after another program's read no more writes over %.0f ms than alone in as "
            "long and the log under %.0f MB within %.0f s; alone the log <= %.0f MB): %s\n",
            kGoalP99, kSlowMs, kSlowMs, kGoalLogMb, kGoalBackWithinS, kGoalLogMb,
            ok ? "PASS" : "FAIL");
        pass = pass && ok;
    }
    return pass ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (std::string(args[i]) != "--writers") continue;
        writers = std::max(1, std::atoi(args[i + 1]));
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;
    }
    std::printf("%d writers\n", writers);
    return quorvel::bench::compare_agents(
        static_cast<int>(args.size()), args.data(), 1, 2, QUORVEL_AGENT_EXE, "writes_beside_reads",
        "writes_beside_reads [LABEL=]AGENT... [--rounds N] [--writers N]", run);
}
