// The store's growth over a month of a heavy user, written through the store functions the
// agent uses: each day 2,000 closed segments of 20 programs (a window change every 18 s over
// ten hours, or every 43 s round the clock) and 40 entries filed with an example each, over the
// projects and rules of the heavy day, segments and entries with the agent's own ids (UUID v7 of
// their time). Three stores are written side by side, day by day: one left as written, one whose
// indexes on start time are rebuilt every seventh day (the agent's upkeep), one vacuumed every
// seventh day. Each file is measured closed (the WAL folded in) after each day; prints the empty
// store, the month and the bytes per day of each, and the CPU time of the longest upkeep
// statement (what a flush could wait for).
//   store_growth [days] [--keep FOLDER]    30 days when not given; --keep copies the three
//                                          files there at the end
//
// What a grown store costs the release agent, against the same agent on one day:
//   store_growth --figures [--reads] [LABEL=]AGENT... [--rounds N]
// Three stores of these days, 1, 365 and 1,095 of them ending with the heavy day (2025-03-03),
// and the load driver's heavy day are written once into a cache folder (QUORVEL_BENCH_CACHE,
// else ~/.cache/quorvel-bench), named after the latest migration of the tree that wrote them,
// and copied for every agent started. Each agent's stores are written by its own tree: the
// store_growth beside it (the same bin/ folder) is run as
//   store_growth --write-stores [FOLDER]
// which writes what is missing and prints each store's path; an agent without one gets this
// tree's stores. Each agent given (the one built beside this program when
// none) is measured in turn, alternating within each round, and a table of the figures is
// printed: CPU time per request from the agent's /proc (utime + stime) for entries.create of 15
// minutes, suggestions.acceptAll of the day, tracking.runningTimer and the reads of whole-history
// counts and lists (the Vorna and portal statuses, the known apps and sites, the day's
// suggestions, and the day's meetings once a meeting and an hour away are declined on every day
// of the store) at each size; with --reads only tracking.runningTimer and these reads, and the
// answer records, all on the one processor it starts on. At 365 days and three years the extra cost
// of timeline.day right after an entry is written (described, or created and deleted), against the
// day alone; at 365 days VmRSS 10 s after five year-long export.csv at once against idle; on the
// heavy day of the load driver, suggestions.list against a bare read of the day's rows and the
// round trip of system.version against a raw echo; and whether every agent's answer record
// (answer_record) is the first one's byte for byte. A write is measured on a fresh copy of its
// store: each acceptAll and each batch of creates has an agent of its own.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "figures.hpp"
#include "grown_store.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/agent/testing/load.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/ids.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/testing/baseline.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/upkeep.hpp"
#include "quorvel/platform/ipc.hpp"
#include "round_trip.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvel::agent::testing;
using quorvel::bench::Agent;
using quorvel::bench::agent_id;
using quorvel::bench::Broken;
using quorvel::bench::cache_dir;
using quorvel::bench::Client;
using quorvel::bench::date_of;
using quorvel::bench::figure;
using quorvel::bench::grown_store;
using quorvel::bench::load_average;
using quorvel::bench::median;
using quorvel::bench::request;

// The store and whatever its write-ahead log still holds.
std::uintmax_t bytes_of(const fs::path& file) {
    std::uintmax_t total = 0;
    for (const auto& p : {file, fs::path(file.string() + "-wal")}) {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        if (!ec) total += n;
    }
    return total;
}

int fail(const char* what, const std::string& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.c_str());
    return 1;
}

double cpu_ms() {
    return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

enum class Upkeep { None, Rebuild, Vacuum };

struct Store {
    const char* name;
    Upkeep upkeep;
    fs::path file;
    std::uintmax_t empty = 0;
    std::vector<std::uintmax_t> after;
    double longest_ms = 0;  // CPU time of the longest upkeep statement
};

// One upkeep statement, timed.
bool timed(Store& s, quorvel::db::Db& d, std::string_view index) {
    const double t0 = cpu_ms();
    quorvel::db::DbResult<> r = s.upkeep == Upkeep::Vacuum
                                    ? quorvel::db::upkeep::vacuum(d)
                                    : quorvel::db::upkeep::rebuild_index(d, index);
    s.longest_ms = std::max(s.longest_ms, cpu_ms() - t0);
    if (!r) std::fprintf(stderr, "upkeep: %s\n", r.error().text().c_str());
    return r.ok();
}

// --- what a grown store costs the agent ---

using quorvel::agent::testing::AgentProcess;
using quorvel::core::json::Value;

constexpr std::int64_t kMinute = 60'000;
constexpr std::array<int, 3> kSizes = {1, 365, 1'095};  // days in the grown stores
constexpr std::size_t kYear = 1;                        // the store of 365 days

const std::string& day_params() {
    static const std::string params = R"({"date":")" + std::string(kHeavyDayDate) + "\"}";
    return params;
}

std::unique_ptr<AgentProcess> start(const Agent& agent, const fs::path& store) {
    auto started =
        AgentProcess::start({.exe = agent.exe, .store = store, .log_filter = "quorvel_agent=info"});
    if (!started) throw Broken(agent.label + ": " + started.error().text());
    return std::move(started).value();
}

double cpu_ms(const AgentProcess& agent) {
    auto u = agent.usage();
    if (!u) throw Broken("the agent is gone");
    return u->cpu_ms;
}

// The agent's CPU time over some requests.
struct Cost {
    double cpu_ms = 0;
    std::int64_t requests = 0;
    double per() const { return requests == 0 ? 0 : cpu_ms / static_cast<double>(requests); }
    Cost& operator+=(const Cost& o) {
        cpu_ms += o.cpu_ms;
        requests += o.requests;
        return *this;
    }
};

template <class Ask>
Cost over(const AgentProcess& agent, int n, Ask&& ask) {
    const double before = cpu_ms(agent);
    for (int i = 0; i < n; ++i)
        ask(i);
    return {cpu_ms(agent) - before, n};
}

// Requests in growing batches until they have cost the agent `enough_ms` (the /proc figures
// count in 10 ms) or `most` were asked.
template <class Ask>
Cost until(const AgentProcess& agent, double enough_ms, int most, Ask&& ask) {
    Cost total;
    for (int batch = 4; total.cpu_ms < enough_ms && total.requests < most; batch *= 2)
        total += over(agent, std::min<int>(batch, static_cast<int>(most - total.requests)), ask);
    return total;
}

// What one agent measured: one value per round.
using BySize = std::array<std::vector<double>, kSizes.size()>;

// The reads measured at every size, each without parameters or for the heavy day, with their
// goal (3 years against 1 day); those `declined` once every day of the store has a meeting and
// time away declined.
struct Read {
    const char* method;
    bool of_day;
    double goal;
    bool declined = false;
};
constexpr std::array<Read, 7> kReads = {{{"vorna.status", false, 1.2},
                                         {"vorna.blocked", false, 1.5},
                                         {"online.status", false, 1.2},
                                         {"apps.known", false, 1.5},
                                         {"sites.known", false, 1.5},
                                         {"suggestions.list", true, 3},
                                         {"timeline.meetings", true, 1.2, true}}};

// With --reads only these reads are measured: no writes, no memory, no heavy day.
bool reads_only = false;

struct Results {
    BySize create;  // CPU ms per request, by store size
    BySize accept;
    BySize timer;
    std::array<BySize, kReads.size()> read;
    // Their answers, as parsed and written again, to compare between agents.
    std::array<std::array<std::string, kSizes.size()>, kReads.size()> read_answer;
    std::array<std::int64_t, kSizes.size()> accepted{};  // entries the last acceptAll made
    BySize day;                                          // from 365 days on: timeline.day alone
    BySize day_after;              // and what it costs more right after a description is written
    BySize day_after_delete;       // or an entry created and deleted
    std::vector<double> rss_idle;  // KiB
    std::vector<double> rss_after;
    std::vector<double> suggestions;  // on the heavy day
    std::vector<double> trip_agent;   // p50, us
    std::vector<double> trip_echo;
    fs::path answers;
};

// The free quarters of the heavy day: between its entries, and after the last.
std::vector<std::int64_t> free_quarters() {
    std::vector<std::int64_t> out;
    for (int i = 0; i < 40; ++i)
        out.push_back(kHeavyDayStart + i * 30 * kMinute + 15 * kMinute);
    for (int i = 0; i < 16; ++i)
        out.push_back(kHeavyDayStart + 20 * 60 * kMinute + i * 15 * kMinute);
    return out;
}

// entries.create of 15 minutes on fresh copies of the store, one free quarter after the other
// (the first of each agent asked before the measure), until it has cost enough.
double creates(const Agent& a, const fs::path& store) {
    const auto quarters = free_quarters();
    Cost total;
    for (int copies = 0; copies < 8 && total.cpu_ms < 500; ++copies) {
        auto agent = start(a, store);
        Client c(*agent);
        auto create = [&](std::size_t q) {
            c.call("entries.create",
                   R"({"startedAt":)" + std::to_string(quarters[q]) + R"(,"endedAt":)" +
                       std::to_string(quarters[q] + 15 * kMinute) + R"(,"projectId":"project-)" +
                       std::to_string(q % 20) + "\"}");
        };
        create(0);
        total += over(*agent, static_cast<int>(quarters.size()) - 1,
                      [&](int i) { create(static_cast<std::size_t>(i) + 1); });
    }
    return total.per();
}

// suggestions.acceptAll of the heavy day on fresh copies of the store (suggestions.list asked
// before it, as a person sees them first), until it has cost enough.
double accepts(const Agent& a, const fs::path& store, std::int64_t& made) {
    Cost total;
    for (int copies = 0; copies < 6 && total.cpu_ms < 1'000; ++copies) {
        auto agent = start(a, store);
        Client c(*agent);
        c.call("suggestions.list", day_params());
        total += over(*agent, 1, [&](int) {
            made = c.call("suggestions.acceptAll", day_params())["entries"].get<std::int64_t>();
        });
    }
    return total.per();
}

// A meeting and an hour away declined on every day of the store, as a person declines them.
void decline_every_day(Client& c, std::size_t s) {
    constexpr std::int64_t kHour = 60 * kMinute;
    for (int back = 0; back < kSizes[s]; ++back) {
        const std::int64_t day = kHeavyDayStart - back * kDayMs;
        auto stretch = [](std::int64_t from, std::int64_t to) {
            return R"({"startedAt":)" + std::to_string(from) + R"(,"endedAt":)" +
                   std::to_string(to) + "}";
        };
        c.call("meetings.dismiss", stretch(day + 10 * kHour, day + 10 * kHour + 30 * kMinute));
        c.call("away.dismiss", stretch(day + 12 * kHour, day + 13 * kHour));
    }
}

// The reads on one store: tracking.runningTimer and the reads of kReads; at a year memory after
// five exports; from a year on timeline.day after a write.
void reads(const Agent& a, const fs::path& store, std::size_t s, Results& out) {
    const bool year = s == kYear && !reads_only;
    auto agent = start(a, store);
    if (year) {
        // Memory first, on the agent as it started: idle two seconds after the start, then
        // five exports of the year at once, then ten seconds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto idle = agent->usage();
        const std::string csv =
            request("export.csv", R"({"from":")" + date_of(kHeavyDayStart - 364 * kDayMs) +
                                      R"(","to":")" + std::string(kHeavyDayDate) + "\"}");
        std::vector<std::thread> exports;
        bool answered = true;
        std::mutex lock;
        for (int i = 0; i < 5; ++i) {
            exports.emplace_back([&] {
                const bool ok = agent->ask_frame(csv).has_value();
                std::lock_guard held(lock);
                answered = answered && ok;
            });
        }
        for (auto& t : exports)
            t.join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto after = agent->usage();
        if (!idle || !after || !answered) throw Broken("the exports were not answered");
        out.rss_idle.push_back(static_cast<double>(idle->rss_kib));
        out.rss_after.push_back(static_cast<double>(after->rss_kib));
    }
    Client c(*agent);
    c.call("tracking.runningTimer");
    c.call("timeline.day", day_params());
    out.timer[s].push_back(
        until(*agent, 1'000, 20'000, [&](int) { c.call("tracking.runningTimer"); }).per());
    for (bool declined : {false, true}) {
        if (declined) decline_every_day(c, s);
        for (std::size_t r = 0; r < kReads.size(); ++r) {
            if (kReads[r].declined != declined) continue;
            const std::string method = kReads[r].method;
            const std::string params = kReads[r].of_day ? day_params() : "";
            out.read_answer[r][s] = quorvel::core::json::dump(c.call(method, params));
            out.read[r][s].push_back(
                until(*agent, 1'000, 2'000, [&](int) { c.call(method, params); }).per());
        }
    }
    if (s < kYear || reads_only) return;

    // timeline.day alone, a write alone, and the two one after the other, in windows of the
    // same length, the order mirrored to cancel any drift. The writes: an entry's description,
    // and an entry created in the day's last free quarter and deleted.
    const auto listed = c.call("entries.list", day_params());
    if (!listed.is_array() || listed.empty()) throw Broken("no entries on the heavy day");
    const std::string entry = quorvel::core::json::dump(listed.front()["id"]);
    const std::int64_t last_quarter = free_quarters().back();
    const std::string quarter = R"({"startedAt":)" + std::to_string(last_quarter) +
                                R"(,"endedAt":)" + std::to_string(last_quarter + 15 * kMinute) +
                                "}";
    auto day = [&](int) { c.call("timeline.day", day_params()); };
    auto describe = [&](int i) {
        c.call("entries.describe", R"({"entryId":)" + entry + R"(,"description":"notes )" +
                                       std::to_string(i % 2) + "\"}");
    };
    auto create_delete = [&](int) {
        const auto made = c.call("entries.create", quarter)["id"];
        c.call("entries.delete", R"({"entryId":)" + quorvel::core::json::dump(made) + "}");
    };
    constexpr int kWindow = 200;
    auto extra = [&](auto&& write) {
        auto both = [&](int i) {
            write(i);
            day(i);
        };
        Cost alone = over(*agent, kWindow, day);
        Cost written = over(*agent, kWindow, write);
        Cost pairs = over(*agent, kWindow, both);
        pairs += over(*agent, kWindow, both);
        written += over(*agent, kWindow, write);
        alone += over(*agent, kWindow, day);
        out.day[s].push_back(alone.per());
        return pairs.per() - written.per() - alone.per();
    };
    out.day_after[s].push_back(extra(describe));
    out.day_after_delete[s].push_back(extra(create_delete));
}

// suggestions.list and the round trip on the heavy day of the load driver.
void heavy(const Agent& a, const fs::path& store, Results& out) {
    auto agent = start(a, store);
    {
        Client c(*agent);
        c.call("suggestions.list", day_params());
        out.suggestions.push_back(until(*agent, 1'000, 500, [&](int) {
                                      c.call("suggestions.list", day_params());
                                  }).per());
    }
    quorvel::core::testing::TempDir dir;
    const auto trips =
        quorvel::bench::round_trips(agent->endpoint(), (dir / "echo").string(), 5'000);
    if (trips.agent_us.empty() || trips.echo_us.empty()) throw Broken("no round trips");
    out.trip_agent.push_back(static_cast<double>(
        quorvel::agent::testing::load::Outcome::percentile_us(trips.agent_us, 50)));
    out.trip_echo.push_back(static_cast<double>(
        quorvel::agent::testing::load::Outcome::percentile_us(trips.echo_us, 50)));
}

// The bare read of the heavy day's rows in this process: CPU ms per read.
double bare_read(const fs::path& store) {
    auto d = quorvel::db::Db::open(store);
    if (!d) throw Broken("cannot open " + store.string());
    namespace baseline = quorvel::db::testing::baseline;
    auto read = [&] {
        return baseline::segments_started_in(*d, kHeavyDayStart - quorvel::agent::day::kLookBackMs,
                                             kHeavyDayStart + kDayMs) +
               baseline::entries_started_in(*d, kHeavyDayStart, kHeavyDayStart + kDayMs);
    };
    if (read() == 0) throw Broken("the heavy day has no rows");
    const double t0 = cpu_ms();
    int n = 0;
    while (cpu_ms() - t0 < 1'000)
        n += read() > 0 ? 1 : 0;
    return (cpu_ms() - t0) / n;
}

// The stores an agent is measured on.
struct Stores {
    std::array<fs::path, kSizes.size()> grown;  // by kSizes
    fs::path heavy;                             // the load driver's heavy day
};

// This tree's stores, written into `folder` when missing.
Stores write_stores(const fs::path& folder) {
    Stores out;
    for (std::size_t s = 0; s < kSizes.size(); ++s)
        out.grown[s] = grown_store(kSizes[s], folder);
    out.heavy = quorvel::bench::heavy_day_store(folder);
    return out;
}

// A program of the agent's own build, beside it; none when there is no such file.
std::optional<fs::path> beside(const Agent& agent, const char* program) {
    const fs::path p = fs::path(agent.exe).parent_path() / program;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The stores of the agent's own tree, written by the store_growth of its build into the cache
// folder, so an agent is never given a store of a schema it does not know. An agent with no such
// store_growth beside it (a build from before this option) gets this tree's stores.
Stores stores_of(const Agent& agent, const Stores& own) {
    const auto writer = beside(agent, "store_growth");
    if (writer) {
        const std::string command =
            quoted(writer->string()) + " --write-stores " + quoted(cache_dir().string());
        std::FILE* out = ::popen(command.c_str(), "r");
        Stores got;
        std::size_t found = 0;
        char line[4096];
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::string_view text(line);
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            const auto space = text.find(' ');
            if (space == std::string_view::npos) continue;
            const std::string key(text.substr(0, space));
            const fs::path path(std::string(text.substr(space + 1)));
            if (key == "heavy") {
                got.heavy = path;
                ++found;
            }
            for (std::size_t s = 0; s < kSizes.size(); ++s) {
                if (key == std::to_string(kSizes[s])) {
                    got.grown[s] = path;
                    ++found;
                }
            }
        }
        const int status = out != nullptr ? ::pclose(out) : -1;
        if (status == 0 && found == kSizes.size() + 1) return got;
    }
    std::printf(
        "%s: no store_growth --write-stores beside it; it gets this tree's stores, which an "
        "agent of an older schema refuses (then run store_growth --figures from its tree)\n",
        agent.label.c_str());
    return own;
}

// The answer record of `agent` written by answer_record into the cache folder: the one of the
// agent's own build when there is one beside it, as its heavy day has the agent's schema.
fs::path record_answers(const Agent& agent) {
    const fs::path out = cache_dir() / "answers" / (agent.label + ".txt");
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("QUORVEL_BENCH_AGENT=")) env.emplace_back(*e);
    }
    env.push_back("QUORVEL_BENCH_AGENT=" + agent.exe);
    std::vector<char*> envp;
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = beside(agent, "answer_record").value_or(QUORVEL_ANSWER_RECORD_EXE).string();
    std::string file = out.string();
    std::array<char*, 3> argv{exe.data(), file.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw Broken("cannot start " + exe);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Broken("answer_record failed for " + agent.label);
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int figures(const std::vector<Agent>& agents, int rounds) {
    std::printf("load average at the start: %s\n", load_average().c_str());
    // Only the reads: the exports side by side of the memory figure are to run at once.
    if (reads_only) {
        std::printf("this process and the agents on processor %d\n",
                    quorvel::bench::one_processor());
    }
    const Stores own = write_stores(cache_dir());
    std::vector<Stores> stores;
    for (const auto& a : agents) {
        std::printf("%s: %s\n", a.label.c_str(), a.exe.c_str());
        stores.push_back(stores_of(a, own));
        for (std::size_t s = 0; s < kSizes.size(); ++s) {
            const fs::path& file = stores.back().grown[s];
            std::printf("  %d-day store: %s (%ju bytes)\n", kSizes[s], file.string().c_str(),
                        fs::file_size(file));
        }
        std::printf("  heavy day: %s\n", stores.back().heavy.string().c_str());
    }

    std::vector<Results> results(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i)
        results[i].answers = record_answers(agents[i]);
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::size_t> order(agents.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = round % 2 == 0 ? i : order.size() - 1 - i;
        auto each = [&](const char* what, auto&& measure) {
            std::printf("round %d: %s\n", round + 1, what);
            std::fflush(stdout);
            for (std::size_t i : order)
                measure(agents[i], stores[i], results[i]);
        };
        for (std::size_t s = 0; s < kSizes.size(); ++s) {
            each("reads", [&](const Agent& a, const Stores& st, Results& r) {
                reads(a, st.grown[s], s, r);
            });
            if (reads_only) continue;
            each("entries.create", [&](const Agent& a, const Stores& st, Results& r) {
                r.create[s].push_back(creates(a, st.grown[s]));
            });
            each("suggestions.acceptAll", [&](const Agent& a, const Stores& st, Results& r) {
                r.accept[s].push_back(accepts(a, st.grown[s], r.accepted[s]));
            });
        }
        if (reads_only) continue;
        each("the heavy day",
             [&](const Agent& a, const Stores& st, Results& r) { heavy(a, st.heavy, r); });
        bare.push_back(bare_read(own.heavy));
    }

    std::printf("\nload average at the end: %s\n", load_average().c_str());
    std::printf(
        "CPU time is the agent's utime + stime from /proc over the requests; a value over "
        "rounds is the median (the range)\n");
    int width = 0;  // of the labels
    for (const auto& a : agents)
        width = std::max(width, static_cast<int>(a.label.size()));
    struct Row {
        std::string name;  // short, for the table
        double goal;
        std::vector<double> ratio;  // by agent
    };
    std::vector<Row> rows;
    auto ratio_of = [](double of, double to) { return to > 0 ? of / to : 0.0; };
    auto block = [&](const std::string& title, const char* name, double goal, auto&& line) {
        std::printf("\n%s (goal <= %gx)\n", title.c_str(), goal);
        Row row{name, goal, {}};
        for (std::size_t i = 0; i < agents.size(); ++i)
            row.ratio.push_back(line(agents[i], results[i]));
        rows.push_back(std::move(row));
    };
    // A figure at each size, and its ratio of three years against one day.
    auto by_size = [&](const std::string& title, const std::string& name, double goal, auto&& of) {
        block(title + ", 3 years against 1 day", (name + " 3 y / 1 d").c_str(), goal,
              [&](const Agent& a, const Results& r) {
                  const BySize& v = of(r);
                  const double x = ratio_of(median(v[2]), median(v[0]));
                  std::printf("  %-*s 1 day %s ms, 365 days %s ms, 3 years %s ms: %.2fx\n", width,
                              a.label.c_str(), figure(v[0]).c_str(), figure(v[1]).c_str(),
                              figure(v[2]).c_str(), x);
                  return x;
              });
    };
    auto sizes = [&](const char* title, const char* name, double goal, auto member) {
        by_size(title, name, goal, [&](const Results& r) -> const BySize& { return r.*member; });
    };
    if (!reads_only) {
        sizes("entries.create of 15 min, CPU per request", "entries.create", 3, &Results::create);
        sizes("suggestions.acceptAll of the day, CPU per request", "suggestions.acceptAll", 3,
              &Results::accept);
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const auto& made = results[i].accepted;
            std::printf("  %-*s entries made by acceptAll: %lld, %lld and %lld\n", width,
                        agents[i].label.c_str(), static_cast<long long>(made[0]),
                        static_cast<long long>(made[1]), static_cast<long long>(made[2]));
        }
    }
    sizes("tracking.runningTimer without a timer, CPU per request", "tracking.runningTimer", 1.5,
          &Results::timer);
    for (std::size_t q = 0; q < kReads.size(); ++q) {
        const std::string method = kReads[q].method;
        by_size(method + (kReads[q].of_day ? " of the heavy day" : "") +
                    (kReads[q].declined ? ", a meeting and an hour away declined every day" : "") +
                    ", CPU per request",
                method, kReads[q].goal,
                [&](const Results& r) -> const BySize& { return r.read[q]; });
    }
    auto after = [&](const char* title, const char* name, auto member) {
        block(std::string("timeline.day right after ") + title +
                  ", its extra CPU against the day's, 3 years",
              name, 0.5, [&](const Agent& a, const Results& r) {
                  const BySize& v = r.*member;
                  const double x = ratio_of(median(v[2]), median(r.day[2]));
                  std::printf(
                      "  %-*s the day %s ms at 365 days, %s ms at 3 years; extra %s ms, %s ms: "
                      "%.2fx\n",
                      width, a.label.c_str(), figure(r.day[1]).c_str(), figure(r.day[2]).c_str(),
                      figure(v[1]).c_str(), figure(v[2]).c_str(), x);
                  return x;
              });
    };
    if (!reads_only) {
        after("entries.describe", "timeline.day after a describe, extra / day",
              &Results::day_after);
        after("entries.create and entries.delete", "timeline.day after a delete, extra / day",
              &Results::day_after_delete);
        block("VmRSS 10 s after five year-long export.csv at once, against idle (365 days)",
              "VmRSS after five exports / idle", 2, [&](const Agent& a, const Results& r) {
                  const double x = ratio_of(median(r.rss_after), median(r.rss_idle));
                  std::printf("  %-*s idle %s KiB, after %s KiB: %.2fx\n", width, a.label.c_str(),
                              figure(r.rss_idle, true).c_str(), figure(r.rss_after, true).c_str(),
                              x);
                  return x;
              });
        block("suggestions.list on the heavy day, CPU per request against a bare read of its rows",
              "suggestions.list / bare read", 50, [&](const Agent& a, const Results& r) {
                  const double x = ratio_of(median(r.suggestions), median(bare));
                  std::printf("  %-*s suggestions.list %s ms, bare read %s ms: %.1fx\n", width,
                              a.label.c_str(), figure(r.suggestions).c_str(), figure(bare).c_str(),
                              x);
                  return x;
              });
        block(
            "round trip p50, system.version against an echo writing each frame once (a quiet "
            "machine's figure)",
            "round trip p50 / echo", 1.5, [&](const Agent& a, const Results& r) {
                const double x = ratio_of(median(r.trip_agent), median(r.trip_echo));
                std::printf("  %-*s agent %s us, echo %s us: %.2fx\n", width, a.label.c_str(),
                            figure(r.trip_agent, true).c_str(), figure(r.trip_echo, true).c_str(),
                            x);
                return x;
            });
    }

    std::printf(
        "\nanswers of every read method on the heavy day (answer_record), and of the "
        "reads above at each size:\n");
    const std::string first = file_text(results.front().answers);
    bool same = true;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const bool record = file_text(results[i].answers) == first;
        const bool reads = results[i].read_answer == results.front().read_answer;
        same = same && record && reads;
        std::printf("  %-*s %s%s\n", width, agents[i].label.c_str(),
                    results[i].answers.string().c_str(),
                    i == 0            ? ""
                    : record && reads ? ": the same as the first, byte for byte"
                    : reads           ? ": DIFFERS in the answer record; the reads are the same"
                    : record          ? ": the answer record is the same; the reads DIFFER"
                                      : ": DIFFERS in both");
    }

    std::printf("\n%-42s %6s", "figure", "goal");
    for (const auto& a : agents)
        std::printf(" %16s", a.label.c_str());
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("%-42s %5gx", row.name.c_str(), row.goal);
        for (double x : row.ratio)
            std::printf(" %10.2fx %s", x, x <= row.goal ? "PASS" : "FAIL");
        std::printf("\n");
    }
    if (agents.size() > 1) {
        std::printf("%-42s %6s %16s", "answers, the same as the first's", "", "");
        for (std::size_t i = 1; i < agents.size(); ++i)
            std::printf(" %16s", file_text(results[i].answers) == first &&
                                         results[i].read_answer == results.front().read_answer
                                     ? "PASS"
                                     : "FAIL");
        std::printf("\n");
    }
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--write-stores") {
        try {
            const Stores written = write_stores(argc >= 3 ? fs::path(argv[2]) : cache_dir());
            for (std::size_t s = 0; s < kSizes.size(); ++s)
                std::printf("%d %s\n", kSizes[s], written.grown[s].string().c_str());
            std::printf("heavy %s\n", written.heavy.string().c_str());
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "store_growth: %s\n", e.what());
            return 1;
        }
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--figures") {
        std::vector<char*> args;
        for (int i = 0; i < argc; ++i) {
            if (std::string_view(argv[i]) == "--reads")
                reads_only = true;
            else
                args.push_back(argv[i]);
        }
        return quorvel::bench::compare_agents(
            static_cast<int>(args.size()), args.data(), 2, 2, QUORVEL_AGENT_EXE, "store_growth",
            "store_growth --figures [--reads] [LABEL=]AGENT... [--rounds N]", figures);
    }
    int days = 30;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            days = std::atoi(argv[i]);
        }
    }
    if (days <= 0) {
        std::fprintf(stderr,
                     "usage: store_growth [days] [--keep FOLDER] | --figures [--reads] "
                     "[LABEL=]AGENT... [--rounds N] | --write-stores [FOLDER]\n");
        return 2;
    }
    quorvel::core::testing::TempDir dir;
    HeavyDaySize size{.history = 0};
    size.agent_id = agent_id;
    std::array<Store, 3> stores = {
        Store{"as written", Upkeep::None, dir / "written.db"},
        Store{"indexes rebuilt weekly", Upkeep::Rebuild, dir / "rebuilt.db"},
        Store{"vacuumed weekly", Upkeep::Vacuum, dir / "vacuumed.db"}};
    for (auto& s : stores) {
        {
            auto d = quorvel::db::Db::open(s.file);
            if (!d || !d->migrate()) return fail("open", "the store cannot be made");
            if (auto r = write_catalogue(*d, size); !r) return fail("catalogue", r.error().text());
        }  // closed
        s.empty = bytes_of(s.file);
        s.after.resize(static_cast<std::size_t>(days));
    }
    for (int day = 0; day < days; ++day) {
        for (auto& s : stores) {
            {
                auto d = quorvel::db::Db::open(s.file);
                if (!d) return fail("open", "the store cannot be opened");
                {
                    auto tx = d->begin();
                    if (!tx) return fail("begin", "no transaction");
                    const std::int64_t start = kHeavyDayStart + day * kDayMs;
                    if (auto r = write_day(*d, start, size, static_cast<unsigned>(day + 1), true);
                        !r) {
                        return fail("day", r.error().text());
                    }
                    if (!tx->commit()) return fail("commit", "the day was not stored");
                }
                if ((day + 1) % 7 == 0 && s.upkeep != Upkeep::None) {
                    if (s.upkeep == Upkeep::Vacuum) {
                        if (!timed(s, *d, {})) return 1;
                    } else {
                        for (auto index : quorvel::db::upkeep::kTimeIndexes) {
                            if (!timed(s, *d, index)) return 1;
                        }
                    }
                }
            }  // closed: the log is folded into the file
            s.after[static_cast<std::size_t>(day)] = bytes_of(s.file);
        }
    }
    std::printf("store: %d segments and %d entries a day for %d days, the agent's ids\n",
                size.segments, size.entries, days);
    for (const auto& s : stores) {
        const std::uintmax_t month = s.after.back();
        const double per_day = static_cast<double>(month - s.empty) / days;
        std::printf(
            "%s: empty %ju bytes; after day 1 %ju, after day %d %ju bytes; growth %.0f "
            "bytes per day (%.0f per segment)",
            s.name, s.empty, s.after.front(), days, month, per_day, per_day / size.segments);
        if (s.upkeep != Upkeep::None) {
            std::printf("; longest upkeep statement %.1f ms CPU", s.longest_ms);
        }
        std::printf("\n");
    }
    if (keep) {
        std::error_code ec;
        fs::create_directories(*keep, ec);
        for (const auto& s : stores) {
            fs::copy_file(s.file, *keep / s.file.filename(), fs::copy_options::overwrite_existing,
                          ec);
        }
    }
    return 0;
}
