// What a start costs the release agent, and what its statuses and writes cost beside another
// program that commits, for one or more agents in one run (the order turned each round):
//   start_costs [LABEL=]AGENT... [--rounds N]
// - the time from the program's spawn, its store in place, to its first answer (system.version,
//   asked every 2 ms at its endpoint from the spawn on), on the 1-day and the three-year store of
//   store_growth, and VmRSS two seconds after that start;
// - the project's mix of five methods (system.version, tracking.state, timeline.day and
//   entries.list of the heavy day, rules.list) from one client and from sixteen on the load
//   driver's heavy day: the agent's CPU per answer (utime + stime from /proc);
// - on the three-year store, beside another program that commits a change to an entry every
//   0.2 s (this process, on a connection of its own): online.status and vorna.status asked in
//   turn one after the other, and entries.describe every 20 ms, for 25 s: the statuses' round
//   trips (p50, p99) and CPU each, and the writes over 100 ms.
// Each agent is given the stores of this tree's schema, or those named by --day, --years and
// --heavy (written by an older tree, which a newer agent migrates forward at each start); one
// that refuses this tree's stores (an older tree) is given them without the migrations after
// reads_flat, as its own tree wrote them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
using quorvel::agent::testing::AgentProcess;
using quorvel::agent::testing::kDayMs;
using quorvel::agent::testing::kHeavyDayStart;
using quorvel::agent::testing::Usage;
using quorvel::bench::Agent;
using quorvel::bench::Broken;
using quorvel::bench::Client;
using quorvel::bench::date_of;
using quorvel::bench::ms_since;
using quorvel::bench::usage_of;

// A copy of `store` as a tree that knows the migrations up to reads_flat wrote it: the later
// migrations' triggers, the count they keep and their history rows gone. Made once.
fs::path without_later(const fs::path& store) {
    const fs::path copy = store.parent_path() / (store.stem().string() + "-to-reads_flat.db");
    if (fs::exists(copy)) return copy;
    const fs::path part = copy.string() + ".part";
    fs::copy_file(store, part, fs::copy_options::overwrite_existing);
    {
        quorvel::db::testing::Outside other(part);
        auto r = other.run(
            "DROP TRIGGER IF EXISTS entry_total_inserted; DROP TRIGGER IF EXISTS "
            "entry_total_deleted; DELETE FROM portal_entry_counts WHERE kind = 3; DELETE FROM "
            "refinery_schema_history WHERE version > 17");
        if (!r) throw Broken("cannot take " + part.string() + " back: " + r.error().text());
    }
    fs::rename(part, copy);
    return copy;
}

// Which form of the stores each agent opens, found at its first start.
std::map<std::string, bool> g_older;

std::unique_ptr<AgentProcess> start_on(const Agent& a, const fs::path& store) {
    const auto options = [&a](fs::path file) {
        return quorvel::agent::testing::AgentOptions{.exe = a.exe,
                                                     .store = std::move(file),
                                                     .log_filter = "quorvel_agent=info",
                                                     .answer_poll = 2ms};
    };
    auto it = g_older.find(a.exe);
    if (it == g_older.end() || !it->second) {
        auto started = AgentProcess::start(options(store));
        if (started) {
            g_older[a.exe] = false;
            return std::move(started).value();
        }
        if (it != g_older.end()) throw Broken(a.label + ": " + started.error().text());
        std::printf("%s: refused this tree's store; given it as reads_flat left it\n",
                    a.label.c_str());
        g_older[a.exe] = true;
    }
    auto started = AgentProcess::start(options(without_later(store)));
    if (!started) throw Broken(a.label + ": " + started.error().text());
    return std::move(started).value();
}

std::string day_of(std::int64_t ms) {
    return R"({"date":")" + date_of(ms) + "\"}";
}

struct Mix {
    double per_s = 0;
    double cpu_ms = 0;
};

// Answers `clients` clients get in `span`, each asking the five methods in turn.
Mix mix(const AgentProcess& agent, int clients, std::chrono::milliseconds span) {
    const std::vector<std::pair<std::string, std::string>> asks = {
        {"system.version", ""},
        {"tracking.state", ""},
        {"timeline.day", day_of(kHeavyDayStart)},
        {"entries.list", day_of(kHeavyDayStart)},
        {"rules.list", ""}};
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            try {
                Client c(agent);
                for (std::size_t k = static_cast<std::size_t>(i); !stop; ++k) {
                    const auto& a = asks[k % asks.size()];
                    c.call(a.first, a.second);
                    ++answered;
                }
            } catch (const std::exception&) {
                broken = true;
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every client has asked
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

struct Beside {
    double status_p50 = 0, status_p99 = 0, status_cpu = 0;
    long statuses = 0, writes = 0, writes_over_100 = 0;
    double write_p99 = 0;
    long commits = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Beside beside_commits(const AgentProcess& agent, std::chrono::seconds span) {
    Client first(agent);
    const auto listed = first.call("entries.list", day_of(kHeavyDayStart));
    if (!listed.is_array() || listed.size() < 3) throw Broken("no entries on the heavy day");
    const std::string described = quorvel::core::json::dump(listed[0]["id"]);
    const std::string changed = listed[2]["id"].get<std::string>();
    // Both statuses once, so the first look after the start is not in the figures.
    first.call("online.status");
    first.call("vorna.status");

    std::atomic<bool> stop{false};
    std::atomic<bool> broken{false};
    Beside out;
    std::thread other([&] {
        try {
            quorvel::db::testing::Outside program(agent.data_dir() / "quorvel.db");
            for (long i = 0; !stop; ++i) {
                // A change to an entry, as a tool that edits the store beside the agent makes.
                auto r = program.run("UPDATE time_entries SET description = 'beside " +
                                     std::to_string(i % 7) + "' WHERE id = '" + changed + "'");
                if (!r) throw Broken("the other program: " + r.error().text());
                ++out.commits;
                std::this_thread::sleep_for(200ms);
            }
        } catch (const std::exception&) {
            broken = true;
        }
    });
    std::vector<double> writes;
    std::thread writer([&] {
        try {
            Client c(agent);
            for (long i = 0; !stop; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                c.call("entries.describe", R"({"entryId":)" + described +
                                               R"(,"description":"notes )" + std::to_string(i % 2) +
                                               "\"}");
                writes.push_back(ms_since(t0));
                std::this_thread::sleep_for(20ms);
            }
        } catch (const std::exception&) {
            broken = true;
        }
    });
    std::vector<double> trips;
    const double cpu_at_start = usage_of(agent).cpu_ms;
    const auto end = std::chrono::steady_clock::now() + span;
    for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        first.call(i % 2 == 0 ? "online.status" : "vorna.status");
        trips.push_back(ms_since(t0));
    }
    const double cpu = usage_of(agent).cpu_ms - cpu_at_start;
    stop = true;
    other.join();
    writer.join();
    if (broken) throw Broken("the other program or the writer broke off");
    out.statuses = static_cast<long>(trips.size());
    out.status_p50 = percentile(trips, 0.5);
    out.status_p99 = percentile(trips, 0.99);
    // The whole agent's CPU over the statuses: the writes and the looks after each commit in it.
    out.status_cpu = cpu / static_cast<double>(trips.size());
    out.writes = static_cast<long>(writes.size());
    out.write_p99 = percentile(writes, 0.99);
    out.writes_over_100 =
        std::count_if(writes.begin(), writes.end(), [](double ms) { return ms > 100; });
    return out;
}

struct Round {
    double start_day = 0, start_years = 0;  // ms
    long rss_day = 0, rss_years = 0;        // KiB
    Mix one, many;
    Beside beside;
};

Round measure(const Agent& a, const fs::path& day, const fs::path& years, const fs::path& heavy,
              bool commits) {
    Round r;
    {
        auto agent = start_on(a, day);
        r.start_day = std::chrono::duration<double, std::milli>(agent->start_took()).count();
        std::this_thread::sleep_for(2s);
        r.rss_day = usage_of(*agent).rss_kib;
    }
    {
        auto agent = start_on(a, years);
        r.start_years = std::chrono::duration<double, std::milli>(agent->start_took()).count();
        std::this_thread::sleep_for(2s);
        r.rss_years = usage_of(*agent).rss_kib;
        if (commits) r.beside = beside_commits(*agent, 25s);
    }
    {
        auto agent = start_on(a, heavy);
        mix(*agent, 1, 1s);  // warm
        r.one = mix(*agent, 1, 5s);
        r.many = mix(*agent, 16, 5s);
    }
    return r;
}

template <class Of>
std::string over(const std::vector<Round>& rounds, Of of) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back(of(r));
    return quorvel::bench::figure(v);
}

// The figure of agent i against the first's in the same rounds.
template <class Of>
std::string against(const std::vector<std::vector<Round>>& results, std::size_t i, Of of) {
    if (i == 0) return "";
    std::vector<double> v;
    for (std::size_t r = 0; r < results[i].size(); ++r)
        v.push_back(of(results[i][r]) / of(results[0][r]));
    return " = " + quorvel::bench::figure(v) + "x";
}

// The stores named on the command line, taken out of it.
struct Stores {
    std::optional<fs::path> day, years, heavy;
};
Stores g_stores;

int run(const std::vector<Agent>& agents, int rounds, bool commits) {
    std::printf("load average at the start: %s; %u cores\n", quorvel::bench::load_average().c_str(),
                std::thread::hardware_concurrency());
    const fs::path day = g_stores.day ? *g_stores.day : quorvel::bench::grown_store(1);
    const fs::path years = g_stores.years ? *g_stores.years : quorvel::bench::grown_store(1095);
    const fs::path heavy = g_stores.heavy
                               ? *g_stores.heavy
                               : quorvel::bench::heavy_day_store(quorvel::bench::cache_dir());
    std::printf("stores: %s, %s, %s\n", day.c_str(), years.c_str(), heavy.c_str());
    std::vector<std::vector<Round>> results(agents.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : agents.size() - 1 - k;
            std::printf("round %d: %s (load average %s)\n", round + 1, agents[i].label.c_str(),
                        quorvel::bench::load_average().c_str());
            std::fflush(stdout);
            results[i].push_back(measure(agents[i], day, years, heavy, commits));
        }
    }
    std::printf("load average at the end: %s\n", quorvel::bench::load_average().c_str());
    std::printf("\nmedian over %d round(s), the range in parentheses; = against %s\n", rounds,
                agents.front().label.c_str());
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto& rs = results[i];
        std::printf("\n%s (%s)\n", agents[i].label.c_str(), agents[i].exe.c_str());
        const auto f = [&](auto of) { return over(rs, of) + against(results, i, of); };
        std::printf("  start to first answer, 1 day:   %s ms\n",
                    f([](const Round& r) { return r.start_day; }).c_str());
        std::printf("  start to first answer, 3 years: %s ms\n",
                    f([](const Round& r) { return r.start_years; }).c_str());
        std::printf("  VmRSS 2 s after the start, 1 day: %s KiB\n",
                    f([](const Round& r) { return double(r.rss_day); }).c_str());
        std::printf("  VmRSS 2 s after the start, 3 years: %s KiB\n",
                    f([](const Round& r) { return double(r.rss_years); }).c_str());
        std::printf("  the mix, 1 client: %s answers/s, %s ms CPU each\n",
                    over(rs, [](const Round& r) { return r.one.per_s; }).c_str(),
                    f([](const Round& r) { return r.one.cpu_ms; }).c_str());
        std::printf("  the mix, 16 clients: %s answers/s, %s ms CPU each\n",
                    over(rs, [](const Round& r) { return r.many.per_s; }).c_str(),
                    f([](const Round& r) { return r.many.cpu_ms; }).c_str());
        if (!commits) continue;
        std::printf(
            "  beside commits every 0.2 s (%s commits): statuses p50 %s ms, p99 %s ms, "
            "%s ms CPU each (%s statuses)\n",
            over(rs, [](const Round& r) { return double(r.beside.commits); }).c_str(),
            f([](const Round& r) { return r.beside.status_p50; }).c_str(),
            f([](const Round& r) { return r.beside.status_p99; }).c_str(),
            f([](const Round& r) { return r.beside.status_cpu; }).c_str(),
            over(rs, [](const Round& r) { return double(r.beside.statuses); }).c_str());
        std::printf(
            "    writes %s, p99 %s ms, over 100 ms %s\n",
            over(rs, [](const Round& r) { return double(r.beside.writes); }).c_str(),
            f([](const Round& r) { return r.beside.write_p99; }).c_str(),
            over(rs, [](const Round& r) { return double(r.beside.writes_over_100); }).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "start_costs [--no-commits] [--day STORE] [--years STORE] [--heavy STORE] "
        "[LABEL=]AGENT... [--rounds N]";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        std::optional<fs::path>* store = arg == "--day"     ? &g_stores.day
                                         : arg == "--years" ? &g_stores.years
                                         : arg == "--heavy" ? &g_stores.heavy
                                                            : nullptr;
        if (store != nullptr && i + 1 < argc) {
            *store = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(rest.size());
    argv = rest.data();
    const bool commits = !(argc >= 2 && std::string_view(argv[1]) == "--no-commits");
    return quorvel::bench::compare_agents(argc, argv, commits ? 1 : 2, 2, QUORVEL_AGENT_EXE,
                                          "start_costs", usage,
                                          [commits](const std::vector<Agent>& agents, int rounds) {
                                              return run(agents, rounds, commits);
                                          });
}
