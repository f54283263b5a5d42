// What the triggers that keep the portal's and Vorna's counts add to the agent's changes of many
// entries at once, and what counting them again costs. Two stores of one history, written alike:
// as migrated, and with the seven count triggers and the index of the entries waiting for the
// portal dropped, as stores were before them. Each round
// runs every change on both, in turn, the order swapped every round; the figures are the
// medians of the writing thread's CPU time and of the wall time, which is how long the writer is
// held. Run by hand (bench/README.md).
//
//   bulk_changes [--entries N] [--rounds R]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/kept_counts.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::db::Db;
namespace online = quorvel::db::online;

constexpr std::int64_t kStart = 1'646'092'800'000;  // 2022-03-01T00:00:00Z
constexpr std::int64_t kThreeYears = 1'095 * 86'400'000LL;
constexpr std::size_t kBatch = 100;  // the portal's batch of entries, marked sent together

template <class R>
auto must(R r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "bulk_changes: %s: %s\n", what, r.error().text().c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<typename R::value_type>) return std::move(r).value();
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timing {
    std::vector<double> cpu;
    std::vector<double> wall;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Store {
    const char* name;
    fs::path file;
    Db db;
    quorvel::db::KeptCounts kept;
};

// `entries` entries over three years, every one confirmed, ended and sent to the portal as it
// stands (the portal holds the whole history), one in five recorded under a zone that is no IANA
// name.
Store make(const fs::path& dir, const char* name, bool triggers, int entries) {
    const fs::path file = dir / name / "quorvel.db";
    fs::create_directories(file.parent_path());
    Db db = must(Db::open(file), "open");
    must(db.migrate(), "migrate");
    quorvel::db::testing::Outside other(file);
    if (!triggers) {
        must(other.run("DROP TRIGGER portal_counts_entry_inserted; DROP TRIGGER "
                       "portal_counts_entry_updated; DROP TRIGGER portal_counts_entry_deleted; "
                       "DROP TRIGGER vorna_counts_entry_inserted; DROP TRIGGER "
                       "vorna_counts_entry_came; DROP TRIGGER vorna_counts_entry_left; DROP "
                       "TRIGGER vorna_counts_entry_deleted; DROP INDEX ix_entry_portal_waiting"),
             "drop triggers");
    }
    const std::int64_t step = kThreeYears / entries;
    must(other.run("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'P', 0, "
                   "0); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(entries - 1) +
                   ") INSERT INTO time_entries (id, started_at, ended_at, duration_seconds, "
                   "tz_name, project_id, source, assignment_state, created_at, updated_at, "
                   "online_at) SELECT printf('e%06d', i), " +
                   std::to_string(kStart) + " + i * " + std::to_string(step) + ", " +
                   std::to_string(kStart + 1'800'000) + " + i * " + std::to_string(step) +
                   ", 1800, CASE WHEN i % 5 = 0 THEN 'Local' ELSE 'Europe/Berlin' END, 'p', "
                   "'manual', 'confirmed', 0, 1, 1 FROM n"),
         "fill");
    return Store{name, file, std::move(db), {}};
}

void mark_all(Store& s) {
    must(quorvel::db::testing::Outside(s.file).run(
             "UPDATE time_entries SET online_at = updated_at WHERE online_at IS NOT updated_at"),
         "mark all");
}

struct Change {
    const char* what;
    std::function<void(Store&)> before;  // not timed
    std::function<void(Store&)> run;
    bool both = true;             // or on the store with the counts alone
    std::vector<Timing> timings;  // one per store
};

}  // namespace

int main(int argc, char** argv) {
    int entries = 63'800;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (entries < 1000 || rounds < 1) {
        std::fprintf(stderr, "usage: bulk_changes [--entries N>=1000] [--rounds R>=1]\n");
        return 2;
    }
    quorvel::core::testing::TempDir dir;
    std::vector<Store> stores;
    stores.push_back(make(dir.path(), "counted", true, entries));
    stores.push_back(make(dir.path(), "uncounted", false, entries));

    std::vector<std::string> ids;
    for (int i = 0; i < entries; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "e%06d", i);
        ids.emplace_back(id);
    }
    std::vector<Change> changes = {
        {"clear every mark (online.enable with descriptions switched, online.deleteAll, a "
         "revoked round)",
         mark_all, [](Store& s) { must(online::clear_online_marks(s.db), "clear"); }},
        {"unmark one zone's entries, a fifth (once in a store's life)", mark_all,
         [](Store& s) { must(online::unmark_zone(s.db, "Local"), "unmark"); }},
        {"mark a batch of 100 sent (each batch of a round)",
         [](Store& s) {
             must(quorvel::db::testing::Outside(s.file).run(
                      "UPDATE time_entries SET online_at = NULL"),
                  "unmark all");
         },
         [&ids](Store& s) {
             std::vector<online::SentMark> marks;
             for (std::size_t i = 0; i < kBatch; ++i)
                 marks.push_back({ids[i * ids.size() / kBatch], 1});
             must(online::mark_sent(s.db, marks), "mark");
         }},
        {"count both again from the entries (at start; after another program's commit)", nullptr,
         [](Store& s) {
             quorvel::db::KeptCounts kept;
             must(kept.keep_level(s.db), "count again");
         },
         false},
        {"1,000 looks for another program's commit, none made (one before each read of the "
         "counts)",
         [](Store& s) { must(s.kept.keep_level(s.db), "first look"); },
         [](Store& s) {
             for (int i = 0; i < 1000; ++i) {
                 if (must(s.kept.keep_level(s.db), "look")) std::exit(1);
             }
         },
         false},
    };
    for (auto& c : changes)
        c.timings.resize(stores.size());
    for (int round = 0; round < rounds; ++round) {
        for (auto& c : changes) {
            for (std::size_t k = 0; k < stores.size(); ++k) {
                const std::size_t at = round % 2 == 0 ? k : stores.size() - 1 - k;
                Store& s = stores[at];
                if (!c.both && at != 0) continue;
                if (c.before) c.before(s);
                const auto wall = std::chrono::steady_clock::now();
                const double cpu = thread_cpu_ms();
                c.run(s);
                c.timings[at].cpu.push_back(thread_cpu_ms() - cpu);
                c.timings[at].wall.push_back(std::chrono::duration<double, std::milli>(
                                                 std::chrono::steady_clock::now() - wall)
                                                 .count());
            }
        }
    }
    std::printf("%d entries over three years, all held by the portal; %d rounds, medians\n",
                entries, rounds);
    std::printf("%-96s %24s %24s %8s\n", "change", "with the count triggers",
                "without (CPU / wall ms)", "CPU x");
    for (const auto& c : changes) {
        const double with_cpu = median(c.timings[0].cpu);
        if (!c.both) {
            std::printf("%-96s %11.3f / %10.3f\n", c.what, with_cpu, median(c.timings[0].wall));
            continue;
        }
        const double without_cpu = median(c.timings[1].cpu);
        std::printf("%-96s %11.3f / %10.3f %11.3f / %10.3f %8.2f\n", c.what, with_cpu,
                    median(c.timings[0].wall), without_cpu, median(c.timings[1].wall),
                    without_cpu > 0 ? with_cpu / without_cpu : 0.0);
    }
    return 0;
}
