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
//
// What the small writes cost, instead:
//   request_costs --writes [LABEL=]AGENT... [--rounds N]
// On the same store, this process and every agent on the one processor it starts on, the agents
// started together on fresh copies each round: CPU per request of entries.create (15 minutes with
// a project, the description the agent's own), entries.assign, entries.fileActivity (a free
// quarter with a project), entries.describe and a tracking.startTimer with its
// tracking.stopTimer, each in slices of a quarter second of the agent's CPU taken from the agents
// in turn (the order turned each slice), one request to warm up before each slice. Each later
// agent's figure against the first's in the same round, goal 1.05x.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
using quorvel::bench::usage_of;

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

// --- the small writes ---

// A write asked again and again: the i-th request (a timer's start and stop count as one).
struct Write {
    std::string name;
    std::function<void(Client&, long)> ask;
};

constexpr std::int64_t kMinute = 60'000;
constexpr int kSlices = 8;
constexpr double kSliceCpuMs = 250;
constexpr int kSliceMost = 400;

// The i-th free quarter of the store: between a day's entries (every half hour from midnight)
// and after its last, the days counted from `first_day` by `step` days.
std::int64_t free_quarter(long i, std::int64_t first_day, int step) {
    const long day = i / 56;
    const long q = i % 56;
    const std::int64_t start = first_day + day * step * kDayMs;
    return q < 40 ? start + q * 30 * kMinute + 15 * kMinute
                  : start + 20 * 60 * kMinute + (q - 40) * 15 * kMinute;
}

std::string stretch(std::int64_t from, long i) {
    return R"({"startedAt":)" + std::to_string(from) + R"(,"endedAt":)" +
           std::to_string(from + 15 * kMinute) + R"(,"projectId":"project-)" +
           std::to_string(i % 20) + "\"}";
}

// The writes, on two of the heavy day's entries: entries.create from the heavy day back,
// entries.fileActivity from the year's first day on, so neither finds the other's quarters.
std::vector<Write> small_writes(const std::string& assigned, const std::string& described) {
    const std::int64_t first_day = kHeavyDayStart - 364 * kDayMs;
    return {
        {"entries.create",
         [](Client& c, long i) {
             c.call("entries.create", stretch(free_quarter(i, kHeavyDayStart, -1), i));
         }},
        {"entries.assign",
         [assigned](Client& c, long i) {
             c.call("entries.assign", R"({"entryId":)" + assigned + R"(,"projectId":"project-)" +
                                          std::to_string(1 + i % 2) + "\"}");
         }},
        {"entries.fileActivity",
         [first_day](Client& c, long i) {
             c.call("entries.fileActivity", stretch(free_quarter(i, first_day, 1), i));
         }},
        {"entries.describe",
         [described](Client& c, long i) {
             c.call("entries.describe", R"({"entryId":)" + described + R"(,"description":"notes )" +
                                            std::to_string(i % 2) + "\"}");
         }},
        {"tracking.startTimer+stopTimer",
         [](Client& c, long) {
             c.call("tracking.startTimer", R"({"projectId":"project-3"})");
             c.call("tracking.stopTimer");
         }},
    };
}

// One agent of a round of the writes: its process, its connection, the next request of each
// write, and the CPU and requests counted so far.
struct Writer {
    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<Client> client;
    std::vector<long> next;
    std::vector<double> cpu_ms;
    std::vector<long> requests;
};

// A slice of write w: one request to warm up (what the agent gives back after a pause is not
// the request's), then requests until a quarter second of CPU.
void slice(Writer& a, const Write& w, std::size_t k) {
    w.ask(*a.client, a.next[k]++);
    const Usage before = usage_of(*a.agent);
    Usage now = before;
    long n = 0;
    while (n < kSliceMost && now.cpu_ms - before.cpu_ms < kSliceCpuMs) {
        w.ask(*a.client, a.next[k]++);
        ++n;
        now = usage_of(*a.agent);
    }
    a.cpu_ms[k] += now.cpu_ms - before.cpu_ms;
    a.requests[k] += n;
}

int run_writes(const std::vector<Agent>& agents, int rounds) {
    std::printf("load average at the start: %s\n", quorvel::bench::load_average().c_str());
    std::printf("this process and the agents on processor %d\n", quorvel::bench::one_processor());
    const fs::path store = quorvel::bench::common_store(agents, 365);
    std::vector<std::string> names;
    // cpu[agent][write][round], ms per request
    std::vector<std::vector<std::vector<double>>> cpu(agents.size());
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d (load average %s)\n", round + 1,
                    quorvel::bench::load_average().c_str());
        std::fflush(stdout);
        std::vector<Writer> writers(agents.size());
        for (std::size_t i = 0; i < agents.size(); ++i) {
            auto started = AgentProcess::start(
                {.exe = agents[i].exe, .store = store, .log_filter = "quorvel_agent=info"});
            if (!started) throw Broken(agents[i].label + ": " + started.error().text());
            writers[i].agent = std::move(started).value();
            writers[i].client = std::make_unique<Client>(*writers[i].agent);
        }
        const auto listed = writers.front().client->call("entries.list", day_of(kHeavyDayStart));
        if (!listed.is_array() || listed.size() < 2) throw Broken("no entries on the heavy day");
        const auto writes = small_writes(quorvel::core::json::dump(listed[0]["id"]),
                                         quorvel::core::json::dump(listed[1]["id"]));
        names.clear();
        for (const auto& w : writes)
            names.push_back(w.name);
        for (auto& a : writers) {
            a.next.assign(writes.size(), 0);
            a.cpu_ms.assign(writes.size(), 0);
            a.requests.assign(writes.size(), 0);
            for (std::size_t k = 0; k < writes.size(); ++k) {
                for (int warm = 0; warm < 20; ++warm)
                    writes[k].ask(*a.client, a.next[k]++);
            }
        }
        for (std::size_t k = 0; k < writes.size(); ++k) {
            for (int s = 0; s < kSlices; ++s) {
                for (std::size_t j = 0; j < writers.size(); ++j)
                    slice(writers[(s + round) % 2 == 0 ? j : writers.size() - 1 - j], writes[k], k);
            }
        }
        for (std::size_t i = 0; i < agents.size(); ++i) {
            cpu[i].resize(writes.size());
            for (std::size_t k = 0; k < writes.size(); ++k)
                cpu[i][k].push_back(writers[i].cpu_ms[k] /
                                    static_cast<double>(writers[i].requests[k]));
        }
    }
    std::printf("load average at the end: %s\n", quorvel::bench::load_average().c_str());
    std::printf(
        "\nCPU ms per request (the agent's, from /proc), the median over %d round(s) (the "
        "range); against %s in the same round\n",
        rounds, agents.front().label.c_str());
    bool pass = true;
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::printf("\n%s\n", names[k].c_str());
        for (std::size_t i = 0; i < agents.size(); ++i) {
            std::printf("  %-12s %s ms", agents[i].label.c_str(),
                        quorvel::bench::figure(cpu[i][k]).c_str());
            if (i > 0) {
                std::vector<double> ratio;
                for (std::size_t r = 0; r < cpu[i][k].size(); ++r)
                    ratio.push_back(cpu[i][k][r] / cpu[0][k][r]);
                const double x = quorvel::bench::median(ratio);
                pass = pass && x <= 1.05;
                std::printf(": %sx (goal 1.05x) %s", quorvel::bench::figure(ratio).c_str(),
                            x <= 1.05 ? "PASS" : "FAIL");
            }
            std::printf("\n");
        }
    }
    return pass ? 0 : 3;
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
    const char* usage = "request_costs [--writes] [LABEL=]AGENT... [--rounds N]";
    if (argc >= 2 && std::string_view(argv[1]) == "--writes") {
        return quorvel::bench::compare_agents(argc, argv, 2, 3, QUORVEL_AGENT_EXE, "request_costs",
                                              usage, run_writes);
    }
    return quorvel::bench::compare_agents(argc, argv, 1, 1, QUORVEL_AGENT_EXE, "request_costs",
                                          usage, run);
}
