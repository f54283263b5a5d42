// The writer's cut of the write-ahead log and its copier (log_cut.hpp says what they promise).
#include "log_cut.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wait_for_locks.hpp"

namespace quorvel::db::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A frame's header in the log, before its page.
constexpr std::int64_t kFrameHeaderBytes = 24;
// The frames the writes add before the writer copies: SQLite's own automatic checkpoint runs
// after every commit that leaves this many.
constexpr std::int64_t kCopyEvery = 1000;
// A cut's first wait for the reads in flight, most of which are short, and its longest: with the
// copy of a few megabytes after it, a write still ends within a quarter of a second.
constexpr milliseconds kCutWait{50};
constexpr milliseconds kLongestCutWait{200};
// How long a cut still waits once the agent's reads it waits for have ended: a lock another
// program holds for a moment.
constexpr milliseconds kOutsideWait{10};
// How far the log grows after a cut another program held up before the next is tried, at first
// and at most.
constexpr std::int64_t kFirstRetryBytes = kLogSizeLimit / 8;
constexpr std::int64_t kLongestRetryBytes = kLogSizeLimit << 10;  // growing, in effect
// Copies in a row, each copying more than kCopyEvery frames and leaving more behind, after which
// the writes count as outrunning the copier; and how long each commit then waits for its copy.
constexpr int kOutrunAfter = 8;
constexpr milliseconds kOutrunWait{100};
// The copier's pause after a copy, while it is asked again and again.
constexpr milliseconds kPause{5};
// What the copier gives back of the file in one step, at first and at the extremes, and how long
// one should hold the write lock (the next write waits for it): the system's time to free the
// space grows with it, from a millisecond a megabyte or less on a quiet disk to several under
// load, when small steps would give back hundreds of megabytes only in many seconds.
constexpr std::int64_t kTrimStep = std::int64_t{4} << 20;
constexpr std::int64_t kSmallestTrim = std::int64_t{1} << 20;
constexpr std::int64_t kLargestTrim = std::int64_t{32} << 20;
constexpr milliseconds kTrimTakes{40};
// With no commit for this long, the copier takes the write lock for a step itself.
constexpr milliseconds kTrimPause{20};
// A log with more than this still to copy is a long read's: the copier folds it into the file,
// and the writer copies no more than this itself.
constexpr std::int64_t kLongLog = kLogSizeLimit;
// What the file may keep past the log and the limit without being shortened.
constexpr std::int64_t kTrimSlack = kLogSizeLimit / 8;
// What of a log a read holds may be left unsynced: no more than a cut's copy syncs.
constexpr std::int64_t kUnsyncedLog = kLogSizeLimit;

class SystemClock final : public CutClock {
  public:
    Clock::time_point now() const override { return Clock::now(); }
    void sleep(milliseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

const CutClock& CutClock::system() {
    static const SystemClock clock;
    return clock;
}

// --- the copier ---

class LogCopier {
  public:
    LogCopier(std::string file, std::int64_t frame_bytes, const CutClock& clock)
        : file_(std::move(file)),
          frame_bytes_(frame_bytes),
          clock_(clock),
          thread_([this] { run(); }) {}

    ~LogCopier() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop();
        }
        changed_.notify_all();
        thread_.join();
    }
    LogCopier(const LogCopier&) = delete;
    LogCopier& operator=(const LogCopier&) = delete;

    // Ends `copier` as dropping it does, but waits only until `by`; one that has not ended by
    // then is kept until it has, at the latest until the process ends.
    static void end_by(std::unique_ptr<LogCopier> copier, Clock::time_point by) {
        {
            std::unique_lock lock(copier->mutex_);
            copier->stop();
            copier->changed_.notify_all();
            // An idle copier ends at once, whatever the bound.
            const auto until = std::max(by, Clock::now() + 10 * kPause);
            if (!copier->changed_.wait_until(lock, until, [&] { return copier->finished_; })) {
                lock.unlock();
                static std::mutex kept_lock;
                static std::vector<std::unique_ptr<LogCopier>> kept;
                std::lock_guard held(kept_lock);
                kept.push_back(std::move(copier));
                return;
            }
        }
        copier->thread_.join();
    }

    // From the writer after a commit that left `frames` in the log, while it folds a long log:
    // copy what can be copied.
    void wake(std::int64_t frames) {
        {
            std::lock_guard lock(mutex_);
            frames_ = frames;
            if (asked_) return;
            asked_ = true;
        }
        changed_.notify_all();
    }

    // In the writer's WAL hook, after each commit: while the file is given back, the write lock
    // is free for a moment, and taken here for the copier's next step. Taken without waiting:
    // another program's write under way keeps it for later.
    void committed() {
        {
            std::lock_guard lock(mutex_);
            if (!trim_) return;
            ++commits_;
            last_commit_ = clock_.now();
            // A copy under way has the copier: no write waits for it.
            if (trim_db_ == nullptr || lent_ || trimming_ || copying_ || stopping_) return;
            lent_ =
                sqlite3_exec(trim_db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!lent_ && sqlite3_get_autocommit(trim_db_) == 0) {
                sqlite3_exec(trim_db_, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            if (lent_) waiting_for_write_ = false;
        }
        changed_.notify_all();
    }

    // The writer, while its writes outrun the copier: waits for the copy under way, or the next,
    // to end, `at_most` long.
    void wait_for_copy(milliseconds at_most) {
        std::unique_lock lock(mutex_);
        const std::uint64_t until = ended_ + 1;
        asked_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, at_most, [&] { return ended_ >= until || stopping_ || failed_; });
    }

    // The log started over, after it had reached `longest` frames: what was copied of it says
    // nothing of the new one, and a file left long is given back.
    void restarted(std::int64_t longest) {
        {
            std::lock_guard lock(mutex_);
            ++epoch_;
            copied_ = 0;
            frames_ = 0;
            synced_ = 0;
            long_copies_ = 0;
            if (kLogHeaderBytes + longest * frame_bytes_ <= kLogSizeLimit + kTrimSlack) return;
            trim_ = true;
        }
        changed_.notify_all();
    }

    // The frames of the current log known to be in the file.
    std::int64_t copied() const {
        std::lock_guard lock(mutex_);
        return copied_;
    }

    // The copier could not open: the writer copies the log itself.
    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    bool outrun() const {
        std::lock_guard lock(mutex_);
        return long_copies_ >= kOutrunAfter;
    }

    void settle() {
        std::unique_lock lock(mutex_);
        settling_ = true;
        asked_ = true;
        changed_.notify_all();
        const std::uint64_t until = started_ + 1;
        changed_.wait(lock, [&] { return (ended_ >= until && !trim_) || failed_ || stopping_; });
        settling_ = false;
    }

    void slow(std::optional<milliseconds> pause) {
        {
            std::lock_guard lock(mutex_);
            test_pause_ = pause;
            held_for_test_ = !pause;
        }
        changed_.notify_all();
    }

    // A copy under way ends first: only a copy begun on a ticket stops at the gate.
    void gate(bool gated) {
        std::unique_lock lock(mutex_);
        gated_ = gated;
        at_gate_ = false;
        tickets_ = 0;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !copying_ || stopping_; });
    }

    void copy_once(const std::function<void()>& meanwhile) {
        std::unique_lock lock(mutex_);
        const std::uint64_t until = ended_ + 1;
        ++tickets_;
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return at_gate_ || stopping_ || failed_; });
        lock.unlock();
        if (meanwhile) meanwhile();
        lock.lock();
        at_gate_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_ >= until || stopping_ || failed_; });
    }

    void wait_until_trims_wait_for_a_write() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_for_write_ || !trim_ || stopping_ || failed_; });
    }

    void add_counts(CutCounts& counts) const {
        std::lock_guard lock(mutex_);
        counts.copies = copies_;
        counts.log_syncs = log_syncs_;
        counts.trims = trims_;
        counts.longest_trim = longest_trim_;
        counts.shortest_trim = shortest_trim_;
    }

  private:
    // Under mutex_.
    void stop() {
        stopping_ = true;
        for (sqlite3* db : {copy_db_, trim_db_}) {
            if (db != nullptr) sqlite3_interrupt(db);
        }
    }
    bool may_copy() const {
        if (settling_) return asked_;
        return asked_ && !held_for_test_ && (!gated_ || tickets_ > 0);
    }
    bool may_trim_alone() const { return trim_ && (settling_ || !held_for_test_); }

    void run() {
        sqlite3* db = open();
        std::unique_lock lock(mutex_);
        if (db == nullptr) {
            failed_ = true;
            finished_ = true;
            changed_.notify_all();
            return;
        }
        copy_db_ = db;
        while (true) {
            changed_.wait(lock, [&] {
                return stopping_ || lent_ || may_copy() || (trim_ && trim_db_ == nullptr) ||
                       may_trim_alone();
            });
            if (stopping_) break;
            if (lent_) {
                trim(lock);
            } else if (may_copy()) {
                copy(lock);
                changed_.notify_all();
                changed_.wait_for(lock, kPause, [&] { return stopping_ || lent_; });
            } else if (trim_db_ == nullptr) {
                open_trimmer(lock);
            } else if (settling_ || wait_for_a_write(lock)) {
                // No write for a while: the copier takes the lock for a step itself.
                lent_ = sqlite3_exec(trim_db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
                        SQLITE_OK;
                if (lent_) {
                    trim(lock);
                } else if (sqlite3_get_autocommit(trim_db_) == 0) {
                    sqlite3_exec(trim_db_, "ROLLBACK", nullptr, nullptr, nullptr);
                }
            }
        }
        close_trimmer(lock);
        copy_db_ = nullptr;
        lock.unlock();
        sqlite3_close_v2(db);
        lock.lock();
        finished_ = true;
        changed_.notify_all();
    }

    // Whether no write came for kTrimPause (by the cut's clock) while the file is to be given
    // back.
    bool wait_for_a_write(std::unique_lock<std::mutex>& lock) {
        const std::uint64_t commits = commits_;
        waiting_for_write_ = true;
        changed_.notify_all();
        const bool came = changed_.wait_for(lock, kTrimPause, [&] {
            return stopping_ || lent_ || commits_ != commits || !trim_ || may_copy() || settling_;
        });
        waiting_for_write_ = false;
        return !came && may_trim_alone() && clock_.now() - last_commit_ >= kTrimPause;
    }

    sqlite3* open() const {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        // Its close neither copies the log nor tries for the file's exclusive lock, which on
        // Windows would hold off every other connection's first read meanwhile.
        if (rc == SQLITE_OK) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // A connection reads the log's index only once it has read: until then it has no log.
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) return db;
        sqlite3_close_v2(db);
        return nullptr;
    }

    // One passive copy, then the file synced: the cut after it then has little to sync either.
    void copy(std::unique_lock<std::mutex>& lock) {
        asked_ = false;
        copying_ = true;
        const bool ticketed = gated_ && tickets_ > 0;
        if (ticketed) --tickets_;
        const std::uint64_t epoch = epoch_;
        const std::int64_t before = copied_;
        const std::int64_t synced_before = synced_;
        ++started_;
        lock.unlock();
        int log = -1;
        int copied = -1;
        const int rc =
            sqlite3_wal_checkpoint_v2(copy_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc == SQLITE_OK && copied > before) sync_file();
        // The log past a read's snapshot cannot be copied while the read lasts; synced meanwhile,
        // the first copy after it has little of it to sync.
        bool synced = rc == SQLITE_OK && copied > before;
        if (rc == SQLITE_OK && !synced && (log - synced_before) * frame_bytes_ > kUnsyncedLog) {
            synced = sync_log();
        }
        lock.lock();
        if (ticketed && gated_ && !settling_) {
            // For tests: the writes made while it copied.
            at_gate_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !at_gate_ || stopping_; });
        }
        if (test_pause_) {
            // A slow disk, for tests: what the writes add meanwhile is left after the copy.
            changed_.wait_for(lock, *test_pause_, [&] { return stopping_; });
        }
        ++ended_;
        copying_ = false;
        if (rc != SQLITE_OK || epoch != epoch_ || copied < 0) return;
        if (copied > before) ++copies_;
        if (synced) synced_ = log;
        if (synced && copied <= before) ++log_syncs_;
        copied_ = copied;
        const bool long_copy = copied - before > kCopyEvery && frames_ - copied > kCopyEvery;
        long_copies_ = long_copy ? long_copies_ + 1 : 0;
    }

    void sync_file() {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(copy_db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
            file != nullptr && file->pMethods != nullptr) {
            file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        }
    }

    bool sync_log() {
        sqlite3_file* log = nullptr;
        return sqlite3_file_control(copy_db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) ==
                   SQLITE_OK &&
               log != nullptr && log->pMethods != nullptr &&
               log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) == SQLITE_OK;
    }

    void open_trimmer(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        sqlite3* db = open();
        lock.lock();
        if (db == nullptr) {
            trim_ = false;  // the file stays long; the next long log tries again
            return;
        }
        trim_db_ = db;
        if (stopping_) sqlite3_interrupt(db);
    }

    // Gives back one step of the log's file under the write lock trim_db_ holds, then lets it
    // go; the file is given back once nothing is left.
    void trim(std::unique_lock<std::mutex>& lock) {
        trimming_ = true;
        lock.unlock();
        // Under the write lock the log cannot grow: its length now is where it ends.
        int log = -1;
        int copied = -1;
        sqlite3_wal_checkpoint_v2(copy_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        sqlite3_file* wal = nullptr;
        sqlite3_int64 size = 0;
        bool more = log < 0;  // the writer copying: the length is learnt at the next step
        std::int64_t trimmed = 0;
        if (log >= 0 &&
            sqlite3_file_control(trim_db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) ==
                SQLITE_OK &&
            wal != nullptr && wal->pMethods != nullptr &&
            wal->pMethods->xFileSize(wal, &size) == SQLITE_OK) {
            const std::int64_t keep = std::max<std::int64_t>(
                kLogSizeLimit, kLogHeaderBytes + std::int64_t{log} * frame_bytes_);
            if (size > keep + kTrimSlack) {
                const std::int64_t to = std::max<std::int64_t>(keep, size - step_);
                const auto began = clock_.now();
                if (wal->pMethods->xTruncate(wal, to) == SQLITE_OK) {
                    const auto took = clock_.now() - began;
                    if (took > kTrimTakes) {
                        step_ = std::max(step_ / 2, kSmallestTrim);
                    } else if (took < kTrimTakes / 2) {
                        step_ = std::min(step_ * 2, kLargestTrim);
                    }
                    trimmed = size - to;
                    more = to > keep;
                }
            }
        }
        sqlite3_exec(trim_db_, "ROLLBACK", nullptr, nullptr, nullptr);
        lock.lock();
        trimming_ = false;
        lent_ = false;
        if (trimmed > 0) {
            ++trims_;
            longest_trim_ = std::max(longest_trim_, trimmed);
            shortest_trim_ = shortest_trim_ == 0 ? trimmed : std::min(shortest_trim_, trimmed);
        }
        if (!more) {
            trim_ = false;
            close_trimmer(lock);
        }
        changed_.notify_all();
    }

    void close_trimmer(std::unique_lock<std::mutex>& lock) {
        sqlite3* db = std::exchange(trim_db_, nullptr);
        if (db == nullptr) return;
        lent_ = false;
        lock.unlock();
        sqlite3_close_v2(db);
        lock.lock();
    }

    const std::string file_;
    const std::int64_t frame_bytes_;
    const CutClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    sqlite3* copy_db_ = nullptr;
    // Holds the write lock for a step of the file (lent_), taken in the writer's hook or here;
    // the writer's hook uses it only while no step is under way (trimming_).
    sqlite3* trim_db_ = nullptr;
    bool lent_ = false;
    bool trimming_ = false;
    bool copying_ = false;
    bool waiting_for_write_ = false;
    bool asked_ = false;
    bool trim_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool finished_ = false;  // the thread has closed its connections
    bool settling_ = false;
    bool held_for_test_ = false;
    bool gated_ = false;
    bool at_gate_ = false;
    int tickets_ = 0;
    std::optional<milliseconds> test_pause_;
    std::uint64_t epoch_ = 0;  // counts the log's starts over
    std::int64_t frames_ = 0;
    std::int64_t copied_ = 0;
    std::int64_t synced_ = 0;  // the log's length, in frames, at its last sync
    int long_copies_ = 0;      // in a row
    std::int64_t step_ = kTrimStep;
    std::uint64_t started_ = 0, ended_ = 0;  // copies
    std::uint64_t commits_ = 0;              // the writer's, while the file is given back
    Clock::time_point last_commit_{};
    std::int64_t copies_ = 0, log_syncs_ = 0, trims_ = 0, longest_trim_ = 0, shortest_trim_ = 0;
    std::thread thread_;
};

// --- the cut ---

struct LogCut::Tried {
    bool made = false;
    bool checkpoint_busy = false;  // a copy under way (the copier's): tried again next commit
    bool reads_open = false;       // the agent's reads it waited for outlasted it
};

LogCut::LogCut(sqlite3* writer, std::int64_t page_size)
    : db_(writer), frame_bytes_(kFrameHeaderBytes + page_size) {
    sqlite3_wal_hook(db_, &LogCut::after_commit, this);
}

LogCut::~LogCut() {
    // A connection SQLite keeps until its last statement is finalised must not reach this.
    sqlite3_wal_hook(db_, nullptr, nullptr);
    copier_.reset();
}

void LogCut::use_clock(const CutClock& clock) {
    clock_ = &clock;
    reads_->use_clock(clock);
}

std::int64_t LogCut::unfolded_bytes() const {
    std::int64_t copied = copied_;
    if (copier_) copied = std::max(copied, copier_->copied());
    return std::max<std::int64_t>(0, frames_ - copied) * frame_bytes_;
}

void LogCut::end_copier_by(Clock::time_point by) {
    if (copier_) LogCopier::end_by(std::move(copier_), by);
}

CutCounts LogCut::counts() const {
    CutCounts out;
    {
        std::lock_guard lock(counts_mutex_);
        out = counts_;
    }
    if (copier_) copier_->add_counts(out);
    return out;
}

void LogCut::settle_copier() {
    if (copier_) copier_->settle();
}

void LogCut::slow_copier(std::optional<milliseconds> pause) {
    if (LogCopier* copier = this->copier(); copier != nullptr) copier->slow(pause);
}

void LogCut::gate_copier(bool gated) {
    if (LogCopier* copier = this->copier(); copier != nullptr) copier->gate(gated);
}

void LogCut::copy_once(const std::function<void()>& meanwhile) {
    if (LogCopier* copier = this->copier(); copier != nullptr) copier->copy_once(meanwhile);
}

void LogCut::wait_until_trims_wait_for_a_write() {
    if (copier_) copier_->wait_until_trims_wait_for_a_write();
}

LogCopier* LogCut::copier() {
    if (!copier_ && !no_copier_) {
        const char* file = sqlite3_db_filename(db_, "main");
        if (file == nullptr || *file == '\0') {
            no_copier_ = true;
        } else {
            copier_ = std::make_unique<LogCopier>(file, frame_bytes_, *clock_);
        }
    }
    return copier_.get();
}

int LogCut::after_commit(void* self, sqlite3*, const char* schema, int frames) {
    // The commit stands whatever happens here.
    auto& cut = *static_cast<LogCut*>(self);
    cut.commit(schema, frames);
    // Last: a step of the file given back holds the write lock, which a cut needs.
    if (cut.copier_) cut.copier_->committed();
    return SQLITE_OK;
}

void LogCut::commit(const char* schema, int frames) {
    if (frames < frames_) started_over();
    frames_ = frames;
    longest_ = std::max(longest_, frames_);
    if (copier_) copied_ = std::max(copied_, copier_->copied());
    if (folded_by_copier()) return;
    if (kLogHeaderBytes + frames_ * frame_bytes_ > kLogSizeLimit) {
        if (const auto wait = cut_due()) {
            learn(cut(schema, *wait));
            return;
        }
    } else {
        held_through_.reset();
        outside_at_.reset();
        retry_at_ = 0;
        retry_step_ = 0;
    }
    if (frames_ - copied_ >= kCopyEvery) copy_here(schema);
}

void LogCut::copy_here(const char* schema) {
    int copied = -1;
    sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
    if (copied <= copied_) return;
    std::lock_guard lock(counts_mutex_);
    counts_.writer_frames += copied - copied_;
    copied_ = copied;
}

void LogCut::started_over() {
    // A file left long is given back by the copier, made for it when need be.
    LogCopier* copier = kLogHeaderBytes + longest_ * frame_bytes_ > kLogSizeLimit + kTrimSlack
                            ? this->copier()
                            : copier_.get();
    if (copier != nullptr) copier->restarted(longest_);
    frames_ = 0;
    copied_ = 0;
    longest_ = 0;
    folding_ = false;
}

bool LogCut::folded_by_copier() {
    const std::int64_t rest = frames_ - copied_;
    if (!folding_ && rest * frame_bytes_ <= kLongLog) return false;
    LogCopier* copier = this->copier();
    folding_ = rest > kCopyEvery && copier != nullptr && !copier->failed();
    if (!folding_) return false;
    copier->wake(frames_);
    const bool outrun = copier->outrun();
    // The copy under way has the disk: the writes wait for it a while rather than the log
    // growing without end.
    if (outrun) copier->wait_for_copy(kOutrunWait);
    std::lock_guard lock(counts_mutex_);
    ++counts_.folded;
    if (outrun) ++counts_.outrun_waits;
    return true;
}

std::optional<milliseconds> LogCut::cut_due() {
    if (held_through_) {
        if (reads_->open_through(*held_through_)) return std::nullopt;
        const auto lasted = clock_->now() - held_since_;
        held_through_.reset();
        if (lasted > kLongestCutWait) return kCutWait;
        return std::clamp(std::chrono::ceil<milliseconds>(2 * lasted), kCutWait, kLongestCutWait);
    }
    if (outside_at_ && frames_ < retry_at_ && copied_ <= *outside_at_) return std::nullopt;
    return kCutWait;
}

LogCut::Tried LogCut::cut(const char* schema, milliseconds wait) {
    Tried tried;
    deadline_ = clock_->now() + wait;
    sleeps_now_ = 0;
    sqlite3_busy_handler(db_, &LogCut::wait_for_reads, this);
    // The copy waits for the reads that may hold a snapshot older than the last commit.
    int log = -1;
    int copied = -1;
    begin_step();
    int rc = sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_FULL, &log, &copied);
    if (rc == SQLITE_BUSY && log < 0) {
        tried.checkpoint_busy = true;  // the checkpoint lock is taken: no wait for it
    } else if (copied > copied_) {
        std::lock_guard lock(counts_mutex_);
        counts_.writer_frames += copied - copied_;
        copied_ = copied;
    }
    if (rc == SQLITE_OK) {
        // Starting over waits for the reads begun before the copy ended, which read the log.
        begin_step();
        rc = sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_RESTART, &log, &copied);
        tried.made = rc == SQLITE_OK;
    }
    tried.reads_open = !tried.made && reads_->open_through(waits_for_).has_value();
    if (tried.reads_open) held_since_ = *reads_->open_through(waits_for_);
    wait_for_locks(db_, lock_wait_);
    std::lock_guard lock(counts_mutex_);
    ++counts_.tried;
    if (tried.made) ++counts_.made;
    if (sleeps_now_ > 0) ++counts_.waited;
    counts_.sleeps += sleeps_now_;
    counts_.longest = std::max(counts_.longest, sleeps_now_);
    counts_.last_wait = wait;
    return tried;
}

void LogCut::begin_step() {
    waits_for_ = reads_->last();
    wait_until_ = deadline_;
    reads_ended_ = false;
    probed_ = false;
}

int LogCut::wait_for_reads(void* self, int) {
    auto& cut = *static_cast<LogCut*>(self);
    const auto now = cut.clock_->now();
    if (!cut.reads_ended_) {
        if (!cut.reads_->open_through(cut.waits_for_)) {
            cut.reads_ended_ = true;
            cut.wait_until_ = std::min(cut.wait_until_, now + kOutsideWait);
        } else if (!cut.probed_ && cut.probe_) {
            cut.probed_ = true;
            cut.probe_(cut.waits_for_);
            return 1;
        }
    }
    auto until = cut.wait_until_;
    if (cut.lock_wait_ != nullptr) until = std::min(until, cut.lock_wait_->ends_by());
    if (now >= until) return 0;
    cut.clock_->sleep(milliseconds(1));
    ++cut.sleeps_now_;
    return 1;
}

void LogCut::learn(const Tried& tried) {
    if (tried.made) {
        // The log starts over at the next write, which sees it short.
        held_through_.reset();
        outside_at_.reset();
        retry_at_ = 0;
        retry_step_ = 0;
        return;
    }
    if (tried.checkpoint_busy) return;
    if (tried.reads_open) {
        held_through_ = waits_for_;
        return;
    }
    outside_at_ = copied_;
    retry_step_ = std::min(std::max(retry_step_ * 2, kFirstRetryBytes / frame_bytes_),
                           kLongestRetryBytes / frame_bytes_);
    retry_at_ = frames_ + retry_step_;
}

}  // namespace quorvel::db::detail
