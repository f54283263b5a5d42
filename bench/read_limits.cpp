// The day, the week and the exports of the release agent against the raw read of exactly their
// rows, for one or more agents in one run (alternating, the order swapped each round):
//   read_limits [LABEL=]AGENT... [--rounds N]
// On the 365-day store of store_growth (the cache folder of grown_store.hpp), each agent on a
// copy of the store its own tree writes (the store_growth beside it, run as
// `store_growth --write-stores`; this tree's store for an agent without one):
// - CPU per request of the agent (utime + stime from /proc), on one connection after two
//   requests to warm up, until two seconds of CPU or 2,000 requests: timeline.day and
//   timeline.week of the heavy day, export.csv and export.matrix of the year to it;
// - in this process, the raw read of the rows and columns each of them reads: the same
//   statements on bare SQLite, prepared once, every column of every row read where SQLite
//   holds it, in one read transaction, on a reader connection opened as the agent opens its
//   own (quorvel/db/testing/baseline.hpp, RawReads), on a copy of this tree's store; CPU per read;
// - whether every agent answered each of the four byte for byte as the first.
// Prints the machine's load at the start and the end, each figure over the rounds, and a table
// of each agent's ratio to the raw read (goal 1.5x) and of each later agent's export.matrix
// against the first agent's (goal 1x).
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

constexpr int kDays = 365;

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

// The store of `days` days the agent's own tree writes: the path its store_growth prints for
// them; this tree's store when it has none beside it.
fs::path store_of(const Agent& agent, int days) {
    const fs::path writer = fs::path(agent.exe).parent_path() / "store_growth";
    std::error_code ec;
    if (fs::is_regular_file(writer, ec)) {
        const std::string command = "'" + writer.string() + "' --write-stores '" +
                                    quorvel::bench::cache_dir().string() + "'";
        std::FILE* out = ::popen(command.c_str(), "r");
        fs::path found;
        char line[4096];
        const std::string key = std::to_string(days) + " ";
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.starts_with(key)) found = text.substr(key.size());
        }
        if (out != nullptr && ::pclose(out) == 0 && !found.empty()) return found;
    }
    std::printf("%s: no store_growth --write-stores beside it; it gets this tree's store\n",
                agent.label.c_str());
    return quorvel::bench::grown_store(days);
}

// What one agent measured in one round: CPU ms per request and the answers, by asks().
struct Round {
    std::vector<double> cpu_ms;
    std::vector<std::string> answers;
};

Round measure(const Agent& a, const fs::path& store) {
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    const AgentProcess& agent = **started;
    Client c(agent);
    Round r;
    for (const auto& ask : asks()) {
        r.answers.push_back(quorvel::core::json::dump(c.call(ask.method, ask.params)));
        c.call(ask.method, ask.params);
        const auto cpu = [&] {
            auto u = agent.usage();
            if (!u) throw Broken("the agent is gone");
            return u->cpu_ms;
        };
        const double before = cpu();
        int n = 0;
        double now = before;
        while (n < 2'000 && now - before < 2'000) {
            for (int i = 0; i < 4; ++i, ++n)
                c.call(ask.method, ask.params);
            now = cpu();
        }
        r.cpu_ms.push_back((now - before) / n);
    }
    return r;
}

// CPU ms per raw read of each ask's rows, on a copy of `store`.
std::vector<double> raw_reads(const fs::path& store) {
    quorvel::core::testing::TempDir dir;
    const fs::path file = dir / "quorvel.db";
    fs::copy_file(store, file);
    auto reader = quorvel::db::Db::open_reader(file);
    if (!reader) throw Broken("cannot read " + file.string());
    quorvel::db::testing::baseline::RawReads raw(*reader);
    namespace day = quorvel::agent::day;
    const std::int64_t day_end = kHeavyDayStart + kDayMs;
    const std::int64_t week_start = kHeavyDayStart - 6 * kDayMs;
    const std::int64_t year_start = kHeavyDayStart - 364 * kDayMs;
    const std::vector<std::function<std::int64_t()>> reads = {
        [&] { return raw.totals(kHeavyDayStart, day_end, day::kLookBackMs); },
        [&] { return raw.totals(week_start, day_end, day::kLookBackMs); },
        [&] { return raw.exported(year_start, day_end); },
        [&] { return raw.exported(year_start, day_end); },
    };
    std::vector<double> out;
    for (const auto& read : reads) {
        if (read() == 0 || read() == 0) throw Broken("no rows to read");
        const double t0 = thread_cpu_ms();
        int n = 0;
        while (thread_cpu_ms() - t0 < 2'000)
            n += read() > 0 ? 1 : 0;
        out.push_back((thread_cpu_ms() - t0) / n);
    }
    return out;
}

int run(const std::vector<Agent>& agents, int rounds) {
    std::printf("load average at the start: %s\n", load_average().c_str());
    const fs::path own = quorvel::bench::grown_store(kDays);
    std::vector<fs::path> stores;
    for (const auto& a : agents) {
        stores.push_back(store_of(a, kDays));
        std::printf("%s: %s on %s (%ju bytes)\n", a.label.c_str(), a.exe.c_str(),
                    stores.back().string().c_str(), fs::file_size(stores.back()));
    }
    std::vector<std::vector<Round>> results(agents.size());
    std::vector<std::vector<double>> raw(asks().size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : agents.size() - 1 - k;
            std::printf("round %d: %s\n", round + 1, agents[i].label.c_str());
            std::fflush(stdout);
            results[i].push_back(measure(agents[i], stores[i]));
        }
        std::printf("round %d: the raw reads\n", round + 1);
        std::fflush(stdout);
        const auto r = raw_reads(own);
        for (std::size_t q = 0; q < r.size(); ++q)
            raw[q].push_back(r[q]);
    }
    std::printf("\nload average at the end: %s\n", load_average().c_str());
    std::printf(
        "CPU ms per request (the agent's, from /proc) or per read (this process's), "
        "the median over rounds (the range)\n");
    bool same = true;
    for (std::size_t q = 0; q < asks().size(); ++q) {
        std::printf("\n%s\n  %-12s %s ms\n", asks()[q].method, "raw read", figure(raw[q]).c_str());
        for (std::size_t i = 0; i < agents.size(); ++i) {
            std::vector<double> v;
            bool equal = true;
            for (const auto& r : results[i]) {
                v.push_back(r.cpu_ms[q]);
                equal = equal && r.answers[q] == results.front().front().answers[q];
            }
            same = same && equal;
            std::printf("  %-12s %s ms: %.2fx the raw read; answer %s\n", agents[i].label.c_str(),
                        figure(v).c_str(), median(v) / median(raw[q]),
                        equal ? "the same as the first's" : "DIFFERS");
        }
    }
    std::printf("\n%-34s %6s", "figure", "goal");
    for (const auto& a : agents)
        std::printf(" %16s", a.label.c_str());
    std::printf("\n");
    auto of = [&](std::size_t i, std::size_t q) {
        std::vector<double> v;
        for (const auto& r : results[i])
            v.push_back(r.cpu_ms[q]);
        return median(v);
    };
    for (std::size_t q = 0; q < asks().size(); ++q) {
        std::printf("%-34s %5.1fx", (std::string(asks()[q].method) + " / raw read").c_str(), 1.5);
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const double x = of(i, q) / median(raw[q]);
            std::printf(" %10.2fx %s", x, x <= 1.5 ? "PASS" : "FAIL");
        }
        std::printf("\n");
    }
    std::printf("%-34s %5.1fx %16s", ("export.matrix / " + agents.front().label).c_str(), 1.0, "");
    for (std::size_t i = 1; i < agents.size(); ++i) {
        const double x = of(i, 3) / of(0, 3);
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
    return quorvel::bench::compare_agents(argc, argv, 1, 2, QUORVEL_AGENT_EXE, "read_limits",
                                          "read_limits [LABEL=]AGENT... [--rounds N]", run);
}
