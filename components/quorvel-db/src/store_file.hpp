#pragma once
// The writer's watch on its file: whether the path it opened still names the file it has open,
// and whether that file still holds the pages the writer knows it has. A store file deleted, or
// replaced by another renamed over it, while the writer runs would take every later commit with
// it: answered as stored, gone with the old file; one cut short by another program (truncated
// in place) has lost pages no later commit brings back. So the writer refuses every commit once
// its file has been taken from it, and at its close leaves nothing of its own beside whatever now
// lies at the path: SQLite then keeps the log and its index (it cannot copy the log into a file
// that moved), and the next connection on the path would read them as the log of the file it
// finds there. A file cut short is closed without copying the log into it, and its log goes
// too: whatever is put back at the path would be read with it.
//
// Only a missing path (no such file, or a folder on the way that is none) or another file at the
// path is a move. A path that cannot be looked at (a folder made unreadable) says nothing about
// the file: the writer goes on, and says once that the path cannot be checked.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quorvel/db/db.hpp"
#include "quorvel/db/error.hpp"

struct sqlite3;
struct sqlite3_file;

namespace quorvel::db::detail {

struct FileWatch {
    sqlite3_file* file = nullptr;  // the connection's own handle on its main file
    std::filesystem::path path;    // the path it was opened by
    std::function<void(FileTaken)> notice;
    std::function<void(const std::string& reason)> unchecked_notice;
    std::atomic<bool> noticed{false};
    // Once taken, for good: every commit from then on is refused without another look.
    std::atomic<bool> taken{false};
    std::atomic<FileTaken> how{FileTaken::gone};
    // Whether the last look at the path could not be made, so that it is told once.
    mutable std::atomic<bool> unchecked{false};
    // The file's length when last seen, which it keeps unless a copy of the whole log cuts it
    // to what its header counts, and its page size; 0 while unknown. Only the writer's thread
    // reads and sets them.
    std::int64_t holds = 0;
    std::int64_t page_bytes = 0;
};

// Starts the watch on an open writer: its commit hook refuses a commit once the file is taken.
std::unique_ptr<FileWatch> watch_file(sqlite3* db);
// Ends it, before the writer closes.
void unwatch_file(sqlite3* db);
// A statement of a writer failed as a damaged or missing file fails (SQLite's own words): when a
// look finds the file taken, the error that says how, in place of SQLite's. None otherwise.
std::optional<DbError> taken_instead(sqlite3* db, int rc);
// Whether the path no longer names the writer's file (deleted, moved away or replaced); false
// where the system cannot tell (a store without a file, a system that never lets an open file
// go, a path that cannot be looked at). Any thread.
bool file_gone(const FileWatch& watch);
// The writer's look, on its thread: the path, then the file's length. Once it finds the file
// taken, the notice runs (once) and the answer stays. None while all is well.
std::optional<FileTaken> look_at_file(FileWatch& watch);
// What a commit the watch refused fails with: one sentence naming the file.
DbError taken_error(const std::string& file, FileTaken how);
// The refusal the watch made last on this thread, which a commit that failed by it reports.
DbError refused_error(sqlite3* db);
// Closes a writer whose file has gone: its log goes into its own file through its own handle,
// then the connection closes, and the log and its index are removed from beside the path as long
// as they are still its own.
void close_gone(sqlite3* db);
// Closes a writer whose file was cut short: nothing more goes into the file, and the log and its
// index are removed as close_gone removes them.
void close_cut_short(sqlite3* db);

}  // namespace quorvel::db::detail
