// The writer's cut of the write-ahead log and its copier, rule by rule (log_cut.hpp): which reads
// a cut waits for and how long, another program's read, a long log, the file's length, writes
// that outrun the copier, and a stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "log_cut.hpp"
#include "open_reads.hpp"
#include "query.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::db::testing {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kLimit = detail::kLogSizeLimit;
constexpr std::int64_t kFarPastTheLimit = 5 * kLimit;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The bytes a frame of the log takes (a page of 4 KiB and its header), and the frames of a log
// at the limit.
constexpr std::int64_t kFrameBytes = 4096 + 24;
constexpr std::int64_t kLimitFrames = kLimit / kFrameBytes;

class LogCut : public StoreTest {
  protected:
    LogCut() {
        must(detail::execute_batch(db, "CREATE TABLE burst (n INTEGER PRIMARY KEY, body BLOB)"));
    }

    detail::LogCut& cut() { return *detail::log_cut(db); }
    detail::CutCounts counts() { return cut().counts(); }
    std::uint64_t last_ticket() { return cut().reads()->last(); }

    // The log's length, and its file's.
    std::int64_t log_bytes() { return cut().log_frames() * kFrameBytes; }
    std::int64_t file_size() const {
        return static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "quorvel.db-wal"));
    }

    // A commit of about five pages.
    void commit() {
        must(detail::execute(db, "INSERT INTO burst (body) VALUES (zeroblob(?1))", 16'384));
    }
    // A log that starts over never grows: the test fails rather than fill the disk.
    void grow_log_to(std::int64_t bytes) {
        for (int i = 0; log_bytes() < bytes; ++i) {
            ASSERT_LT(i, 100'000) << "the log stays at " << log_bytes() << " bytes";
            commit();
        }
    }
    // Commits until one tries a cut.
    void commit_until_a_cut() {
        const auto tried = counts().tried;
        for (int i = 0; i < 10'000 && counts().tried == tried; ++i)
            commit();
    }
    ReadTransaction snapshot(ReaderPool& pool) {
        auto read = must(pool.begin());
        (void)must(settings::get(read.db(), "k"));
        return read;
    }
    // The log near the limit, and `read` begun on it; then the log copied up to that read, so
    // the commits past the limit leave little to copy and cut.
    template <class Read>
    void near_the_limit(ReaderPool& pool, Read read) {
        {
            auto pin = snapshot(pool);  // keeps the log from being copied and starting over
            grow_log_to(kLimit - kMiB);
            read();
        }
        commit();  // copies the log up to the read
    }
    // Once the long read that let the log grow has ended: the copier copies it, and the log starts
    // over at the next commit with little left for the writer to copy; then its file is given
    // back.
    void expect_cut_back_after_the_copier() {
        cut().settle_copier();
        const auto before = counts();
        commit();
        commit();
        EXPECT_LT(log_bytes(), kMiB);
        EXPECT_LE(counts().writer_frames - before.writer_frames, kLimitFrames);
        cut().settle_copier();
        EXPECT_LE(file_size(), kLimit + kLimit / 8) << "the copier gives the file back";
    }
};

// The copy waits for the reads begun before the cut (they may hold a snapshot older than the last
// commit), and starting over for those begun before the copy ended (they read from the log).
TEST_F(LogCut, ACutWaitsForTheReadsThatStandInItsWayAndStartsTheLogOver) {
    auto pool = must(ReaderPool::open(db, 2));
    std::optional<ReadTransaction> old_read;
    near_the_limit(*pool, [&] { old_read.emplace(snapshot(*pool)); });
    const std::uint64_t old_ticket = last_ticket();
    std::optional<ReadTransaction> new_read;
    std::uint64_t new_ticket = 0;
    std::vector<std::uint64_t> waits;
    cut().probe_waits([&](std::uint64_t through) {
        waits.push_back(through);
        if (waits.size() == 1) {
            // A read begins on the newest snapshot, which the copy does not hold up, and the old
            // one ends.
            new_read.emplace(snapshot(*pool));
            new_ticket = last_ticket();
            old_read.reset();
        } else {
            new_read.reset();
        }
    });
    commit_until_a_cut();
    EXPECT_EQ(counts().made, 1);
    commit();
    EXPECT_LT(log_bytes(), kMiB) << "the log started over";
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_GE(waits[0], old_ticket);
    EXPECT_LT(waits[0], new_ticket) << "the copy waits only for reads begun before the cut";
    EXPECT_GE(waits[1], new_ticket) << "starting over waits for the read begun during the copy";
}

// A read of the agent's that outlasts a cut is not waited for while it lasts; once it has ended,
// the next cut waits twice as long as it lasted.
TEST_F(LogCut, AReadThatOutlastsACutIsWaitedForOnlyOnceItHasEnded) {
    auto pool = must(ReaderPool::open(db, 2));
    {
        std::optional<ReadTransaction> read;
        near_the_limit(*pool, [&] { read.emplace(snapshot(*pool)); });
        commit_until_a_cut();
        EXPECT_EQ(counts().made, 0);
        EXPECT_EQ(counts().last_wait, milliseconds(50));
        for (int i = 0; i < 50; ++i)
            commit();
        EXPECT_EQ(counts().tried, 1) << "no cut while the read lasts";
    }
    commit();
    EXPECT_EQ(counts().made, 1);
    // The read lasted at least the first cut's wait.
    EXPECT_GE(counts().last_wait, milliseconds(100));
    EXPECT_LE(counts().last_wait, milliseconds(1000));
}

// A long read of the agent's: the log grows past the limit while it lasts, without a cut waiting
// again and without the writer copying it; the copier copies it once the read has ended.
TEST_F(LogCut, ALongReadOfTheAgentsOwnIsLeftToTheCopier) {
    auto pool = must(ReaderPool::open(db, 2));
    {
        auto read = snapshot(*pool);
        grow_log_to(kFarPastTheLimit);
        const auto during = counts();
        EXPECT_EQ(during.made, 0);
        EXPECT_LE(during.waited, 1) << "slept " << during.sleeps << " ms in all";
        EXPECT_GT(during.folded, 0);
        EXPECT_LE(during.writer_frames, kLimitFrames);
    }
    expect_cut_back_after_the_copier();
}

// Another program's read cannot be seen ending: a cut waits for it briefly, then only once the
// log has grown further each time, until the log is long and left to the copier.
TEST_F(LogCut, AnotherProgramsReadIsWaitedForBrieflyAndRarely) {
    auto pool = must(ReaderPool::open(db, 2));
    Outside outside(dir.path() / "quorvel.db");
    near_the_limit(*pool, [&] { must(outside.run("BEGIN; SELECT count(*) FROM burst;")); });
    grow_log_to(kFarPastTheLimit);
    const auto during = counts();
    EXPECT_EQ(during.made, 0);
    // At the limit, then 1, 2, 4, 8 and 16 MiB further; past that, more than 32 MiB is left to
    // copy and the copier folds it.
    EXPECT_GE(during.waited, 1);
    EXPECT_LE(during.waited, 6) << "slept " << during.sleeps << " ms in all";
    EXPECT_LE(during.longest, 30) << "a cut waits 10 ms once no read of the agent's is open";
    must(outside.run("COMMIT"));
    expect_cut_back_after_the_copier();
}

// The writer's cut starts a long log over without shortening its file, which can take the
// system a second; the copier gives the file back, a step at a time.
TEST_F(LogCut, AFileLeftLongIsGivenBackByTheCopierInSteps) {
    auto pool = must(ReaderPool::open(db, 2));
    {
        Outside outside(dir.path() / "quorvel.db");
        must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
        grow_log_to(kFarPastTheLimit);
        must(outside.run("COMMIT"));
    }
    ASSERT_GE(file_size(), kFarPastTheLimit);
    // A read near the log's end keeps it from starting over by itself once copied: the cut it
    // waits for starts it over.
    std::optional<ReadTransaction> read;
    read.emplace(snapshot(*pool));
    commit();
    cut().settle_copier();
    cut().slow_copier(std::nullopt);  // holds it
    cut().probe_waits([&](std::uint64_t) { read.reset(); });
    const auto before = file_size();
    commit_until_a_cut();
    EXPECT_EQ(counts().made, 1);
    EXPECT_GE(file_size(), before) << "the writer shortened the file";
    commit();
    EXPECT_LT(log_bytes(), kMiB);
    cut().slow_copier(milliseconds(5));
    cut().settle_copier();
    EXPECT_LE(file_size(), kLimit + kLimit / 8);
    EXPECT_GE(counts().trims, 2);
    EXPECT_LE(counts().longest_trim, 16 * kMiB);
}

// When the copies of a long log take longer than the writes that fill them, the writer copies
// the log itself and the writes wait for the disk, rather than the log growing without end.
TEST_F(LogCut, WritesThatOutrunTheCopierCopyTheLogThemselves) {
    {
        Outside outside(dir.path() / "quorvel.db");
        must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
        grow_log_to(kFarPastTheLimit);
        must(outside.run("COMMIT"));
    }
    // Each copy takes 50 ms more: on a machine that writes more than 4 MiB meanwhile, every copy
    // leaves more than it may (elsewhere the copier keeps up, and the log is cut as usual).
    cut().slow_copier(milliseconds(50));
    const auto from = file_size();
    for (int i = 0; log_bytes() > kMiB; ++i) {
        ASSERT_LT(file_size(), from + 64 * kLimit) << "the log grows without end";
        must(detail::execute(db, "INSERT OR REPLACE INTO burst (n, body) VALUES (?1, zeroblob(?2))",
                             i % 64, 65'536));
    }
}

// A stop ends a cut's wait as it ends the writer's wait for a lock.
TEST_F(LogCut, AStopEndsACutsWait) {
    auto pool = must(ReaderPool::open(db, 2));
    std::optional<ReadTransaction> read;
    near_the_limit(*pool, [&] { read.emplace(snapshot(*pool)); });
    cut().probe_waits(
        [&](std::uint64_t) { db.lock_wait()->end_by(std::chrono::steady_clock::now()); });
    commit_until_a_cut();
    EXPECT_EQ(counts().made, 0);
    EXPECT_EQ(counts().sleeps, 0);
}

}  // namespace
}  // namespace quorvel::db::testing
