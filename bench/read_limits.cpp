// The day, the week and the exports of the release agent against the raw read of exactly their
// rows, for one or more agents in one run (alternating, the order swapped each round):
//   read_limits [LABEL=]AGENT... [--rounds N] [--days 365|1095]
// On the 365-day store of store_growth (or the 1,095-day one) (the cache folder of
// grown_store.hpp), each agent on a copy of the store its own tree writes (the store_growth beside
// it, run as `store_growth --write-stores`; this tree's store for an agent without one), all on the
// one processor this process starts on:
// - CPU per request of the agent (utime + stime from /proc), on one connection after two
//   requests to warm up, in eight slices of a quarter second of CPU (or 250 requests):
//   timeline.day and timeline.week of the heavy day, export.csv and export.matrix of the year
//   to it;
// - after each slice, in this process, a slice of the raw read of the rows and columns the
//   request reads: the same statements on bare SQLite, prepared once, every column of every row
//   read where SQLite holds it, in one read transaction, on a reader connection opened as the
//   agent opens its own (quorvel/db/testing/baseline.hpp, RawReads), on a copy of this tree's
//   store; CPU per read;
// - whether every agent answered each of the four byte for byte as the first.
// Prints the machine's load at the start and the end, each figure over the rounds, and a table
// of each agent's highest ratio to the raw read beside it over the rounds (goal 1.3x) and of each
// later agent's export.matrix against the first agent's in the same round (goal 1x).
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/testing/baseline.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::kDayMs;
using quorvel::agent::testing::kHeavyDayDate;
using quorvel::agent::testing::kHeavyDayStart;
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::Client;
using quorvel::bench::date_of;
using quorvel::bench::figure;
using quorvel::bench::load_average;
using quorvel::bench::median;

// The store's days: the year's store, or the three years' with --days 1095.
int days_of_store = 365;

struct Ask {
    const char* method;
    std::string params;
};

const std::string& day_params() {
    static const std::string p = R"({"date":")" + std::string(kHeavyDayDate) + "\"}";
    return p;
}

const std::string& year_params() {
    static const std::string p = R"({"from":")" + date_of(kHeavyDayStart - 364 * kDayMs) +
                                 R"(","to":")" + std::string(kHeavyDayDate) + "\"}";
    return p;
}

const std::vector<Ask>& asks() {
    static const std::vector<Ask> all = {{"timeline.day", day_params()},
                                         {"timeline.week", day_params()},
                                         {"export.csv", year_params()},
                                         {"export.matrix", year_params()}};
    return all;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The store of `days` days the agent's own tree writes; this tree's when it has none beside it.
fs::path store_of(const Agent& agent, int days) {
    if (auto own = quorvel::bench::own_store(agent, days)) return *own;
    std::printf("%s: no store_growth --write-stores beside it; it gets this tree's store\n",
                agent.label.c_str());
    return quorvel::bench::grown_store(days);
}

// The raw reads of each ask's rows (by asks()), on a copy of `store` kept for the run.
class Raw {
  public:
    explicit Raw(const fs::path& store) {
        fs::copy_file(store, file_);
        auto reader = quorvel::db::Db::open_reader(file_);
        if (!reader) throw Broken("cannot read " + file_.string());
        db_.emplace(std::move(reader).value());
        raw_.emplace(*db_);
    }

    std::int64_t read(std::size_t ask) {
        namespace day = quorvel::agent::day;
        const std::int64_t day_end = kHeavyDayStart + kDayMs;
        switch (ask) {
            case 0:
                return raw_->totals(kHeavyDayStart, day_end, day::kLookBackMs);
            case 1:
                return raw_->totals(kHeavyDayStart - 6 * kDayMs, day_end, day::kLookBackMs);
            default:
                return raw_->exported(kHeavyDayStart - 364 * kDayMs, day_end);
        }
    }

  private:
    quorvel::core::testing::TempDir dir_;
    fs::path file_ = dir_ / "quorvel.db";
    std::optional<quorvel::db::Db> db_;
    std::optional<quorvel::db::testing::baseline::RawReads> raw_;
};

// How long each slice of the agent's requests and of the raw reads runs, in CPU ms, and how many
// pairs of slices each ask gets in a round. The slices alternate, so the two share whatever the
// machine does meanwhile: on a shared host its speed moves by a third from second to second.
constexpr double kSliceMs = 250;
// The most a request may cost against the raw read of its rows, in any round.
constexpr double kGoal = 1.3;
constexpr int kPairs = 8;

// What one agent measured in one round, by asks(): its CPU ms per request and the raw read's per
// read in the slices beside them, and its answers.
struct Round {
    std::vector<double> cpu_ms;
    std::vector<double> raw_ms;
    std::vector<std::string> answers;
};

Round measure(const Agent& a, const fs::path& store, Raw& raw) {
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    const AgentProcess& agent = **started;
    Client c(agent);
    const auto cpu = [&] {
        auto u = agent.usage();
        if (!u) throw Broken("the agent is gone");
        return u->cpu_ms;
    };
    Round r;
    for (std::size_t q = 0; q < asks().size(); ++q) {
        const Ask& ask = asks()[q];
        r.answers.push_back(quorvel::core::json::dump(c.call(ask.method, ask.params)));
        c.call(ask.method, ask.params);
        if (raw.read(q) == 0) throw Broken("no rows to read");
        double agent_ms = 0;
        double raw_ms = 0;
        int requests = 0;
        int reads = 0;
        for (int pair = 0; pair < kPairs; ++pair) {
            const double before = cpu();
            double now = before;
            for (int n = 0; n < 250 && now - before < kSliceMs; n += 2, now = cpu()) {
                c.call(ask.method, ask.params);
                c.call(ask.method, ask.params);
                requests += 2;
            }
            agent_ms += now - before;
            const double t0 = thread_cpu_ms();
            double t = t0;
            for (int n = 0; n < 250 && t - t0 < kSliceMs; ++n, t = thread_cpu_ms())
                reads += raw.read(q) > 0 ? 1 : 0;
            raw_ms += t - t0;
        }
        r.cpu_ms.push_back(agent_ms / requests);
        r.raw_ms.push_back(raw_ms / reads);
    }
    return r;
}

int run(const std::vector<Agent>& agents, int rounds) {
    std::printf("load average at the start: %s\n", load_average().c_str());
    std::printf("the %d-day store\n", days_of_store);
    std::printf("this process and the agents on processor %d\n", quorvel::bench::one_processor());
    Raw raw(quorvel::bench::grown_store(days_of_store));
    std::vector<fs::path> stores;
    for (const auto& a : agents) {
        stores.push_back(store_of(a, days_of_store));
        std::printf("%s: %s on %s (%ju bytes)\n", a.label.c_str(), a.exe.c_str(),
                    stores.back().string().c_str(), fs::file_size(stores.back()));
    }
    std::vector<std::vector<Round>> results(agents.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : agents.size() - 1 - k;
            std::printf("round %d: %s\n", round + 1, agents[i].label.c_str());
            std::fflush(stdout);
            results[i].push_back(measure(agents[i], stores[i], raw));
        }
    }
    std::printf("\nload average at the end: %s\n", load_average().c_str());
    std::printf(
        "CPU ms per request (the agent's, from /proc) and per raw read of its rows (this "
        "process's, in slices between the agent's), the median over rounds (the range)\n");
    // An agent's figures of ask q over the rounds: its own, the raw read's beside it, and the
    // ratio of the two in each round.
    const auto series = [&](std::size_t i, std::size_t q) {
        std::array<std::vector<double>, 3> v;
        for (const auto& r : results[i]) {
            v[0].push_back(r.cpu_ms[q]);
            v[1].push_back(r.raw_ms[q]);
            v[2].push_back(r.cpu_ms[q] / r.raw_ms[q]);
        }
        return v;
    };
    bool same = true;
    for (std::size_t q = 0; q < asks().size(); ++q) {
        std::printf("\n%s\n", asks()[q].method);
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const auto [own, beside, ratio] = series(i, q);
            bool equal = true;
            for (const auto& r : results[i])
                equal = equal && r.answers[q] == results.front().front().answers[q];
            same = same && equal;
            std::printf("  %-12s %s ms, the raw read beside it %s ms: %sx; answer %s\n",
                        agents[i].label.c_str(), figure(own).c_str(), figure(beside).c_str(),
                        figure(ratio).c_str(), equal ? "the same as the first's" : "DIFFERS");
            std::printf("  %-12s by round:", "");
            for (const double x : ratio)
                std::printf(" %.2fx", x);
            std::printf("\n");
        }
    }
    std::printf("\n%-34s %6s", "figure", "goal");
    for (const auto& a : agents)
        std::printf(" %16s", a.label.c_str());
    std::printf("\n");
    // Against the raw read, the goal holds in every round: the highest round is shown.
    for (std::size_t q = 0; q < asks().size(); ++q) {
        std::printf("%-34s %5.1fx", (std::string(asks()[q].method) + " / raw read").c_str(), kGoal);
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const auto ratios = series(i, q)[2];
            const double x = *std::max_element(ratios.begin(), ratios.end());
            std::printf(" %10.2fx %s", x, x <= kGoal ? "PASS" : "FAIL");
        }
        std::printf("\n");
    }
    std::printf("%-34s %5.1fx %16s", ("export.matrix / " + agents.front().label).c_str(), 1.0, "");
    for (std::size_t i = 1; i < agents.size(); ++i) {
        // The agents of a round ran one after the other: their ratio within each round.
        std::vector<double> v;
        for (std::size_t r = 0; r < results[i].size(); ++r)
            v.push_back(results[i][r].cpu_ms[3] / results[0][r].cpu_ms[3]);
        const double x = median(v);
        std::printf(" %10.2fx %s", x, x <= 1.0 ? "PASS" : "FAIL");
    }
    std::printf("\n%-34s %6s %16s", "answers, the same as the first's", "", "");
    for (std::size_t i = 1; i < agents.size(); ++i) {
        bool equal = true;
        for (const auto& r : results[i])
            equal = equal && r.answers == results.front().front().answers;
        std::printf(" %16s", equal ? "PASS" : "FAIL");
    }
    std::printf("\n");
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // --days is this program's own; the rest goes to compare_agents.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--days" && i + 1 < argc) {
            days_of_store = std::atoi(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    if (days_of_store < 1) {
        std::fprintf(stderr, "read_limits: --days wants a number of days\n");
        return 2;
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    return quorvel::bench::compare_agents(argc, argv, 1, 2, QUORVEL_AGENT_EXE, "read_limits",
                                          "read_limits [LABEL=]AGENT... [--rounds N] [--days N]",
                                          run);
}
