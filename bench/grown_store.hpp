#pragma once
// The store of a number of days of a heavy user ending with the heavy day, written once into a
// cache folder with the agent's ids and shapes (store_growth's month, each day 2,000 segments and
// 40 entries filed with an example), and one connection to an agent kept for many requests.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/ids.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/platform/ipc.hpp"

#include "figures.hpp"

namespace quorvel::bench {

// An agent program the figures compare, with the label they carry.
struct Agent {
    std::string label;
    std::string exe;
};

// The agents a command line names from `first` on, each "[LABEL=]AGENT", and "--rounds N" into
// `rounds`; the agent built beside the benchmark when none is named.
inline std::vector<Agent> agents_from(int argc, char** argv, int first, int& rounds,
                                      const char* built) {
    std::vector<Agent> agents;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            continue;
        }
        const auto eq = arg.find('=');
        agents.push_back(eq == std::string::npos
                             ? Agent{"agent " + std::to_string(agents.size() + 1), arg}
                             : Agent{arg.substr(0, eq), arg.substr(eq + 1)});
    }
    if (agents.empty()) agents.push_back({"built", built});
    return agents;
}

// `measure(agent)` for every agent every round, the agents in turn and their order turned round
// every other round, so that neither always runs after the other; results[agent][round].
template <class Measure>
auto in_turn(const std::vector<Agent>& agents, int rounds, Measure measure) {
    std::vector<std::vector<decltype(measure(agents.front()))>> results(agents.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : agents.size() - 1 - k;
            std::printf("round %d: %s (load average %s)\n", round + 1, agents[i].label.c_str(),
                        load_average().c_str());
            std::fflush(stdout);
            results[i].push_back(measure(agents[i]));
        }
    }
    return results;
}

// A run that cannot go on.
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The agent's CPU and memory now, from /proc; a run whose agent is gone cannot go on.
inline agent::testing::Usage usage_of(const agent::testing::AgentProcess& agent) {
    auto u = agent.usage();
    if (!u) throw Broken("the agent is gone");
    return *u;
}

// The main of a program that compares agents: the agents and rounds from `first` on (see
// agents_from), `figures(agents, rounds)`, and what it throws said as "`name`: what", status 1.
template <class Figures>
int compare_agents(int argc, char** argv, int first, int rounds, const char* built,
                   const char* name, const char* usage, Figures figures) {
    const auto agents = agents_from(argc, argv, first, rounds, built);
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    try {
        return figures(agents, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

// An id as the agent makes one at `at`.
inline std::string agent_id(std::int64_t at) {
    static core::ManualClock clock;
    static core::SeededRandom random(7);
    clock.set_ms(at);
    return core::IdSource(clock, random).next();
}

inline std::filesystem::path cache_dir() {
    if (const char* e = std::getenv("QUORVEL_BENCH_CACHE")) return e;
    if (const char* e = std::getenv("XDG_CACHE_HOME"); e != nullptr && *e != '\0')
        return std::filesystem::path(e) / "quorvel-bench";
    if (const char* e = std::getenv("HOME"))
        return std::filesystem::path(e) / ".cache" / "quorvel-bench";
    throw Broken("no cache folder: set QUORVEL_BENCH_CACHE");
}

// The seed's segments last 43 s, so none that starts an hour before a stretch reaches into it:
// the links are those the store makes, found without walking the whole history.
inline db::DbResult<> link_near(db::Db& d, std::string_view entry, std::int64_t from,
                                std::int64_t to) {
    return db::testing::link_segments_near(d, entry, from, to, 3'600'000);
}

// The latest migration of this tree and how many there are: the stores it writes carry them in
// their names, so a tree never takes a store of a schema it does not know (nor one that lacks a
// migration numbered below the latest), and each tree compared writes its own.
inline std::string schema_tag() {
    const auto& list = db::Db::embedded_migrations();
    const db::Migration* latest = nullptr;
    for (const auto& m : list) {
        if (latest == nullptr || m.version > latest->version) latest = &m;
    }
    return latest != nullptr ? latest->full_name + "-of-" + std::to_string(list.size()) : "none";
}

// The store of `days` days ending with the heavy day, each day written as store_growth's month
// writes its days (the heavy day the same in every size); made once, then taken from `folder`.
inline std::filesystem::path grown_store(int days, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    using namespace agent::testing;
    HeavyDaySize size{.history = 0};
    size.agent_id = agent_id;
    size.link = link_near;
    const fs::path file =
        folder / ("grown-" + std::to_string(days) + "d-" + std::to_string(size.segments) + "s-" +
                  std::to_string(size.entries) + "e-" + std::to_string(size.projects) + "p-" +
                  std::to_string(size.rules) + "r-" + schema_tag() + ".db");
    if (fs::exists(file)) return file;
    // On the error stream: store_growth --write-stores hands its paths over on its output.
    std::fprintf(stderr, "writing the %d-day store into %s (once)\n", days, file.string().c_str());
    const fs::path part = file.string() + ".part";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(part.string() + suffix, ec);
    {
        auto d = db::Db::open(part);
        if (!d || !d->migrate()) throw Broken("the store cannot be made: " + part.string());
        if (auto r = write_catalogue(*d, size); !r) throw Broken(r.error().text());
        for (int day = 0; day < days; ++day) {
            const int back = days - 1 - day;  // days before the heavy day
            auto tx = d->begin();
            if (!tx) throw Broken("no transaction");
            auto r = write_day(*d, kHeavyDayStart - back * kDayMs, size,
                               static_cast<unsigned>(back + 1), true);
            if (!r) throw Broken(r.error().text());
            if (!tx->commit()) throw Broken("a day was not stored");
        }
    }  // closed: the log is folded into the file
    fs::rename(part, file, ec);
    if (ec) throw Broken("cannot keep " + file.string() + ": " + ec.message());
    return file;
}

inline std::filesystem::path grown_store(int days) {
    return grown_store(days, cache_dir());
}

// The store of `days` days the agent's own tree writes: the path the store_growth beside it
// prints when run as `store_growth --write-stores` into the cache folder; none when it has none.
inline std::optional<std::filesystem::path> own_store(const Agent& agent, int days) {
    namespace fs = std::filesystem;
    const fs::path writer = fs::path(agent.exe).parent_path() / "store_growth";
    std::error_code ec;
    if (!fs::is_regular_file(writer, ec)) return std::nullopt;
    const std::string command =
        "'" + writer.string() + "' --write-stores '" + cache_dir().string() + "'";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return std::nullopt;
    fs::path found;
    char line[4096];
    const std::string key = std::to_string(days) + " ";
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.starts_with(key)) found = text.substr(key.size());
    }
    if (::pclose(out) != 0 || found.empty()) return std::nullopt;
    return found;
}

// The migrations a store file records.
inline std::vector<std::string> migrations_of(const std::filesystem::path& store) {
    // The writer's connection, not migrated: its close leaves nothing beside the file.
    auto d = db::Db::open(store);
    if (!d) throw Broken("cannot open " + store.string());
    auto recorded = db::testing::recorded_migrations(*d);
    if (!recorded) throw Broken(store.string() + ": " + recorded.error().text());
    return std::move(recorded).value();
}

// One store of `days` days that every agent given opens, to measure them on the same rows. An
// agent refuses a store that records a migration it does not know, and migrates an older one
// forward at its start. So of the stores the agents' own trees write (own_store; this tree's for
// an agent without a store_growth beside it), this is the one of the oldest schema, which every
// other tree's store records all of: each newer agent migrates its own copy as it starts.
inline std::filesystem::path common_store(const std::vector<Agent>& agents, int days) {
    namespace fs = std::filesystem;
    std::vector<fs::path> stores;
    std::vector<std::vector<std::string>> known;
    for (const auto& a : agents) {
        auto own = own_store(a, days);
        if (!own) {
            std::printf(
                "%s: no store_growth --write-stores beside it; taken to know this tree's "
                "schema\n",
                a.label.c_str());
            own = grown_store(days);
        }
        stores.push_back(*own);
        known.push_back(migrations_of(*own));
        std::sort(known.back().begin(), known.back().end());
    }
    std::optional<std::size_t> oldest;
    for (std::size_t s = 0; s < stores.size(); ++s) {
        bool opened_by_all = true;
        for (const auto& k : known)
            opened_by_all = opened_by_all &&
                            std::includes(k.begin(), k.end(), known[s].begin(), known[s].end());
        if (opened_by_all && (!oldest || known[s].size() < known[*oldest].size())) oldest = s;
    }
    if (!oldest)
        throw Broken("no store of the agents' trees records only migrations every agent knows");
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const std::size_t newer = known[i].size() - known[*oldest].size();
        std::printf("%s: on %s%s\n", agents[i].label.c_str(), stores[*oldest].string().c_str(),
                    newer == 0 ? ""
                               : (", migrating " + std::to_string(newer) +
                                  " migration(s) forward at each start")
                                     .c_str());
    }
    return stores[*oldest];
}

// The load driver's heavy day (agent::testing::make_heavy_day_file), made once in `folder`.
inline std::filesystem::path heavy_day_store(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path file = folder / ("heavy-day-" + schema_tag() + ".db");
    if (fs::exists(file)) return file;
    const fs::path part = file.string() + ".part";
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(part.string() + suffix, ec);
    if (auto r = agent::testing::make_heavy_day_file(part); !r) throw Broken(r.error().text());
    fs::rename(part, file, ec);
    if (ec) throw Broken("cannot keep " + file.string() + ": " + ec.message());
    return file;
}

// "YYYY-MM-DD" of the UTC day of `ms`.
inline std::string date_of(std::int64_t ms) {
    const std::chrono::year_month_day d{
        std::chrono::sys_days{std::chrono::days{ms / agent::testing::kDayMs}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

inline std::string request(std::string_view method, const std::string& params, int id = 1) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       std::string(method) + "\"";
    if (!params.empty()) body += R"(,"params":)" + params;
    return body + "}";
}

// Runs the coroutine `make` gives on `io` to its end.
template <class Make>
auto run_on(asio::io_context& io, Make make) {
    io.restart();
    auto done = asio::co_spawn(io, make, asio::use_future);
    io.run();
    return done.get();
}

// One connection to the agent, kept for every request of a session.
class Client {
  public:
    explicit Client(const agent::testing::AgentProcess& agent) {
        stream_ = run_on(io_, [&]() -> asio::awaitable<std::unique_ptr<platform::IpcStream>> {
            auto c = co_await platform::ipc::connect(agent.endpoint());
            if (!c) co_return nullptr;
            co_return std::move(c).value();
        });
        if (!stream_) throw Broken("cannot connect to the agent");
    }

    // The result of one request; a missing answer or an error answer ends the run.
    core::json::Value call(std::string_view method, const std::string& params = "") {
        const std::string body = request(method, params, ++id_);
        auto frame = run_on(io_, [&]() -> asio::awaitable<std::optional<std::string>> {
            if (!co_await platform::ipc::write_frame(*stream_, body)) co_return std::nullopt;
            auto f = co_await platform::ipc::read_frame(*stream_);
            if (!f || !*f) co_return std::nullopt;
            co_return std::string(reinterpret_cast<const char*>((*f)->data()), (*f)->size());
        });
        if (!frame) throw Broken(std::string(method) + ": no answer");
        auto v = core::json::parse(*frame);
        if (!v || !v->is_object() || !v->contains("result"))
            throw Broken(std::string(method) + ": " + frame->substr(0, 300));
        return (*v)["result"];
    }

  private:
    asio::io_context io_;
    std::unique_ptr<platform::IpcStream> stream_;
    int id_ = 0;
};

}  // namespace quorvel::bench
