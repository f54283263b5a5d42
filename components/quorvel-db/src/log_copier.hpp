#pragma once
// Copies the write-ahead log's pages into the file on a connection and a thread of its own, for
// the writer's cut (db.cpp). A read that holds an old snapshot for long lets the log grow to
// hundreds of megabytes; once it ends, whoever checkpoints first copies all of them, a second or
// more of disk writes. On the writer's thread every write would wait for that. A passive
// checkpoint takes no lock a write needs, so here it runs beside the writes, and the writer cuts
// the log once little is left to copy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace quorvel::db::detail {

class LogCopier {
  public:
    // `file`: the store's file, as SQLite names it; `step`: the frames a copy that keeps up with
    // the writes leaves behind at most.
    LogCopier(std::string file, std::int64_t step);
    // Ends a copy under way (interrupted) before it returns.
    ~LogCopier();
    // Ends `copier` as its destructor does, but waits only until `by`: a copy ends with a sync
    // to disk, which no interrupt reaches. One that has not ended by then is kept until its
    // copy has, at the latest until the process ends.
    static void end_by(std::unique_ptr<LogCopier> copier, std::chrono::steady_clock::time_point by);
    LogCopier(const LogCopier&) = delete;
    LogCopier& operator=(const LogCopier&) = delete;

    // From the writer after its commits: copy what can be copied. Runs at most once every few
    // milliseconds while it is asked again and again.
    void wake();

    // The log started over (the writer saw it shorter than before): what was copied of the old
    // one says nothing about the new one.
    void forget();

    // The frames of the current log known to be in the file; 0 when none are known.
    std::int64_t copied() const;

    // Whether the writer had better copy the log itself: this connection could not be opened, or
    // its last copies each had more to copy than `step`, the writes outrunning the disk.
    bool behind() const;

    // Waits until a copy begun after this call has ended; for tests.
    void settle();

  private:
    void run();

    const std::string file_;
    const std::int64_t step_;
    sqlite3* db_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool stop_ = false;
    std::uint64_t epoch_ = 0;  // counts the log's starts over
    std::int64_t copied_ = 0;
    int long_copies_ = 0;  // in a row
    bool failed_ = false;
    std::uint64_t started_ = 0, ended_ = 0;  // copies
    bool finished_ = false;                  // the thread has closed its connection
    std::thread thread_;
};

}  // namespace quorvel::db::detail
