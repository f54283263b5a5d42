// The agent killed at random moments while it records and files, over and over on one store:
// after each restart the file is sound, nothing that was stored is gone, the open row is closed
// as 'crash' at the last heartbeat with the time it measured, and only the time after that
// heartbeat is lost (a row begun after it keeps what its last flush measured).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "crash_rounds.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/platform/child_process.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::agent {
namespace {

using namespace testing::crash_rounds;

struct Row {
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::int64_t duration_ms = 0;
    std::string reason;  // "" while open
    friend bool operator==(const Row&, const Row&) = default;
};

// What the killed agent reported as stored: only whole lines count, the last may be cut.
struct Progress {
    std::int64_t ticks = 0;
    std::int64_t heartbeat = 0;
    std::int64_t stored_closed = 0;
    std::vector<std::string> entries;
};

Progress read_progress(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    text.erase(text.rfind('\n') + 1);  // npos + 1 is 0: no whole line yet
    Progress p;
    std::istringstream lines(text);
    std::string kind;
    while (lines >> kind) {
        if (kind == "t") {
            lines >> p.ticks >> p.heartbeat >> p.stored_closed;
        } else {
            p.entries.emplace_back();
            lines >> p.entries.back();
        }
    }
    return p;
}

std::map<std::string, Row> read_rows(db::Db& db) {
    std::map<std::string, Row> out;
    auto all = db::testing::segments(db);
    EXPECT_TRUE(all.ok());
    if (!all) return out;
    for (const auto& s : *all) {
        out.emplace(s.id, Row{s.started_at, s.ended_at, s.duration_ms.value_or(0),
                              s.close_reason.value_or("")});
    }
    return out;
}

// Whether a live entry of that id is stored.
bool live_entry(db::Db& db, const std::string& id) {
    auto e = db::testing::entry(db, id);
    EXPECT_TRUE(e.ok());
    return e.ok() && e->has_value() && !(*e)->deleted_at;
}

db::Db open_store(const std::filesystem::path& file) {
    auto db = db::Db::open(file);
    if (!db || !db->migrate()) std::abort();
    return std::move(db).value();
}

// The agent beside this test program, killed the way a crash ends it (SIGKILL on POSIX,
// TerminateProcess on Windows).
TEST(CrashRounds, KilledDuringCaptureFlushesAndFilingLosesOnlyTheTimeAfterTheLastHeartbeat) {
    const auto self = platform::environment::current_exe();
    ASSERT_TRUE(self.has_value());
    const auto child_program =
        self->parent_path() / ("quorvel-agent-crash-child" + self->extension().string());
    core::testing::TempDir dir;
    // A blank in the folder's name, so the child's arguments must be passed whole.
    const auto folder = dir.path() / "crash rounds";
    std::filesystem::create_directories(folder);
    const auto file = folder / "quorvel.db";
    (void)open_store(file);
    std::mt19937 rng(kSeed);
    std::map<std::string, Row> kept;  // every row after the last restart
    std::vector<std::string> entries;
    int recovered_rounds = 0;
    int rounds_past_a_heartbeat = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t base = round_start(round);
        const auto progress_file = folder / ("progress " + std::to_string(round) + ".txt");
        auto child = platform::start_child(
            child_program, {file.string(), std::to_string(round), progress_file.string()});
        ASSERT_TRUE(child.ok()) << child_program;

        // A random moment of its recording: after a random number of ticks, inside the next.
        const std::int64_t ticks = 1 + static_cast<std::int64_t>(rng() % 45);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_progress(progress_file).ticks < ticks &&
               std::chrono::steady_clock::now() < give_up && (*child)->running())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_TRUE((*child)->running()) << "the agent ended by itself";
        ASSERT_TRUE((*child)->kill().ok());
        const Progress progress = read_progress(progress_file);
        ASSERT_GT(progress.ticks, 0) << "the agent never recorded";
        // A kill that came so late that the recording was over (this thread scheduled long
        // after the child's) is a kill of an agent at rest: the same checks hold.
        ASSERT_LE(progress.ticks, kMaxTicks);

        // What the killed run left, before anything opens it again.
        std::map<std::string, Row> left;
        std::optional<std::int64_t> beat;
        {
            auto opened = db::Db::open(file);
            ASSERT_TRUE(opened.ok());
            db::Db db = std::move(opened).value();
            ASSERT_TRUE(db.check_integrity().ok());
            left = read_rows(db);
            auto h = db::activity::heartbeat_at(db);
            ASSERT_TRUE(h.ok() && h->has_value());
            beat = **h;
        }
        EXPECT_GE(*beat, progress.heartbeat);

        // The restart.
        std::map<std::string, Row> now;
        {
            core::testing::LogCapture logs("quorvel_agent=warn");
            core::ManualClock clock{base + kRoundSpacing - 1000};
            core::SeededRandom random{99};
            auto state = State::create(open_store(file), StateOptions{&clock, &random, "UTC"});
            ASSERT_TRUE(state.ok());
            auto s = (*state)->store.lock();
            ASSERT_TRUE(s->db.check_integrity().ok());
            now = read_rows(s->db);
            EXPECT_EQ(std::count_if(now.begin(), now.end(),
                                    [](const auto& kv) { return !kv.second.ended_at; }),
                      0);
            const int open_left = static_cast<int>(std::count_if(
                left.begin(), left.end(), [](const auto& kv) { return !kv.second.ended_at; }));
            EXPECT_EQ(logs.count("recovered segments left open by a previous run closed=" +
                                 std::to_string(open_left) + " at=" + std::to_string(*beat)),
                      open_left > 0 ? 1u : 0u);
            recovered_rounds += open_left > 0 ? 1 : 0;

            entries.insert(entries.end(), progress.entries.begin(), progress.entries.end());
            for (const auto& id : entries) {
                EXPECT_TRUE(live_entry(s->db, id)) << "entry " << id;
            }
        }

        // Nothing stored before the kill, in this run or an earlier one, is missing or changed;
        // the open row is closed at the heartbeat as 'crash', with the time it measured.
        for (const auto& [id, row] : kept) {
            auto it = now.find(id);
            ASSERT_NE(it, now.end()) << "lost " << id;
            EXPECT_EQ(it->second, row) << id;
        }
        for (const auto& [id, row] : left) {
            auto it = now.find(id);
            ASSERT_NE(it, now.end()) << "lost " << id;
            if (row.ended_at) {
                EXPECT_EQ(it->second, row) << id;
                continue;
            }
            const Row crash = *beat >= row.started_at
                                  ? Row{row.started_at, *beat,
                                        std::min(row.duration_ms, *beat - row.started_at), "crash"}
                                  : Row{row.started_at, row.started_at + row.duration_ms,
                                        row.duration_ms, "crash"};
            EXPECT_EQ(it->second, crash) << id;
        }
        EXPECT_EQ(now.size(), left.size());

        // This run's segments follow each other without a gap from its first window up to the
        // last heartbeat at least: only the time after that heartbeat is lost.
        std::vector<Row> run;
        for (const auto& [id, row] : now)
            if (row.started_at >= base) run.push_back(row);
        std::sort(run.begin(), run.end(),
                  [](const Row& a, const Row& b) { return a.started_at < b.started_at; });
        const std::int64_t closed_by_run =
            std::count_if(run.begin(), run.end(), [](const Row& r) { return r.reason == "focus"; });
        EXPECT_GE(closed_by_run, progress.stored_closed);
        if (progress.heartbeat > base) {
            ASSERT_FALSE(run.empty());
            ++rounds_past_a_heartbeat;
            EXPECT_EQ(run.front().started_at, base);
            for (std::size_t i = 1; i < run.size(); ++i)
                EXPECT_EQ(run[i].started_at, *run[i - 1].ended_at) << i;
            EXPECT_GE(*run.back().ended_at, progress.heartbeat);
        }
        kept = std::move(now);
    }
    // The kills fell while a segment was open in most runs, so recovery was really exercised.
    EXPECT_GE(recovered_rounds, kRounds / 2);
    EXPECT_GE(rounds_past_a_heartbeat, kRounds / 2);
    EXPECT_GT(entries.size(), 0u);
}

}  // namespace
}  // namespace quorvel::agent
