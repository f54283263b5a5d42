// Whether a write waits for an assistant's long read, for one or more agents in one run
// (alternating, the order swapped each round):
//   writes_beside [LABEL=]AGENT... [--rounds N]
// Each agent on a copy of the 365-day store of store_growth (the same cache folder; of the
// oldest schema the agents know, see common_store), assistant access on: entries.describe of
// one of the heavy day's entries, its round trips with 20 ms between them, first alone and then
// beside a client that asks the assistant's time_summary by day over the 30 days to the heavy
// day through assistant.call, one summary after the other. It prints the median, p99 and worst
// round trip of each, the summaries answered meanwhile and the load average; the figure is the
// median beside the summaries less the median alone (goal: 2 ms at most).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::Client;
using quorvel::bench::date_of;
using quorvel::bench::load_average;
using quorvel::bench::median;
using quorvel::bench::ms_since;

constexpr int kWrites = 300;
constexpr double kGoalMs = 2.0;

const std::string kSummary = R"({"client":"bench","tool":"time_summary","arguments":{"from":")" +
                             date_of(kHeavyDayStart - 29 * kDayMs) + R"(","to":")" +
                             std::string(kHeavyDayDate) + R"(","group_by":"day"}})";

struct Trips {
    double p50 = 0, p99 = 0, worst = 0;  // ms
};

// What one agent measured in one round.
struct Round {
    Trips alone, beside;
    long summaries = 0;  // answered beside the writes
};

Trips trips_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.99), v.back()};
}

// Round trips of entries.describe on one connection, a pause between them.
Trips writes(Client& c, const std::string& entry) {
    std::vector<double> trips;
    for (int i = 0; i < kWrites; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        c.call("entries.describe", R"({"entryId":)" + entry + R"(,"description":"notes )" +
                                       std::to_string(i % 2) + "\"}");
        trips.push_back(ms_since(t0));
        std::this_thread::sleep_for(20ms);
    }
    return trips_of(std::move(trips));
}

Round measure(const Agent& a, const fs::path& store) {
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    const AgentProcess& agent = **started;
    Client c(agent);
    c.call("assistant.setEnabled", R"({"enabled":true})");
    const auto listed = c.call("entries.list", R"({"date":")" + std::string(kHeavyDayDate) + "\"}");
    if (!listed.is_array() || listed.empty()) throw Broken("no entries on the heavy day");
    const std::string entry = quorvel::core::json::dump(listed.front()["id"]);
    c.call("assistant.call", kSummary);  // warm
    Round r;
    r.alone = writes(c, entry);

    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<bool> broken{false};
    std::thread loop([&] {
        try {
            Client s(agent);
            while (!stop) {
                const auto answer = s.call("assistant.call", kSummary);
                if (answer.value("ok", false) != true) throw Broken("the summary was refused");
                ++done;
            }
        } catch (const std::exception&) {
            broken = true;
        }
    });
    while (done == 0 && !broken)
        std::this_thread::sleep_for(1ms);
    const long before = done;
    r.beside = writes(c, entry);
    r.summaries = done - before;
    stop = true;
    loop.join();
    if (broken) throw Broken("the summaries' client got no answer");
    return r;
}

template <class Of>
std::string over(const std::vector<Round>& rounds, Of of) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back(of(r));
    return quorvel::bench::median_and_range(v, [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", x);
        return std::string(text);
    });
}

int run(const std::vector<Agent>& agents, int rounds) {
    const fs::path store = quorvel::bench::common_store(agents, 365);
    std::printf("store: %s; %u cores; load average at the start %s\n", store.string().c_str(),
                std::thread::hardware_concurrency(), load_average().c_str());
    const auto results =
        quorvel::bench::in_turn(agents, rounds, [&](const Agent& a) { return measure(a, store); });
    std::printf("load average at the end %s\n", load_average().c_str());
    std::printf("\nentries.describe round trips, ms: the median over %d round(s), the range\n",
                rounds);
    bool pass = true;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto& rs = results[i];
        std::vector<double> extra;
        for (const auto& r : rs)
            extra.push_back(r.beside.p50 - r.alone.p50);
        const double x = median(extra);
        pass = pass && x <= kGoalMs;
        std::printf("\n%s (%s)\n", agents[i].label.c_str(), agents[i].exe.c_str());
        std::printf("  alone:                 p50 %s, p99 %s, worst %s\n",
                    over(rs, [](const Round& r) { return r.alone.p50; }).c_str(),
                    over(rs, [](const Round& r) { return r.alone.p99; }).c_str(),
                    over(rs, [](const Round& r) { return r.alone.worst; }).c_str());
        std::printf("  beside 30-day summaries: p50 %s, p99 %s, worst %s; %s summaries meanwhile\n",
                    over(rs, [](const Round& r) { return r.beside.p50; }).c_str(),
                    over(rs, [](const Round& r) { return r.beside.p99; }).c_str(),
                    over(rs, [](const Round& r) { return r.beside.worst; }).c_str(),
                    over(rs, [](const Round& r) { return double(r.summaries); }).c_str());
        std::printf("  p50 beside less p50 alone: %.2f ms (goal <= %.0f ms): %s\n", x, kGoalMs,
                    x <= kGoalMs ? "PASS" : "FAIL");
    }
    return pass ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::compare_agents(argc, argv, 1, 2, QUORVEL_AGENT_EXE, "writes_beside",
                                          "writes_beside [LABEL=]AGENT... [--rounds N]", run);
}
