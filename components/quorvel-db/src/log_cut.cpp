// The writer's cut of the write-ahead log and its copier (log_cut.hpp says what they promise).
#include "log_cut.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A frame's header in the log, before its page.
constexpr std::int64_t kFrameHeaderBytes = 24;
// The frames the writes add before the copier copies: SQLite's own automatic checkpoint runs
// after every commit that leaves this many.
constexpr std::int64_t kCopyEvery = 1000;
// A cut's first wait for the reads in flight, most of which are short, and its longest.
constexpr milliseconds kCutWait{50};
constexpr milliseconds kLongestCutWait{1000};
// How long a cut still waits once the agent's reads it waits for have ended: a lock another
// program holds for a moment.
constexpr milliseconds kOutsideWait{10};
// How far the log grows after a cut another program held up before the next is tried, at first
// and at most.
constexpr std::int64_t kFirstRetryBytes = kLogSizeLimit / 8;
constexpr std::int64_t kLongestRetryBytes = kLogSizeLimit << 10;  // growing, in effect
// Copies in a row, each copying more than kCopyEvery frames and leaving more behind, after which
// the writes count as outrunning the copier.
constexpr int kOutrunAfter = 8;
// The copier's pause after a copy, while it is asked again and again.
constexpr milliseconds kPause{5};
// What the copier gives back of the file in one shortening, at first and at the extremes, and
// how long one should hold the write lock: the system's time to free the space grows with it,
// from a millisecond a megabyte or less on a quiet disk to ten under load.
constexpr std::int64_t kTrimStep = std::int64_t{4} << 20;
constexpr std::int64_t kSmallestTrim = std::int64_t{1} << 20;
constexpr std::int64_t kLargestTrim = std::int64_t{16} << 20;
constexpr milliseconds kTrimTakes{10};
// Between two shortenings, a write goes first: the copier waits for a commit, this long at most.
constexpr milliseconds kTrimPause{20};
// A log with more than this still to copy is a long read's: the copier folds it into the file.
constexpr std::int64_t kLongLog = 4 * kLogSizeLimit;
// What the file may keep past the log and the limit without being shortened.
constexpr std::int64_t kTrimSlack = kLogSizeLimit / 8;

}  // namespace

// --- the copier ---

class LogCopier {
  public:
    LogCopier(std::string file, std::int64_t frame_bytes)
        : file_(std::move(file)), frame_bytes_(frame_bytes), thread_([this] { run(); }) {}

    ~LogCopier() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            for (sqlite3* db : {copy_db_, trim_db_}) {
                if (db != nullptr) sqlite3_interrupt(db);
            }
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
            copier->stop_ = true;
            for (sqlite3* db : {copier->copy_db_, copier->trim_db_}) {
                if (db != nullptr) sqlite3_interrupt(db);
            }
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

    // A commit of the writer's went through: while the file is given back, the next step may
    // come.
    void committed() {
        {
            std::lock_guard lock(mutex_);
            if (!trim_) return;
            ++commits_;
        }
        changed_.notify_all();
    }

    // The log started over, after it had reached `longest` frames: what was copied of it says
    // nothing of the new one, and a file left long is given back.
    void restarted(std::int64_t longest) {
        {
            std::lock_guard lock(mutex_);
            ++epoch_;
            copied_ = 0;
            frames_ = 0;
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

    // Whether the writer had better copy the log itself: the copier could not open, or the
    // writes outrun it.
    bool outrun() const {
        std::lock_guard lock(mutex_);
        return failed_ || long_copies_ >= kOutrunAfter;
    }

    void settle() {
        std::unique_lock lock(mutex_);
        settling_ = true;
        asked_ = true;
        changed_.notify_all();
        const std::uint64_t until = started_ + 1;
        changed_.wait(lock, [&] { return (ended_ >= until && !trim_) || failed_ || stop_; });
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

    void add_counts(CutCounts& counts) const {
        std::lock_guard lock(mutex_);
        counts.copies = copies_;
        counts.trims = trims_;
        counts.longest_trim = longest_trim_;
    }

  private:
    bool may_copy() const { return asked_ && (settling_ || !held_for_test_); }
    bool may_trim() const { return trim_ && (settling_ || !held_for_test_); }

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
            changed_.wait(lock, [&] { return stop_ || may_copy() || may_trim(); });
            if (stop_) break;
            if (may_copy()) {
                copy(lock);
                changed_.notify_all();
                changed_.wait_for(lock, kPause, [&] { return stop_; });
            } else if (trim(lock)) {
                changed_.notify_all();
                const std::uint64_t commits = commits_;
                changed_.wait_for(lock, kTrimPause, [&] { return stop_ || commits_ != commits; });
            } else {
                trim_ = false;
                close_trimmer(lock);
                changed_.notify_all();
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
        const std::uint64_t epoch = epoch_;
        const std::int64_t before = copied_;
        ++started_;
        lock.unlock();
        int log = -1;
        int copied = -1;
        const int rc =
            sqlite3_wal_checkpoint_v2(copy_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc == SQLITE_OK && copied > before) sync_file();
        lock.lock();
        if (test_pause_) {
            // A slow disk, for tests: what the writes add meanwhile is left after the copy.
            changed_.wait_for(lock, *test_pause_, [&] { return stop_; });
        }
        ++ended_;
        if (rc != SQLITE_OK || epoch != epoch_ || copied < 0) return;
        if (copied > before) ++copies_;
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

    // Gives back one step of the log's file under the write lock, taken without waiting (the
    // writes go first); false once nothing is left to give back.
    bool trim(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const auto done = [&](bool more) {
            lock.lock();
            return more;
        };
        if (trim_db_ == nullptr) {
            sqlite3* db = open();
            if (db == nullptr) return done(false);
            lock.lock();
            trim_db_ = db;
            lock.unlock();
        }
        if (sqlite3_exec(trim_db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return done(true);  // a write under way: later
        }
        // Under the write lock the log cannot grow: its length now is where it ends.
        int log = -1;
        int copied = -1;
        sqlite3_wal_checkpoint_v2(copy_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        sqlite3_file* wal = nullptr;
        sqlite3_int64 size = 0;
        bool more = false;
        if (log >= 0 &&
            sqlite3_file_control(trim_db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) ==
                SQLITE_OK &&
            wal != nullptr && wal->pMethods != nullptr &&
            wal->pMethods->xFileSize(wal, &size) == SQLITE_OK) {
            const std::int64_t keep = std::max<std::int64_t>(
                kLogSizeLimit, kLogHeaderBytes + std::int64_t{log} * frame_bytes_);
            if (size > keep + kTrimSlack) {
                const std::int64_t to = std::max<std::int64_t>(keep, size - step_);
                const auto began = Clock::now();
                if (wal->pMethods->xTruncate(wal, to) == SQLITE_OK) {
                    const auto took = Clock::now() - began;
                    if (took > kTrimTakes) {
                        step_ = std::max(step_ / 2, kSmallestTrim);
                    } else if (took < kTrimTakes / 2) {
                        step_ = std::min(step_ * 2, kLargestTrim);
                    }
                    lock.lock();
                    ++trims_;
                    longest_trim_ = std::max<std::int64_t>(longest_trim_, size - to);
                    lock.unlock();
                    more = to > keep;
                }
            }
        }
        sqlite3_exec(trim_db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return done(more);
    }

    void close_trimmer(std::unique_lock<std::mutex>& lock) {
        sqlite3* db = std::exchange(trim_db_, nullptr);
        if (db == nullptr) return;
        lock.unlock();
        sqlite3_close_v2(db);
        lock.lock();
    }

    const std::string file_;
    const std::int64_t frame_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    sqlite3* copy_db_ = nullptr;
    sqlite3* trim_db_ = nullptr;  // holds the write lock while the file is shortened
    bool asked_ = false;
    bool trim_ = false;
    bool stop_ = false;
    bool failed_ = false;
    bool finished_ = false;  // the thread has closed its connections
    bool settling_ = false;
    bool held_for_test_ = false;
    std::optional<milliseconds> test_pause_;
    std::uint64_t epoch_ = 0;  // counts the log's starts over
    std::int64_t frames_ = 0;
    std::int64_t copied_ = 0;
    int long_copies_ = 0;  // in a row
    std::int64_t step_ = kTrimStep;
    std::uint64_t started_ = 0, ended_ = 0;  // copies
    std::uint64_t commits_ = 0;              // the writer's, while the file is given back
    std::int64_t copies_ = 0, trims_ = 0, longest_trim_ = 0;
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

LogCopier* LogCut::copier() {
    if (!copier_ && !no_copier_) {
        const char* file = sqlite3_db_filename(db_, "main");
        if (file == nullptr || *file == '\0') {
            no_copier_ = true;
        } else {
            copier_ = std::make_unique<LogCopier>(file, frame_bytes_);
        }
    }
    return copier_.get();
}

int LogCut::after_commit(void* self, sqlite3*, const char* schema, int frames) {
    // The commit stands whatever happens here.
    static_cast<LogCut*>(self)->commit(schema, frames);
    return SQLITE_OK;
}

void LogCut::commit(const char* schema, int frames) {
    if (copier_) copier_->committed();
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
    if (!folding_ && kLogHeaderBytes + rest * frame_bytes_ <= kLongLog) return false;
    LogCopier* copier = this->copier();
    folding_ = rest > kCopyEvery && copier != nullptr && !copier->outrun();
    if (!folding_) return false;
    copier->wake(frames_);
    std::lock_guard lock(counts_mutex_);
    ++counts_.folded;
    return true;
}

std::optional<milliseconds> LogCut::cut_due() {
    if (held_through_) {
        if (reads_->open_through(*held_through_)) return std::nullopt;
        const auto lasted = Clock::now() - held_since_;
        held_through_.reset();
        if (lasted > kLongestCutWait) return kCutWait;
        return std::clamp(std::chrono::ceil<milliseconds>(2 * lasted), kCutWait, kLongestCutWait);
    }
    if (outside_at_ && frames_ < retry_at_ && copied_ <= *outside_at_) return std::nullopt;
    return kCutWait;
}

LogCut::Tried LogCut::cut(const char* schema, milliseconds wait) {
    Tried tried;
    deadline_ = Clock::now() + wait;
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
    const auto now = Clock::now();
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
    std::this_thread::sleep_for(milliseconds(1));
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

LogCut* log_cut(const Db& db) noexcept {
    return Connection::log_cut(db);
}

CutCounts cut_counts(const Db& writer) {
    const LogCut* cut = log_cut(writer);
    return cut != nullptr ? cut->counts() : CutCounts{};
}

void settle_log_copier(const Db& writer) {
    if (LogCut* cut = log_cut(writer); cut != nullptr) cut->settle_copier();
}

}  // namespace quorvel::db::detail
