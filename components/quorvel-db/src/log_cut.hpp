#pragma once
// The writer's cut of the write-ahead log, and the copier beside it. Every rule that keeps the log
// short, and what it costs the writes, is here.
//
// The log grows with every commit and starts over only once no read reads from it; the agent's
// readers, and other programs, read beside the writer all the time.
// - Copies. After every commit that leaves kCopyEvery frames of the log not yet in the file, the
//   writer copies what it can (a passive checkpoint, as SQLite's own automatic one after a commit).
// - Cuts. A commit that leaves the log past kLogSizeLimit cuts it back, in the commit hook on the
//   writer's thread: the writer holds no transaction there and no other write of the agent can
//   begin, so the log cannot grow meanwhile. A cut copies the rest of the log into the file, then
//   starts the log over. It waits for the agent's reads that stand in the way, and for them only:
//   first those begun before it, which may read a snapshot older than the last commit, then
//   those begun before its copy ended, which still read from the log; reads begun after it read
//   the file alone. OpenReads' tickets tell which these are.
// - How long. A cut waits kCutWait at first. Reads of the agent's that outlast a cut's wait are
//   not waited for again while they last: no cut is tried until they have ended, and the next
//   then waits twice as long as they lasted, at most kLongestCutWait (reads that lasted longer
//   were long ones: kCutWait again). So on a machine so busy that a short read takes hundreds of
//   milliseconds, the log is still cut.
// - Another program's read or lock cannot be seen ending. Once the agent's reads a cut waits for
//   have ended and it still cannot be made, it waits kOutsideWait more and gives up; the next
//   cut comes once the log has grown kFirstRetryBytes further, twice as far each time, or as
//   soon as more of the log is copied than when it gave up (the read has ended).
// - A long log. A log with more than kLongLog still to copy is a long read's: the copier, a
//   connection and a thread of the writer's own, folds it into the file beside the writes (a
//   passive copy takes no lock a write needs, and the copier syncs the file after it), and the
//   writer neither copies nor cuts until kCopyEvery frames at most are left; then a cut as
//   above. The writer never waits for the copier: a cut that finds it still copying gives up at
//   once and is tried again at the next commit. Only when the writes outrun it
//   (kOutrunAfter copies in a row each copying and leaving more than kCopyEvery) or it cannot
//   open does the writer copy the log itself, and the writes wait for the disk rather than the
//   log growing without end.
// - The file's length. A cut starts the log over at the front of its file and leaves the file's
//   length alone: shortening a file of hundreds of megabytes takes the system up to a second on
//   some disks, every write waiting. The copier gives back what lies past the log and
//   kLogSizeLimit, kTrimStep at a time, each under the write lock for a moment.
// So a commit waits at most the wait of one cut (kCutWait, up to kLongestCutWait once reads have
// been seen to need it) and its copy of at most kLogSizeLimit, and never for the copier, a long
// log or a long file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "open_reads.hpp"

struct sqlite3;

namespace quorvel::db {
class Db;
class LockWait;
}  // namespace quorvel::db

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
    std::int64_t trims = 0;                  // the copier's shortenings of the log's file
    std::int64_t longest_trim = 0;           // bytes, the most of one
    std::chrono::milliseconds last_wait{0};  // the wait of the last cut that waited
};

// For tests: a cut reports each set of the agent's reads it begins to wait for (every read begun
// up to `through`); the test may end or begin reads from there.
using CutWaitProbe = std::function<void(std::uint64_t through)>;

class LogCopier;

class LogCut {
  public:
    // Installs the cut as `writer`'s commit hook.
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
    // begins nothing until released.
    void slow_copier(std::optional<std::chrono::milliseconds> pause);
    void probe_waits(CutWaitProbe probe) { probe_ = std::move(probe); }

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

// The writer's cut; none on a connection that does not write.
LogCut* log_cut(const Db& db) noexcept;
// Nothing on a connection that does not write.
CutCounts cut_counts(const Db& writer);
void settle_log_copier(const Db& writer);

}  // namespace quorvel::db::detail
