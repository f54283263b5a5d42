// What an idle release agent costs the machine while nobody uses it, for one or more agents side
// by side in one run:
//   idle_wakes [LABEL=]AGENT... [--seconds N]
// Each agent starts on a fresh store and folders of its own and is left alone: no client asks
// anything after the first answer. After a settling minute (its start, its first heartbeat and
// the first rounds of its background tasks), over N seconds (300 by default) this reads from
// /proc the wakes (voluntary and involuntary context switches summed over the agent's threads)
// and the CPU time (utime + stime), and prints for each agent the wakes a second, the CPU as a
// share of one processor, and the wakes a second of each thread that woke. The load average
// before and after says how busy the machine was.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/testing/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::Usage;
using quorvel::bench::Agent;
using quorvel::bench::Broken;

// The wakes so far of each of the agent's threads, by its name and its number among the threads
// in the order they were made ("quorvel-agent#1" is the main thread, which runs the io loop).
std::map<std::string, long long> wakes_by_thread(pid_t pid) {
    std::map<std::string, long long> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    std::vector<long> tids;
    for (const auto& task : fs::directory_iterator(tasks, ec))
        tids.push_back(std::atol(task.path().filename().c_str()));
    std::sort(tids.begin(), tids.end());
    for (std::size_t i = 0; i < tids.size(); ++i) {
        std::ifstream status(tasks / std::to_string(tids[i]) / "status");
        std::string name;
        long long n = 0;
        for (std::string l; std::getline(status, l);) {
            if (l.rfind("Name:", 0) == 0) name = l.substr(l.find_first_not_of(" \t", 5));
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                n += std::atoll(l.c_str() + l.find(':') + 1);
            }
        }
        out[name + "#" + std::to_string(i + 1)] = n;
    }
    return out;
}

struct Taken {
    Usage usage;
    std::map<std::string, long long> threads;
    std::chrono::steady_clock::time_point at;
};

Taken take(const AgentProcess& agent) {
    auto u = agent.usage();
    if (!u) throw Broken("the agent is gone");
    return {*u, wakes_by_thread(agent.pid()), std::chrono::steady_clock::now()};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 300;
    std::vector<std::string> rest;
    rest.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            rest.push_back(arg);
        }
    }
    std::vector<char*> args;
    for (auto& a : rest)
        args.push_back(a.data());
    int rounds = 1;
    const std::vector<Agent> agents = quorvel::bench::agents_from(
        static_cast<int>(args.size()), args.data(), 1, rounds, QUORVEL_AGENT_EXE);
    try {
        std::vector<std::unique_ptr<AgentProcess>> running;
        for (const Agent& a : agents) {
            auto started = AgentProcess::start({.exe = a.exe, .log_filter = "quorvel_agent=info"});
            if (!started) throw Broken(a.label + ": " + started.error().text());
            running.push_back(std::move(started).value());
        }
        std::printf("load average before: %s\n", quorvel::bench::load_average().c_str());
        std::this_thread::sleep_for(60s);
        std::vector<Taken> first;
        for (const auto& agent : running)
            first.push_back(take(*agent));
        std::printf("measuring %d s...\n", seconds);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::vector<Taken> last;
        for (const auto& agent : running)
            last.push_back(take(*agent));
        std::printf("load average after:  %s\n\n", quorvel::bench::load_average().c_str());

        std::printf("%-12s %12s %10s %9s %s\n", "agent", "wakes/s", "CPU %", "threads",
                    "wakes/s by thread");
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const double span = std::chrono::duration<double>(last[i].at - first[i].at).count();
            const double wakes =
                static_cast<double>(last[i].usage.switches - first[i].usage.switches) / span;
            const double cpu = (last[i].usage.cpu_ms - first[i].usage.cpu_ms) / (span * 10.0);
            std::string by;
            for (const auto& [name, n] : last[i].threads) {
                const auto was = first[i].threads.find(name);
                const long long d = n - (was == first[i].threads.end() ? 0 : was->second);
                if (d == 0) continue;
                char one[64];
                std::snprintf(one, sizeof one, "%s%s %.2f", by.empty() ? "" : ", ", name.c_str(),
                              static_cast<double>(d) / span);
                by += one;
            }
            std::printf("%-12s %12.2f %10.3f %9d %s\n", agents[i].label.c_str(), wakes, cpu,
                        last[i].usage.threads, by.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_wakes: %s\n", e.what());
        return 1;
    }
    return 0;
}
