// The writer's cut of the write-ahead log and its copier, clause by clause (log_cut.hpp names the
// test of each): which reads a cut waits for and how long, another program's read, a long log,
// writes that outrun the copier, the file's length, and a stop.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "fixture.hpp"
#include "log_cut.hpp"
#include "open_reads.hpp"
#include "query.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"
#include "watched_files.hpp"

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
// The frames the writer copies after (log_cut.cpp's kCopyEvery).
constexpr std::int64_t kCopyEvery = 1000;

// A clock the test moves: each sleep moves it, and every look moves it `step` further (a machine
// on which everything takes that long).
class TestClock final : public detail::CutClock {
  public:
    explicit TestClock(milliseconds step = milliseconds(0)) : step_(step) {}
    Clock::time_point now() const override {
        return Clock::time_point(Clock::duration(at_.fetch_add(step_.count())));
    }
    void sleep(milliseconds d) const override {
        at_.fetch_add(std::chrono::duration_cast<Clock::duration>(d).count());
        std::this_thread::yield();
    }
    void advance(milliseconds d) const { sleep(d); }

  private:
    const Clock::duration step_;
    mutable std::atomic<Clock::rep> at_{
        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count()};
};

class LogCut : public StoreTest {
  protected:
    LogCut() {
        must(detail::execute_batch(db, "CREATE TABLE burst (n INTEGER PRIMARY KEY, body BLOB)"));
    }
    // The store's connections, the copier's among them, may be on the watched files: they close
    // before the files' layer goes.
    ~LogCut() override { db = Db::none(); }

    // Files opened from now on are watched, until the store has closed.
    WatchedFiles& watch() { return watched_.emplace(); }

    detail::LogCut& cut() { return *detail::log_cut(db); }
    // Before the first read.
    void use(const TestClock& clock) { cut().use_clock(clock); }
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
    // A log that another program's read let grow to `bytes`, the read ended; with `gated`, the
    // copier copies nothing of it until the test says.
    void long_log_left(std::int64_t bytes, bool gated = false) {
        Outside outside(dir.path() / "quorvel.db");
        must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
        grow_log_to(bytes);
        if (gated) cut().gate_copier(true);
        must(outside.run("COMMIT"));
    }
    // The log long and copied, then cut: what is left is a file to give back.
    void long_file_left() {
        auto pool = must(ReaderPool::open(db, 1));
        long_log_left(kFarPastTheLimit);
        // A read near the log's end keeps it from starting over by itself once copied: the cut
        // it waits for starts it over.
        std::optional<ReadTransaction> read;
        read.emplace(snapshot(*pool));
        commit();
        cut().settle_copier();
        cut().probe_waits([&](std::uint64_t) { read.reset(); });
        commit_until_a_cut();
        cut().probe_waits({});
        ASSERT_EQ(counts().made, 1);
        ASSERT_GE(file_size(), kFarPastTheLimit);
        commit();  // starts the log over
        ASSERT_LT(log_bytes(), kMiB);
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

  private:
    std::optional<WatchedFiles> watched_;
};

// The writer copies the log as it grows, every kCopyEvery frames: with no read in the way the log
// then starts over by itself, and no cut is needed.
TEST_F(LogCut, TheWriterCopiesTheLogAsItGrows) {
    // Three times the limit, at five frames or more a commit.
    for (std::int64_t i = 0; i < 3 * kLimitFrames / 5; ++i)
        commit();
    EXPECT_EQ(counts().tried, 0) << "the log reached the limit";
    EXPECT_GE(counts().writer_frames, 2 * kCopyEvery);
}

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
// the next cut waits twice as long as it lasted, at most the longest wait, and the first wait
// again after a read longer than that.
TEST_F(LogCut, HowLongACutWaitsAfterReadsThatOutlastedOne) {
    const TestClock clock;
    use(clock);
    auto pool = must(ReaderPool::open(db, 2));
    struct Case {
        milliseconds more;  // the read lasts the first cut's wait and this
        milliseconds at_least, at_most;
    };
    for (const Case& c : {Case{milliseconds(20), milliseconds(140), milliseconds(150)},
                          Case{milliseconds(100), milliseconds(200), milliseconds(200)},
                          Case{milliseconds(300), milliseconds(50), milliseconds(50)}}) {
        SCOPED_TRACE(c.more.count());
        const auto before = counts();
        {
            std::optional<ReadTransaction> read;
            near_the_limit(*pool, [&] { read.emplace(snapshot(*pool)); });
            commit_until_a_cut();
            EXPECT_EQ(counts().made, before.made);
            EXPECT_EQ(counts().last_wait, milliseconds(50));
            for (int i = 0; i < 50; ++i)
                commit();
            EXPECT_EQ(counts().tried, before.tried + 1) << "no cut while the read lasts";
            clock.advance(c.more);
        }
        commit();
        EXPECT_EQ(counts().made, before.made + 1);
        EXPECT_GE(counts().last_wait, c.at_least);
        EXPECT_LE(counts().last_wait, c.at_most);
        commit();
        ASSERT_LT(log_bytes(), kMiB);
    }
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
    // At the limit, then 1, 2 and 4 MiB further; past that, more than the limit is left to copy
    // and the copier folds it.
    EXPECT_GE(during.waited, 1);
    EXPECT_LE(during.waited, 6) << "slept " << during.sleeps << " ms in all";
    EXPECT_LE(during.longest, 30) << "a cut waits 10 ms once no read of the agent's is open";
    must(outside.run("COMMIT"));
    expect_cut_back_after_the_copier();
}

// Once the read that held a cut up has ended, the next cut comes as soon as more of the log is
// copied, not once the log has grown as far again.
TEST_F(LogCut, ACutIsTriedAgainOnceMoreOfTheLogIsCopied) {
    Outside outside(dir.path() / "quorvel.db");
    auto pool = must(ReaderPool::open(db, 1));
    {
        auto pin = snapshot(*pool);
        grow_log_to(kLimit - kMiB / 4);
        must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
    }
    commit();  // copies the log up to the read
    // Cuts at the limit and 1, 2 and 4 MiB further give up; the next comes 8 MiB further.
    grow_log_to(2 * kLimit + kLimit / 4);
    ASSERT_EQ(counts().tried, 4);
    ASSERT_EQ(counts().made, 0);
    must(outside.run("COMMIT"));
    // A read of the agent's keeps the log from starting over by itself once copied; the cut
    // waits for it, and it ends.
    std::optional<ReadTransaction> read;
    read.emplace(snapshot(*pool));
    cut().settle_copier();
    cut().probe_waits([&](std::uint64_t) { read.reset(); });
    commit();
    EXPECT_EQ(counts().tried, 5);
    EXPECT_EQ(counts().made, 1);
    commit();
    EXPECT_LT(log_bytes(), kMiB);
}

// Once a long log is copied, the copier goes on until kCopyEvery frames at most are left: the
// writes made during its copy are its too, and the writer's cut copies little.
TEST_F(LogCut, TheCopierFoldsUntilLittleIsLeft) {
    auto pool = must(ReaderPool::open(db, 1));
    long_log_left(kFarPastTheLimit, true);
    // A read of the agent's keeps the log from starting over by itself once copied.
    std::optional<ReadTransaction> read;
    read.emplace(snapshot(*pool));
    const auto before = counts();
    // 1,500 frames written while it copies: more than kCopyEvery, less than the limit.
    cut().copy_once([&] {
        for (int i = 0; i < 300; ++i)
            commit();
    });
    commit();
    EXPECT_EQ(counts().writer_frames, before.writer_frames) << "the writer copied the rest";
    EXPECT_EQ(counts().tried, before.tried);
    read.reset();
    cut().gate_copier(false);
    cut().settle_copier();
    commit();
    commit();
    EXPECT_LT(log_bytes(), kMiB);
    EXPECT_LE(counts().writer_frames - before.writer_frames, kCopyEvery);
}

// A cut that finds a copy under way (the copier's, or here another program's) neither waits for
// it nor waits for the log to grow: it is tried again at the next commit.
TEST_F(LogCut, ACutThatFindsTheCopierCopyingIsTriedAtTheNextCommit) {
    WatchedFiles& files = watch();
    {
        auto pool = must(ReaderPool::open(db, 1));
        auto pin = snapshot(*pool);  // nothing is copied meanwhile
        grow_log_to(kLimit - kMiB);
    }
    // Another program's copy, held as it begins: it holds the lock every copy takes.
    auto held = files.hold_log_syncs();
    std::thread copier([&] {
        Outside other(dir.path() / "quorvel.db");
        (void)other.run("PRAGMA wal_checkpoint(PASSIVE)");
    });
    held.wait();
    commit_until_a_cut();
    const auto first = counts();
    EXPECT_EQ(first.tried, 1);
    EXPECT_EQ(first.made, 0);
    EXPECT_EQ(first.sleeps, 0) << "the cut waited for the copy";
    commit();
    EXPECT_EQ(counts().tried, 2) << "not tried again at the next commit";
    files.let_go();
    copier.join();
    commit_until_a_cut();
    EXPECT_EQ(counts().made, 1);
}

// The copier syncs the file after each copy, so that the writer's cut after it has little left
// to write to disk.
TEST_F(LogCut, TheCopiersCopiesAreOnDiskBeforeTheCut) {
    WatchedFiles& files = watch();
    const auto file = dir.path() / "quorvel.db";
    db = Db::none();
    db = must(Db::open(file));  // on the watched files
    auto pool = must(ReaderPool::open(db, 1));
    Outside outside(file);
    must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
    grow_log_to(kFarPastTheLimit);
    cut().gate_copier(true);
    // A read short of the log's end: the copier's copy stops there, where SQLite's own copy
    // syncs nothing.
    std::optional<ReadTransaction> read;
    read.emplace(snapshot(*pool));
    commit();
    must(outside.run("COMMIT"));
    cut().copy_once();
    read.reset();
    cut().gate_copier(false);
    (void)files.writer_synced_most();
    commit_until_a_cut();
    EXPECT_EQ(counts().made, 1);
    EXPECT_LE(files.writer_synced_most(), kLimit) << "the cut synced what the copier copied";
}

// While a read holds the log, the copier syncs what it cannot copy each time kLimit more of it is
// unsynced, not at every copy: the first copy after the read has little of the log to sync.
TEST_F(LogCut, TheLogAReadHoldsIsSyncedAsItGrows) {
    WatchedFiles& files = watch();
    const auto file = dir.path() / "quorvel.db";
    db = Db::none();
    db = must(Db::open(file));  // on the watched files
    Outside outside(file);
    must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
    grow_log_to(2 * kLimit);
    cut().gate_copier(true);
    grow_log_to(kFarPastTheLimit);
    const auto before = counts().log_syncs;
    cut().copy_once();
    EXPECT_EQ(counts().log_syncs, before + 1) << "the copier left the log unsynced";
    for (int i = 0; i < 10; ++i)
        commit();
    cut().copy_once();
    EXPECT_EQ(counts().log_syncs, before + 1) << "a sync with little to write";
    must(outside.run("COMMIT"));
    (void)files.log_synced_most();
    cut().copy_once();
    EXPECT_GT(counts().copies, 0);
    EXPECT_LE(files.log_synced_most(), kLimit) << "the copy after the read synced the log";
}

// When copies of a long log take longer than the writes that fill them, the writes wait for the
// copier, each a while, rather than the log growing without end; the writer copies no long log
// itself.
TEST_F(LogCut, WritesThatOutrunTheCopierWaitForItAWhileEach) {
    auto pool = must(ReaderPool::open(db, 1));
    long_log_left(kFarPastTheLimit, true);
    const auto before = counts();
    // Copies that each copy more than kCopyEvery frames and leave as many behind, eight in a row;
    // a read begun before each keeps the log from starting over by itself.
    std::optional<ReadTransaction> read;
    for (int round = 0; round < 8; ++round) {
        read.reset();
        read.emplace(snapshot(*pool));
        cut().copy_once([&] {
            for (int i = 0; i < 220; ++i)
                commit();
        });
    }
    EXPECT_EQ(counts().outrun_waits, 0);
    commit();
    EXPECT_EQ(counts().outrun_waits, 1) << "the commit did not wait for the copier";
    // Once the copier has caught up, the log is cut as usual.
    read.reset();
    cut().gate_copier(false);
    cut().settle_copier();
    commit();
    commit();
    EXPECT_LT(log_bytes(), kMiB) << "the log grows without end";
    EXPECT_LE(counts().writer_frames - before.writer_frames, kCopyEvery);
}

// A file left long by a long read is given back by the copier in steps, not by the writer's cut,
// which starts the log over without shortening it.
TEST_F(LogCut, AFileLeftLongIsGivenBackInSteps) {
    auto pool = must(ReaderPool::open(db, 2));
    long_log_left(kFarPastTheLimit);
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

// While the file is given back, each step follows a commit: a write goes between two steps, so no
// write waits for more than one.
TEST_F(LogCut, BetweenTwoStepsAWriteGoesFirst) {
    const TestClock clock;  // stands still: the copier never finds the writes paused
    use(clock);
    long_file_left();
    cut().wait_until_trims_wait_for_a_write();
    const auto from = counts().trims;
    for (int i = 1; i <= 2; ++i) {
        commit();
        cut().wait_until_trims_wait_for_a_write();
        EXPECT_EQ(counts().trims, from + i);
    }
}

// A step holds the write lock about as long as it should: halved after one that took longer,
// doubled after one that took less than half.
struct StepCase {
    const char* machine;
    milliseconds each_look;
    std::int64_t shortest_at_most, longest_at_least, longest_at_most;
    friend void PrintTo(const StepCase& c, std::ostream* out) { *out << c.machine; }
};

class TrimSteps : public LogCut, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TrimSteps, TheStepFollowsHowLongItTakes) {
    const TestClock clock(GetParam().each_look);
    use(clock);
    long_file_left();
    cut().settle_copier();
    EXPECT_LE(file_size(), kLimit + kLimit / 8);
    EXPECT_LE(counts().shortest_trim, GetParam().shortest_at_most);
    EXPECT_GE(counts().longest_trim, GetParam().longest_at_least);
    EXPECT_LE(counts().longest_trim, GetParam().longest_at_most);
}

INSTANTIATE_TEST_SUITE_P(LogCut, TrimSteps,
                         ::testing::Values(StepCase{"quick", milliseconds(0), 16 * kMiB, 16 * kMiB,
                                                    16 * kMiB},
                                           StepCase{"slow", milliseconds(60), kMiB, 0, 4 * kMiB}),
                         [](const auto& test) { return std::string(test.param.machine); });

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
