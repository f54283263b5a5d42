// The writer's cut of the write-ahead log beside a read that holds an old snapshot, the agent's
// own or another program's: the log cannot start over while it lasts, so commits do not sleep
// for it again and again, and the first commit once it has ended cuts the log back.
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::db::testing {
namespace {

// Sleeps of the cut are 1 ms each: a cut that slept this often waited longer than a write may.
constexpr std::int64_t kLongestWaitSleeps = 100;

class LogCut : public StoreTest {
  protected:
    LogCut() {
        must(detail::execute_batch(db, "CREATE TABLE burst (n INTEGER PRIMARY KEY, body BLOB)"));
    }

    std::int64_t log_size() const {
        return static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "quorvel.db-wal"));
    }

    // Commits of about five pages each until the log is `bytes` long.
    void grow_log_to(std::int64_t bytes) {
        while (log_size() < bytes)
            commit();
    }
    void commit() {
        must(detail::execute(db, "INSERT INTO burst (body) VALUES (zeroblob(?1))", 16'384));
    }

    detail::CutCounts counts() const { return detail::cut_counts(db); }

    // Once a long read has ended: the next commit leaves the copying of what the log gathered to
    // the copier, and once the copier has copied it the log starts over at the next commit.
    void expect_cut_back_after_the_copier() {
        const auto before = counts();
        commit();
        EXPECT_EQ(counts().made, before.made) << "the commit copied the long log itself";
        EXPECT_EQ(counts().handed_over, before.handed_over + 1);
        detail::settle_log_copier(db);
        commit();
        EXPECT_LE(log_size(), detail::kLogSizeLimit) << "the read has ended";
        EXPECT_LE(counts().longest, kLongestWaitSleeps);
    }
};

constexpr std::int64_t kFarPastTheLimit = 5 * detail::kLogSizeLimit;

TEST_F(LogCut, ALongReadOfTheAgentsOwnIsWaitedForOnceAtMost) {
    auto pool = must(ReaderPool::open(db, 2));
    ASSERT_NE(pool, nullptr);
    {
        auto read = must(pool->begin());
        (void)must(settings::get(read.db(), "k"));
        grow_log_to(kFarPastTheLimit);
        const auto during = counts();
        EXPECT_EQ(during.made, 0);
        EXPECT_LE(during.waited, 1) << "slept " << during.sleeps << " ms in all";
        EXPECT_LE(during.longest, kLongestWaitSleeps);
    }
    expect_cut_back_after_the_copier();
}

// Another program's read cannot be seen ending: the cut tries again now and then, each time
// briefly, further apart the longer it lasts.
TEST_F(LogCut, AnotherProgramsLongReadIsWaitedForBrieflyAndRarely) {
    Outside outside(dir.path() / "quorvel.db");
    must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
    grow_log_to(kFarPastTheLimit);
    const auto during = counts();
    EXPECT_EQ(during.made, 0);
    EXPECT_LE(during.longest, kLongestWaitSleeps);
    // Two at the limit (the second finds the read where the first did: not the agent's), then
    // one at each gap, doubling from an eighth of the limit: at 1.125, 1.375, 1.875, 2.875 and
    // 4.875 times the limit.
    EXPECT_LE(during.waited, 7) << "slept " << during.sleeps << " ms in all";

    must(outside.run("COMMIT"));
    expect_cut_back_after_the_copier();
}

}  // namespace
}  // namespace quorvel::db::testing
