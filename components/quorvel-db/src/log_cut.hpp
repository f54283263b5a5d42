#pragma once
// The writer's cut of the write-ahead log, and the copier beside it. Every rule that keeps the log
// short, and what it costs the writes, is here; the test that holds each clause is named beside
// it (log_cut_test.cpp, and the readers' tests in readers_test.cpp).
//
// The log grows with every commit and starts over only once no read reads from it; the agent's
// readers, and other programs, read beside the writer all the time.
// 1. Copies. After every commit that leaves kCopyEvery frames of the log not yet in the file, the
//    writer copies what it can (a passive checkpoint, as SQLite's own automatic one after a
//    commit). [TheWriterCopiesTheLogAsItGrows]
// 2. Cuts. A commit that leaves the log past kLogSizeLimit cuts it back, in SQLite's WAL hook on
//    the writer's thread: the writer holds no transaction there and no other write of the agent
//    can begin, so the log cannot grow meanwhile. A cut copies the rest of the log into the file,
//    then starts the log over. It waits for the agent's reads that stand in the way, and for them
//    only: first those begun before it, which may read a snapshot older than the last commit,
//    then those begun before its copy ended, which still read from the log; reads begun after it
//    read the file alone. OpenReads' tickets tell which these are.
//    [ACutWaitsForTheReadsThatStandInItsWayAndStartsTheLogOver]
// 3. How long. A cut waits kCutWait at first. Reads of the agent's that outlast a cut's wait are
//    not waited for again while they last: no cut is tried until they have ended, and the next
//    then waits twice as long as they lasted, at most kLongestCutWait; reads that lasted longer
//    were long ones, and the next waits kCutWait again. So on a machine so busy that a short
//    read takes a hundred milliseconds, the log is still cut.
//    [HowLongACutWaitsAfterReadsThatOutlastedOne]
// 4. Another program's read or lock cannot be seen ending. Once the agent's reads a cut waits for
//    have ended and it still cannot be made, it waits kOutsideWait more and gives up; the next
//    cut comes once the log has grown kFirstRetryBytes further, twice as far each time
//    [AnotherProgramsReadIsWaitedForBrieflyAndRarely], or as soon as more of the log is copied
//    than when it gave up: the read has ended [ACutIsTriedAgainOnceMoreOfTheLogIsCopied].
// 5. A long log. A log with more than kLogSizeLimit still to copy is a long read's: the copier, a
//    connection and a thread of the writer's own, folds it into the file beside the writes (a
//    passive copy takes no lock a write needs) [ALongReadOfTheAgentsOwnIsLeftToTheCopier], and
//    the writer neither copies nor cuts until kCopyEvery frames at most are left
//    [TheCopierFoldsUntilLittleIsLeft]; then a cut as above. The copier syncs the file after each
//    copy, so the cut's own sync has little to write [TheCopiersCopiesAreOnDiskBeforeTheCut]. A
//    copy syncs the log before it copies; the log past a read's snapshot, which no copy reaches
//    while the read lasts, the copier syncs each time kLogSizeLimit more of it is unsynced, so
//    the first copy after the read does not keep the disk busy for seconds with the hundreds of
//    megabytes the read let grow [TheLogAReadHoldsIsSyncedAsItGrows]. The
//    writer never waits for the copier's copy: a cut that finds it copying gives up at once and
//    is tried again at the next commit [ACutThatFindsTheCopierCopyingIsTriedAtTheNextCommit].
// 6. Writes that outrun the copier (kOutrunAfter copies in a row each copying and leaving more
//    than kCopyEvery) would let the log grow without end: then each commit waits for the copy
//    under way, kOutrunWait at most, and the writes go at the disk's pace.
//    [WritesThatOutrunTheCopierWaitForItAWhileEach] Only a copier that cannot open leaves the
//    writer to copy a long log itself.
// 7. The file's length. A cut starts the log over at the front of its file and leaves the file's
//    length alone: shortening a file of hundreds of megabytes takes the system up to a second on
//    some disks, every write waiting. The copier gives back what lies past the log and
//    kLogSizeLimit a step at a time, each under the write lock [AFileLeftLongIsGivenBackInSteps]:
//    a step follows a commit, whose hook takes the lock for it, so a write goes first between two
//    steps and no write waits for more than one [BetweenTwoStepsAWriteGoesFirst]; with no write
//    for kTrimPause it takes the lock itself. A step holds the lock for about kTrimTakes: it is
//    halved after one that took longer, doubled after one that took less than half
//    [TheStepFollowsHowLongItTakes].
// 8. A stop ends a cut's wait as it ends the writer's wait for another program's lock
//    [AStopEndsACutsWait]; the copier stops before the writer closes, so that the close folds the
//    log.
// All together, writes at full speed beside readers that never pause keep the log short
// [TheLogStaysBoundedAtFullWriteSpeedBesideReadersThatNeverPause], and it is cut back once no
// reader holds a snapshot, never under the writer's own transaction
// [TheLogIsCutBackOnceNoReaderHoldsASnapshot].
// What a commit waits for, case by case, and why it is the price (each measured on the 8-core
// machine at load 18 to 26 with six writers at full speed, bench/README.md):
// - A cut (2-4): its wait, kCutWait, up to kLongestCutWait once the agent's reads were seen to
//   need it, and kOutsideWait; then its copy of at most kLogSizeLimit, with the syncs of that much
//   log and of the file, since the log a read let grow is synced as it grows (5). The log's sync
//   took 10 ms as a rule, over 100 ms in one cut of twenty, up to half a second while the disk
//   was busy. A shorter wait leaves the log uncut on a busy machine (3); a smaller copy means a
//   cut every few commits.
// - Writes that outrun the copier (6): kOutrunWait each, or the log grows without end.
// - The file given back (7): the write after a step waits for that step, aimed at kTrimTakes
//   (its truncate 23 ms as a rule, up to 110 ms; its copy of the commits since the last step up
//   to 120 ms more); a write queued behind others in the agent waits for one step after each
//   commit ahead of it. A step at a time keeps each wait to one step, and the file is back in
//   under a second after hundreds of megabytes.
// A commit makes a cut or waits for the copier, never both, and never waits for a long log or a
// long file. So no commit waits over 250 ms for the log while the disk syncs a cut's 8 MiB in
// 40 ms; on a busy disk a cut's syncs alone take longer now and then: the price of a log kept at
// 8 MiB, whose syncs a longer log would only make longer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "log_file.hpp"
#include "open_reads.hpp"
#include "quorvel/db/lock_wait.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// What the writer's cuts and its copier have done so far, for tests.
struct CutCounts {
    std::int64_t tried = 0;                  // cuts tried
    std::int64_t made = 0;                   // cuts that started the log over
    std::int64_t waited = 0;                 // cuts that slept for reads or a lock
    std::int64_t sleeps = 0;                 // their 1 ms sleeps in all
    std::int64_t longest = 0;                // the most sleeps of one cut
    std::int64_t folded = 0;                 // commits that left a long log to the copier
    std::int64_t writer_frames = 0;          // frames the writer itself copied into the file
    std::int64_t copies = 0;                 // the copier's copies that copied something
    std::int64_t log_syncs = 0;              // the copier's syncs of a log it could not copy
    std::int64_t trims = 0;                  // the copier's shortenings of the log's file
    std::int64_t longest_trim = 0;           // bytes, the most of one
    std::int64_t shortest_trim = 0;          // bytes, the least of one
    std::int64_t outrun_waits = 0;           // commits that waited for the copier
    std::chrono::milliseconds last_wait{0};  // the wait of the last cut that waited
};

// For tests: a cut reports each set of the agent's reads it begins to wait for (every read begun
// up to `through`); the test may end or begin reads from there.
using CutWaitProbe = std::function<void(std::uint64_t through)>;

class LogCopier;

class LogCut {
  public:
    // Installs the cut as `writer`'s WAL hook, which SQLite calls after each commit.
    LogCut(sqlite3* writer, std::int64_t page_size);
    // Removes the hook and stops the copier, its copy under way interrupted, so that the writer
    // closes last and its close folds the log into the file.
    ~LogCut();
    LogCut(const LogCut&) = delete;
    LogCut& operator=(const LogCut&) = delete;

    // How the writer waits for another connection's lock: put back after each cut, whose wait
    // a stop ends as it ends that one.
    void set_lock_wait(LockWait* wait) noexcept { lock_wait_ = wait; }
    const std::shared_ptr<OpenReads>& reads() const noexcept { return reads_; }

    // The bytes of the log not yet known to be in the file; on the writer's thread.
    std::int64_t unfolded_bytes() const;
    // Stops the copier as dropping the cut does, but waits for it only until `by`: a copy ends
    // with a sync to disk, which no interrupt reaches. One that has not ended by then is left to
    // end with the process.
    void end_copier_by(std::chrono::steady_clock::time_point by);

    CutCounts counts() const;
    // The log's length at the last commit, in frames; on the writer's thread.
    std::int64_t log_frames() const noexcept { return frames_; }
    // Waits until the copier, if there is one, has ended a copy begun after the call, or has
    // given back what it can of the file; for tests.
    void settle_copier();
    // For tests: the copier pauses this long after each copy (its writes outrun), or, with none,
    // begins nothing of its own until released (a step of the file a commit lends it excepted).
    void slow_copier(std::optional<std::chrono::milliseconds> pause);
    // For tests: the copier copies only when copy_once says; a copy ends once `meanwhile` (the
    // writes made while it copied) has run.
    void gate_copier(bool gated);
    void copy_once(const std::function<void()>& meanwhile = {});
    // For tests: waits until the copier, giving back the file, waits for a write.
    void wait_until_trims_wait_for_a_write();
    void probe_waits(CutWaitProbe probe) { probe_ = std::move(probe); }
    // For tests, before the first write and read: the clock of the cut, its reads and its copier.
    void use_clock(const CutClock& clock);

  private:
    using Clock = std::chrono::steady_clock;
    struct Tried;

    static int after_commit(void* self, sqlite3* db, const char* schema, int frames);
    static int wait_for_reads(void* self, int count);
    void commit(const char* schema, int frames);
    void started_over();
    void copy_here(const char* schema);
    bool folded_by_copier();
    std::optional<std::chrono::milliseconds> cut_due();
    Tried cut(const char* schema, std::chrono::milliseconds wait);
    void begin_step();
    void learn(const Tried& tried);
    // None for a store without a file.
    LogCopier* copier();

    sqlite3* const db_;
    const std::int64_t frame_bytes_;
    const CutClock* clock_ = &CutClock::system();
    LockWait* lock_wait_ = nullptr;
    const std::shared_ptr<OpenReads> reads_ = std::make_shared<OpenReads>();

    // The log as the last commit left it, in frames: its length, what of it is known to be in
    // the file, and the longest it has been since it last started over.
    std::int64_t frames_ = 0;
    std::int64_t copied_ = 0;
    std::int64_t longest_ = 0;
    // Whether the copier folds a long log into the file, until little is left.
    bool folding_ = false;

    // After a cut the agent's reads held up: the last of them (no cut until every read begun up
    // to it has ended) and when the last still open then began.
    std::optional<std::uint64_t> held_through_;
    Clock::time_point held_since_;
    // After a cut another program held up: what of the log was in the file then, the log's
    // length at which a cut is tried again, and how far the log grew before it.
    std::optional<std::int64_t> outside_at_;
    std::int64_t retry_at_ = 0;
    std::int64_t retry_step_ = 0;

    // The cut under way: the end of its wait; its step's: the reads it waits for (every one
    // begun up to this ticket), the end of its wait (kOutsideWait once those reads have ended).
    Clock::time_point deadline_;
    std::uint64_t waits_for_ = 0;
    Clock::time_point wait_until_;
    bool reads_ended_ = false;
    bool probed_ = false;
    std::int64_t sleeps_now_ = 0;

    std::unique_ptr<LogCopier> copier_;
    bool no_copier_ = false;
    mutable std::mutex counts_mutex_;
    CutCounts counts_;
    CutWaitProbe probe_;
};

}  // namespace quorvel::db::detail
