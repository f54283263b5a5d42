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
//
// Changed in place. A program that copies another store over the file (`cp backup.db`), or
// writes bytes into it, keeps its identity and often its length. In the log's mode SQLite writes
// the file only by a copy of the log into it (a checkpoint), which holds the index's copy lock
// while it writes and moves the index's marks of copies (its salts, or how far the log is
// copied) before it lets go. The change count in the header (offset 24) is no help here: in the
// log's mode SQLite need not move it. So the look takes the copy lock (or runs under the lock of
// a copy about to be made), reads the first page and the marks, and finds the file changed when
// the first page is another than the one seen last and either no copy was made since or it is no
// store's first page of the same page size. A copy by a connection of this process tells the
// watch the first page it left (watch_vfs.hpp), so only another program's copies, and the log
// started over, move the marks unexplained. The same look runs right before every copy into the
// file, so the log is not folded into content it did not write. It cannot see a page past the
// first rewritten (nothing records what those hold), nor a store's first page put in place
// while another program copied the log into the file or the log started over since the last
// look (under writes, a copy of another store finished between two commits that way).
//
// The log and its index. Deleted, or replaced (by a copy of themselves, say), they leave the
// writer writing to a log no other program reads, or an index none shares: its commits would be
// lost, or read wrongly. Their paths are looked at as the file's is, by the identity the
// platform layer tells (FileIdentity); on a change the writer refuses every commit and, at its
// close, folds its own log (still open to it) into the file, then removes what of its own lies
// beside it.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/error.hpp"

struct sqlite3;
struct sqlite3_file;

namespace quorvel::db::detail {

// The index's marks of copies of the log into the file: both salts of its header and how far the
// log is copied. Any copy that writes moves one of them.
using CopyMarks = std::array<std::uint32_t, 3>;

struct FileWatch {
    sqlite3_file* file = nullptr;  // the connection's own handle on its main file
    std::filesystem::path path;    // the path it was opened by
    std::string name;              // the same, as SQLite names it to every connection
    bool wal = false;  // whether the store keeps a log (the look at its content needs it)
    std::function<void(FileTaken)> notice;
    std::function<void(const std::string& reason)> unchecked_notice;
    std::atomic<bool> noticed{false};
    // Once taken, for good: every commit from then on is refused without another look.
    std::atomic<bool> taken{false};
    std::atomic<FileTaken> how{FileTaken::gone};
    std::mutex taking;
    // Whether the last look at the path could not be made, so that it is told once.
    mutable std::atomic<bool> unchecked{false};

    // What the looks know of the file, under `checking`: the writer's thread and any
    // connection about to copy the log into the file look.
    std::mutex checking;
    // The file's length when last seen, which it keeps unless a copy of the whole log cuts it
    // to what its header counts, and its page size; 0 while unknown.
    std::int64_t holds = 0;
    std::int64_t page_bytes = 0;
    // The first page when last seen (empty while unknown), and the marks of copies then.
    std::vector<unsigned char> first_page;
    CopyMarks marks{};
    // Copies begun by this process's connections, and how many had begun then: one that writes
    // pages and then ends early (interrupted by a stop, say) moves no mark and tells nothing.
    std::uint64_t copies_begun = 0;
    std::uint64_t copies_seen = 0;

    // The log's and the index's identities as the watch began; the writer's thread only.
    IdentifyFile identify;
    FileIdentity log_id;
    FileIdentity index_id;
};

// Starts the watch on an open writer: its commit hook refuses a commit once the file is taken.
std::unique_ptr<FileWatch> watch_file(sqlite3* db, std::int64_t page_bytes);
// Ends it, before the writer closes.
void unwatch_file(sqlite3* db);
// Takes the identities of the log and the index beside the file as the writer's own.
void watch_log(FileWatch& watch, IdentifyFile identify);
// A statement of a writer failed as a damaged or missing file fails (SQLite's own words): when a
// look finds the file taken, the error that says how, in place of SQLite's. None otherwise.
std::optional<DbError> taken_instead(sqlite3* db, int rc);
// Whether the path no longer names the writer's file (deleted, moved away or replaced); false
// where the system cannot tell (a store without a file, a system that never lets an open file
// go, a path that cannot be looked at). Any thread.
bool file_gone(const FileWatch& watch);
// The writer's look, on its thread: the path, then the file's length and first page, then the
// log's and the index's paths. Once it finds the file taken, the notice runs (once) and the
// answer stays. None while all is well.
std::optional<FileTaken> look_at_file(FileWatch& watch);
// From the file layer (watch_vfs.hpp): a connection, holding the copy lock, is about to copy the
// log into the file SQLite names `name`, through `via`; the watched file's length and first
// page are looked at first.
void before_copy(std::string_view name, sqlite3_file* via);
// A connection of this process has copied the log into that file and still holds the copy lock:
// the first page it left there is the one to compare with from now on.
void after_copy(std::string_view name, sqlite3_file* via);
// This process's writer has started the log of that file over, writing its header: the marks of
// copies it moved are its own, as long as the first page is still the one seen last.
void log_started_over(std::string_view name, const unsigned char* header);
// Whether writes into the file SQLite names `name` are refused: cut short or changed.
bool writes_refused(std::string_view name);
// What a commit the watch refused fails with: one sentence naming the file.
DbError taken_error(const std::string& file, FileTaken how);
// The refusal the watch made last on this thread, which a commit that failed by it reports.
DbError refused_error(sqlite3* db);
// Closes a writer whose file has gone: its log goes into its own file through its own handle,
// then the connection closes, and the log and its index are removed from beside the path as long
// as they are still its own.
void close_gone(sqlite3* db);
// Closes a writer whose file was cut short or changed: nothing more goes into the file, and the
// log and its index are removed as close_gone removes them.
void close_cut_short(sqlite3* db);
// Closes a writer whose log or index was taken away: its own log, still open to it, goes into
// the file, then the connection closes; a copy of that log left at the log's path, and an index
// of its own there once the log is gone, are removed. Whether all of the log went in.
bool close_log_taken(sqlite3* db, const FileWatch& watch);

}  // namespace quorvel::db::detail
