// How long a stop takes, from the signal to the process's end, for one or more agents in one run
// (alternating, the order swapped each round):
//   stop_times [LABEL=]AGENT... [--rounds N]
// Each agent on a copy of the 365-day store of store_growth (the same cache folder; of the
// oldest schema the agents know, see common_store), started anew for each case, clients on
// connections of their own:
//   health   12 clients each asking system.health (the integrity check of the year), 2 writers;
//   exports  160 clients each asking export.csv of the year, 2 writers;
//   writes   32 writers;
//   lock     another program takes the store's write lock and keeps it until the agent has
//            ended, 2 writers.
// A writer asks projects.create one after the other. SIGTERM comes a second after the clients
// began (after the lock was taken). Printed for each stop: the time from the signal to the
// process's end, and the agent's own count from the last segment on where its log gives it. For
// each case: that time (median and range over the rounds), then over all rounds whether the agent
// said "stopped", how often a -wal or the socket was left (the -wal looked at once the other
// program let go), the answered writes not stored, and the reads answered after the signal.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/testing/faults.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::kDayMs;
using quorvel::agent::testing::kHeavyDayDate;
using quorvel::agent::testing::kHeavyDayStart;
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::date_of;
using quorvel::bench::figure;
using quorvel::bench::load_average;
using quorvel::bench::ms_since;
using quorvel::bench::request;

struct Case {
    const char* name;
    int readers = 0;
    std::string read;  // the request each reader asks once
    int writers = 0;
    bool lock = false;
};

std::vector<Case> cases() {
    const std::string year = R"({"from":")" + date_of(kHeavyDayStart - 364 * kDayMs) +
                             R"(","to":")" + std::string(kHeavyDayDate) + "\"}";
    return {{"health", 12, request("system.health", ""), 2, false},
            {"exports", 160, request("export.csv", year), 2, false},
            {"writes", 0, "", 32, false},
            {"lock", 0, "", 2, true}};
}

// What one stop showed.
struct Stopped {
    double ms = 0;  // from the signal to the end
    bool said = false;
    bool wal_left = false;
    bool socket_left = false;
    long lost = 0;  // writes answered and not stored
    long reads_after = 0;
    std::string closing;  // the agent's own count from the last segment on, when it said it
};

Stopped measure(const Agent& a, const Case& c, const fs::path& store) {
    auto started =
        AgentProcess::start({.exe = a.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(a.label + ": " + started.error().text());
    AgentProcess& agent = **started;
    const fs::path file = agent.data_dir() / "quorvel.db";

    std::mutex lock;
    std::vector<std::string> written;
    std::atomic<bool> signalled{false};
    std::atomic<long> reads_after{0};
    std::vector<std::thread> clients;
    for (int w = 0; w < c.writers; ++w) {
        clients.emplace_back([&, w] {
            const auto name = [w](int i) {
                return "stop-" + std::to_string(w) + "-" + std::to_string(i);
            };
            quorvel::agent::testing::ask_until_closed(
                agent.endpoint(),
                [&](int i) { return request("projects.create", R"({"name":")" + name(i) + "\"}"); },
                [&](int i) {
                    std::lock_guard held(lock);
                    written.push_back(name(i));
                });
        });
    }
    for (int r = 0; r < c.readers; ++r) {
        clients.emplace_back([&] {
            quorvel::agent::testing::ask_until_closed(
                agent.endpoint(), [&](int) { return c.read; },
                [&](int) {
                    if (signalled) ++reads_after;
                },
                1);
        });
    }
    std::optional<quorvel::db::testing::WriteLock> other;
    if (c.lock) {
        auto taken = quorvel::db::testing::WriteLock::take(file);
        if (!taken) throw Broken("the lock: " + taken.error().text());
        other.emplace(std::move(taken).value());
    }
    std::this_thread::sleep_for(1s);
    signalled = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto status = agent.stop_with(SIGTERM);
    Stopped s;
    s.ms = ms_since(t0);
    if (!status) throw Broken(a.label + ": " + status.error().text());
    for (auto& t : clients)
        t.join();
    if (other) (void)other->release();
    s.said = agent.terminal_text().find("quorvel-agent: stopped") != std::string::npos;
    const std::string log = agent.log_text();
    if (const auto at = log.find(" closing_ms="); at != std::string::npos) {
        s.closing = log.substr(at + 12, log.find_first_not_of("0123456789", at + 12) - at - 12);
    }
    s.socket_left = fs::exists(agent.endpoint());
    s.wal_left = fs::exists(fs::path(file).concat("-wal"));
    s.reads_after = reads_after;
    auto db = quorvel::db::Db::open(file);
    if (!db) throw Broken("the store after the stop: " + db.error().text());
    auto projects = quorvel::db::projects::all(*db, true);
    if (!projects) throw Broken(projects.error().text());
    std::set<std::string> stored;
    for (const auto& p : *projects)
        stored.insert(p.name);
    for (const auto& name : written)
        s.lost += stored.count(name) == 0 ? 1 : 0;
    return s;
}

int run(const std::vector<Agent>& agents, int rounds) {
    const fs::path store = quorvel::bench::common_store(agents, 365);
    std::printf("store: %s; %u cores; load average at the start %s\n", store.string().c_str(),
                std::thread::hardware_concurrency(), load_average().c_str());
    const auto all = cases();
    // results[agent][case][round]
    std::vector<std::vector<std::vector<Stopped>>> results(
        agents.size(), std::vector<std::vector<Stopped>>(all.size()));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : agents.size() - 1 - k;
            for (std::size_t n = 0; n < all.size(); ++n) {
                std::printf("round %d: %s, %s (load average %s)\n", round + 1,
                            agents[i].label.c_str(), all[n].name, load_average().c_str());
                std::fflush(stdout);
                results[i][n].push_back(measure(agents[i], all[n], store));
                const Stopped& s = results[i][n].back();
                std::printf("  %.0f ms%s%s%s%s, %ld lost, %ld reads after the signal\n", s.ms,
                            s.closing.empty() ? "" : (" (closing " + s.closing + " ms)").c_str(),
                            s.said ? "" : ", never said stopped", s.wal_left ? ", -wal left" : "",
                            s.socket_left ? ", socket left" : "", s.lost, s.reads_after);
            }
        }
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    std::printf("\nfrom the signal to the end, ms: the median over %d round(s), the range\n",
                rounds);
    for (std::size_t i = 0; i < agents.size(); ++i) {
        std::printf("\n%s (%s)\n", agents[i].label.c_str(), agents[i].exe.c_str());
        for (std::size_t n = 0; n < all.size(); ++n) {
            std::vector<double> ms;
            long said = 0, wal = 0, socket = 0, lost = 0, after = 0;
            for (const auto& s : results[i][n]) {
                ms.push_back(s.ms);
                said += s.said ? 1 : 0;
                wal += s.wal_left ? 1 : 0;
                socket += s.socket_left ? 1 : 0;
                lost += s.lost;
                after += s.reads_after;
            }
            std::printf(
                "  %-8s %s ms; said stopped %ld/%zu; -wal left %ld, socket left %ld; %ld "
                "answered writes lost; %ld reads answered after the signal\n",
                all[n].name, figure(ms, true).c_str(), said, ms.size(), wal, socket, lost, after);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::compare_agents(argc, argv, 1, 2, QUORVEL_AGENT_EXE, "stop_times",
                                          "stop_times [LABEL=]AGENT... [--rounds N]", run);
}
