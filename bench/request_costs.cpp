// What the long reads cost the release agent on a year's store, and whether a day view waits
// behind them, for one or more agents in one run (alternating, the order swapped each round):
//   request_costs [LABEL=]AGENT... [--rounds N]
// On the 365-day store of store_growth (the same cache folder; of the oldest schema the agents
// know, see common_store), each agent on a copy of it:
// - CPU per request (utime + stime from /proc) and minor faults per request, on one connection
//   after one request to warm up: the assistant's time_summary by day over the 30 days to the
//   heavy day and by week over the year, export.csv and export.matrix of the year,
//   intelligence.stats, timeline.lane of the heavy day and export.span;
// - timeline.day of an empty day, its round trips alone and beside twelve clients that each
//   export the year one export after the other: the median and the worst, and the exports done;
// - VmRSS two seconds after the start (idle) and ten seconds after the exporters stopped;
// - the answers sixteen clients get against one in the same time, each asking in turn
//   timeline.day of the heavy day, entries.list, projects.list and tracking.runningTimer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::kDayMs;
using quorvel::agent::testing::kHeavyDayDate;
using quorvel::agent::testing::kHeavyDayStart;
using quorvel::agent::testing::Usage;
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::Client;
using quorvel::bench::date_of;
using quorvel::bench::ms_since;

// A request asked again and again: its method and parameters.
struct Ask {
    std::string name;  // for the table
    std::string method;
    std::string params;
};

std::string summary(std::int64_t first_day, std::string_view group_by) {
    return R"({"client":"bench","tool":"time_summary","arguments":{"from":")" + date_of(first_day) +
           R"(","to":")" + std::string(kHeavyDayDate) + R"(","group_by":")" +
           std::string(group_by) + "\"}}";
}

std::string year_range() {
    return R"({"from":")" + date_of(kHeavyDayStart - 364 * kDayMs) + R"(","to":")" +
           std::string(kHeavyDayDate) + "\"}";
}

std::string day_of(std::int64_t ms) {
    return R"({"date":")" + date_of(ms) + "\"}";
}

std::vector<Ask> costly() {
    return {
        {"time_summary by day, 30 days", "assistant.call",
         summary(kHeavyDayStart - 29 * kDayMs, "day")},
        {"time_summary by week, a year", "assistant.call",
         summary(kHeavyDayStart - 364 * kDayMs, "week")},
        {"export.csv, a year", "export.csv", year_range()},
        {"export.matrix, a year", "export.matrix", year_range()},
        {"intelligence.stats", "intelligence.stats", ""},
        {"timeline.lane, the heavy day", "timeline.lane", day_of(kHeavyDayStart)},
        {"export.span", "export.span", ""},
    };
}

// The mix of views and short reads.
std::vector<Ask> mix() {
    return {{"", "timeline.day", day_of(kHeavyDayStart)},
            {"", "entries.list", day_of(kHeavyDayStart)},
            {"", "projects.list", ""},
            {"", "tracking.runningTimer", ""}};
}

// A day with nothing in it, after the heavy day.
const std::string kEmptyDay = day_of(kHeavyDayStart + 6 * kDayMs);

constexpr int kExporters = 12;
constexpr int kClients = 16;

struct Cost {
    double cpu_ms = 0;
    double faults = 0;
};

struct Answers {
    double per_s = 0;
    double cpu_ms = 0;  // the agent's, per answer
};

// What one agent measured in one round.
struct Round {
    std::vector<Cost> costs;                      // by costly()
    double day_alone_p50 = 0, day_alone_max = 0;  // ms
    double day_beside_p50 = 0, day_beside_max = 0;
    int exports_done = 0;
    double export_seconds = 0;
    long rss_idle = 0, rss_after = 0;  // KiB
    Answers one, many;
};

Usage usage_of(const AgentProcess& agent) {
    auto u = agent.usage();
    if (!u) throw Broken("the agent is gone");
    return *u;
}

// CPU and minor faults per request over requests on one connection, after one to warm up,
// until a second of CPU or 40 requests.
Cost cost_of(const AgentProcess& agent, const Ask& ask) {
    Client c(agent);
    c.call(ask.method, ask.params);
    const Usage before = usage_of(agent);
    int n = 0;
    Usage now = before;
    while (n < 40 && now.cpu_ms - before.cpu_ms < 1'000) {
        c.call(ask.method, ask.params);
        ++n;
        now = usage_of(agent);
    }
    return {(now.cpu_ms - before.cpu_ms) / n,
            static_cast<double>(now.minor_faults - before.minor_faults) / n};
}

// Round trips of the empty day's timeline.day, a pause between them: the median and worst.
std::pair<double, double> day_views(const AgentProcess& agent, std::chrono::milliseconds span) {
    Client c(agent);
    std::vector<double> trips;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end || trips.size() < 20) {
        const auto t0 = std::chrono::steady_clock::now();
        c.call("timeline.day", kEmptyDay);
        trips.push_back(ms_since(t0));
        std::this_thread::sleep_for(50ms);
    }
    std::sort(trips.begin(), trips.end());
    return {trips[trips.size() / 2], trips.back()};
}

// Answers `clients` clients get in `span`, each asking the mix in turn on its own connection.
Answers answers_per_s(const AgentProcess& agent, int clients, std::chrono::milliseconds span) {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    const auto asks = mix();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            try {
                Client c(agent);
                for (std::size_t k = static_cast<std::size_t>(i); !stop; ++k) {
                    const Ask& a = asks[k % asks.size()];
                    c.call(a.method, a.params);
                    ++answered;
                }
            } catch (const std::exception&) {
                broken = true;
            }
        });
    }
    const long at_start = answered;
    const double cpu_at_start = usage_of(agent).cpu_ms;
    std::this_thread::sleep_for(span);
    const long counted = answered - at_start;
    const double cpu = usage_of(agent).cpu_ms - cpu_at_start;
    stop = true;
    for (auto& t : threads)
        t.join();
    if (broken) throw Broken("a client of the mix got no answer");
    return {static_cast<double>(counted) / std::chrono::duration<double>(span).count(),
            cpu / static_cast<double>(counted)};
}

Round measure(const Agent& a, const fs::path& store) {
    Round r;
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    const AgentProcess& agent = **started;
    std::this_thread::sleep_for(2s);
    r.rss_idle = usage_of(agent).rss_kib;
    Client(agent).call("assistant.setEnabled", R"({"enabled":true})");

    for (const auto& ask : costly())
        r.costs.push_back(cost_of(agent, ask));

    std::tie(r.day_alone_p50, r.day_alone_max) = day_views(agent, 2s);

    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> exporters;
    const std::string year = year_range();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kExporters; ++i) {
        exporters.emplace_back([&] {
            try {
                Client c(agent);
                while (!stop) {
                    c.call("export.csv", year);
                    ++done;
                }
            } catch (const std::exception&) {
                broken = true;
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every exporter has asked
    std::tie(r.day_beside_p50, r.day_beside_max) = day_views(agent, 15s);
    r.exports_done = done;
    r.export_seconds = ms_since(t0) / 1000;
    stop = true;
    for (auto& t : exporters)
        t.join();
    if (broken) throw Broken("an exporter got no answer");
    std::this_thread::sleep_for(10s);
    r.rss_after = usage_of(agent).rss_kib;

    answers_per_s(agent, 1, 1s);  // warm
    r.one = answers_per_s(agent, 1, 5s);
    r.many = answers_per_s(agent, kClients, 5s);
    return r;
}

// The median over rounds of one figure, with its range when there are several.
template <class Of>
std::string over(const std::vector<Round>& rounds, Of of) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back(of(r));
    return quorvel::bench::figure(v);
}

int run(const std::vector<Agent>& agents, int rounds) {
    const fs::path store = quorvel::bench::common_store(agents, 365);
    std::printf("store: %s (%ju bytes); %u cores\n", store.string().c_str(), fs::file_size(store),
                std::thread::hardware_concurrency());
    const auto results =
        quorvel::bench::in_turn(agents, rounds, [&](const Agent& a) { return measure(a, store); });
    std::printf("\nmedian over %d round(s), the range in parentheses\n", rounds);
    const auto asks = costly();
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto& rs = results[i];
        std::printf("\n%s (%s)\n", agents[i].label.c_str(), agents[i].exe.c_str());
        for (std::size_t q = 0; q < asks.size(); ++q) {
            std::printf("  %-30s %s ms CPU, %s minor faults per request\n", asks[q].name.c_str(),
                        over(rs, [q](const Round& r) { return r.costs[q].cpu_ms; }).c_str(),
                        over(rs, [q](const Round& r) { return r.costs[q].faults; }).c_str());
        }
        std::printf("  VmRSS idle %s KiB, 10 s after the exporters %s KiB: %sx\n",
                    over(rs, [](const Round& r) { return double(r.rss_idle); }).c_str(),
                    over(rs, [](const Round& r) { return double(r.rss_after); }).c_str(),
                    over(rs, [](const Round& r) {
                        return double(r.rss_after) / double(r.rss_idle);
                    }).c_str());
        std::printf("  timeline.day of an empty day alone: p50 %s ms, worst %s ms\n",
                    over(rs, [](const Round& r) { return r.day_alone_p50; }).c_str(),
                    over(rs, [](const Round& r) { return r.day_alone_max; }).c_str());
        std::printf(
            "  the same beside %d clients exporting the year: p50 %s ms (%sx alone), worst %s ms; "
            "%s exports done in %s s\n",
            kExporters, over(rs, [](const Round& r) { return r.day_beside_p50; }).c_str(),
            over(rs, [](const Round& r) { return r.day_beside_p50 / r.day_alone_p50; }).c_str(),
            over(rs, [](const Round& r) { return r.day_beside_max; }).c_str(),
            over(rs, [](const Round& r) { return double(r.exports_done); }).c_str(),
            over(rs, [](const Round& r) { return r.export_seconds; }).c_str());
        std::printf(
            "  the mix: 1 client %s answers/s (%s ms CPU each), %d clients %s answers/s (%s ms CPU "
            "each): %sx\n",
            over(rs, [](const Round& r) { return r.one.per_s; }).c_str(),
            over(rs, [](const Round& r) { return r.one.cpu_ms; }).c_str(), kClients,
            over(rs, [](const Round& r) { return r.many.per_s; }).c_str(),
            over(rs, [](const Round& r) { return r.many.cpu_ms; }).c_str(),
            over(rs, [](const Round& r) { return r.many.per_s / r.one.per_s; }).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::compare_agents(argc, argv, 1, 1, QUORVEL_AGENT_EXE, "request_costs",
                                          "request_costs [LABEL=]AGENT... [--rounds N]", run);
}
