// The reads that stay one step down an index however long the history grows. Each holds only
// while its text and an index of the migrations agree (the same expression, a condition the
// read implies); the plan's words do not show it, since a plan that names the index may still
// walk all of it. So the SQLite steps of each read are counted on a store of tens of thousands
// of rows, and a read past a small bound fails.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bounds.hpp"
#include "connection.hpp"
#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/kept_counts.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::db::testing {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr int kRows = 20'000;

// The virtual machine steps of every statement that ends while it is alive, on one connection.
class StepCount {
  public:
    explicit StepCount(Db& db) : raw_(detail::handle(db)) {
        // A statement the connection keeps still holds the steps of its runs before this count.
        for (sqlite3_stmt* kept = sqlite3_next_stmt(raw_, nullptr); kept != nullptr;
             kept = sqlite3_next_stmt(raw_, kept)) {
            sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_VM_STEP, 1);
        }
        sqlite3_trace_v2(raw_, SQLITE_TRACE_PROFILE, &StepCount::ended, this);
    }
    ~StepCount() { sqlite3_trace_v2(raw_, 0, nullptr, nullptr); }
    StepCount(const StepCount&) = delete;
    StepCount& operator=(const StepCount&) = delete;

    std::int64_t steps() const { return steps_; }
    int statements() const { return statements_; }

  private:
    static int ended(unsigned, void* self, void* stmt, void*) {
        auto* count = static_cast<StepCount*>(self);
        // Reset as read: a statement a reader keeps counts each run on its own.
        count->steps_ +=
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
        ++count->statements_;
        return 0;
    }
    sqlite3* raw_;
    std::int64_t steps_ = 0;
    int statements_ = 0;
};

// A bound read alone: the earliest start its expression gives for a window from `from`.
std::int64_t reach(Db& db, const std::string& expression, std::int64_t from) {
    return must(detail::query_one<std::int64_t>(
        db, "SELECT " + expression, [](Statement& s) { return s.int64(0); }, from));
}

struct BoundedRead {
    const char* name;
    std::function<void(Db&)> run;
    std::int64_t most_steps;
    int statements = 1;
};

class BoundedReads : public StoreTest {
  protected:
    // A minute apart, entries of up to 96 s (every tenth deleted, every hundredth filed by a
    // rule and another hundredth against a Vorna phase, all confirmed and waiting for Vorna and
    // the portal but every other one the portal holds, one running near the end), segments of up
    // to 72 s (the last few open), and declined stretches and calendar events of 30 s, so a read
    // that walks any of them takes tens of
    // thousands of steps.
    void SetUp() override {
        const std::string rows =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < " +
            std::to_string(kRows - 1) + ") ";
        must(detail::execute_batch(
            db, "BEGIN; " + rows +
                    "INSERT INTO time_entries (id, started_at, ended_at, duration_seconds, "
                    "tz_name, source, created_at, updated_at, deleted_at) SELECT printf('e%06d', "
                    "i), i * 60000, i * 60000 + 1000 * (30 + i % 67), 30 + i % 67, 'UTC', "
                    "'manual', 0, 0, CASE WHEN i % 10 = 3 THEN 1 END FROM n; " +
                    rows +
                    "INSERT INTO activity_segments (id, device_id, started_at, ended_at, "
                    "duration_ms, tz_name, close_reason, created_at) SELECT printf('s%06d', i), "
                    "'local', i * 60000, CASE WHEN i < " +
                    std::to_string(kRows - 3) +
                    " THEN i * 60000 + 1000 * (20 + i % 53) END, 1000 * (20 + i % 53), 'UTC', "
                    "'focus', 0 FROM n; "
                    "INSERT INTO time_entries (id, started_at, tz_name, source, created_at, "
                    "updated_at) VALUES ('running', " +
                    std::to_string((kRows - 5) * kMinute) +
                    ", 'UTC', 'timer', 0, 0); "
                    "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P', "
                    "0, 0); UPDATE time_entries SET rule_id = 'r1', project_id = 'p1' WHERE "
                    "started_at % 6000000 = 0; UPDATE time_entries SET vorna_phase_id = 'ph1' "
                    "WHERE started_at % 6000000 = 3000000 OR id = 'e019003'; UPDATE time_entries "
                    "SET assignment_state = "
                    "'confirmed'; UPDATE time_entries SET online_at = updated_at WHERE "
                    "started_at % 120000 = 0; " +
                    rows +
                    "INSERT INTO dismissed_suggestions (rule_id, started_at, ended_at, "
                    "created_at) SELECT 'r1', i * 60000, i * 60000 + 30000, 0 FROM n; " +
                    rows +
                    "INSERT INTO calendar_events (account_id, event_id, title, started_at, "
                    "ended_at, read_at) SELECT 'a1', 'ev' || i, 'Call', i * 60000, i * 60000 + "
                    "30000, 0 FROM n; COMMIT;"));
    }
};

TEST_F(BoundedReads, EachTakesAHandfulOfStepsWhateverTheHistory) {
    // A window late in the history, past the rows' ends but before the running entry's start.
    const std::int64_t late = (kRows - 8) * kMinute;
    KeptCounts kept;
    EXPECT_TRUE(must(kept.keep_level(db)));
    const std::vector<BoundedRead> reads = {
        {"the longest closed entry",
         [&](Db& d) { reach(d, detail::closed_entry_reach("?1"), late); }, 100},
        {"the earliest start of an entry overlapping a window",
         [&](Db& d) { reach(d, detail::entry_reach("?1"), late); }, 100},
        {"the longest closed segment", [&](Db& d) { reach(d, detail::segment_reach("?1"), late); },
         100},
        {"entries overlapping a window",
         [&](Db& d) { must(entries::entries_overlapping(d, late, late + kMinute)); }, 300},
        {"entry spans of a window",
         [&](Db& d) { must(entries::entry_spans(d, late, late + kMinute)); }, 300},
        {"the rule's entry ending near an instant",
         [&](Db& d) {
             must(entries::rule_entry_ending_near(d, "r1", "p1", std::nullopt, late, kMinute));
         },
         300},
        {"segments linked to an entry",
         [&](Db& d) { must(entries::link_segments(d, "e000001", late, late + kMinute)); }, 300},
        {"the earliest and latest start of the entries (export.span)",
         [](Db& d) { must(entries::started_span(d)); }, 100},
        // A thousand entries, ten with a phase: each of those ten rows is a few steps.
        {"the phases of the entries that start in a window",
         [&](Db& d) {
             const auto phases =
                 must(entries::entry_phases_started_in(d, late - 1'000 * kMinute, late));
             EXPECT_EQ(phases.size(), 10u);
         },
         300},
        {"declined stretches overlapping a window",
         [&](Db& d) { must(learning::dismissed_overlapping(d, late, late + kMinute)); }, 300},
        {"calendar events overlapping a window",
         [&](Db& d) { must(calendar::calendar_events_overlapping(d, late, late + kMinute)); }, 300},
        // Before either status reads its counts: the writer's look for another program's commit.
        {"the writer's look for another program's commit",
         [&](Db& d) { EXPECT_FALSE(must(kept.keep_level(d))); }, 10},
        // vorna.status: the waiting entries, then sent, blocked, stale and left lines.
        {"the Vorna counts", [](Db& d) { must(vorna::vorna_counts(d)); }, 400, 5},
        // online.status: the entries waiting from the start, as with the portal off, and from
        // an instant late in a step (the walk reaches at most half a step of 2^31 ms, here
        // nearly all of these rows, so only a step's ends are shown), and those it holds.
        {"the entries waiting for the portal, from the start",
         [](Db& d) { must(online::count_online_waiting(d, 0)); }, 100},
        {"the entries waiting for the portal, from late on",
         [&](Db& d) { must(online::count_online_waiting(d, late)); }, 200},
        {"the entries the portal holds", [](Db& d) { must(online::count_online_held(d)); }, 100},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        StepCount count(db);
        read.run(db);
        EXPECT_EQ(count.statements(), read.statements);
        EXPECT_LE(count.steps(), read.most_steps);
    }
}

}  // namespace
}  // namespace quorvel::db::testing
