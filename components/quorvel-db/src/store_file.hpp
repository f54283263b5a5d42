#pragma once
// The writer's watch on its file: whether the path it opened still names the file it has open.
// A store file deleted, or replaced by another renamed over it, while the writer runs would
// take every later commit with it: answered as stored, gone with the old file. So the writer
// refuses every commit once its file has gone from its path, and at its close leaves nothing of
// its own beside whatever now lies there: SQLite then keeps the log and its index (it cannot
// copy the log into a file that moved), and the next connection on the path would read them
// as the log of the file it finds there.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "quorvel/db/error.hpp"

struct sqlite3;
struct sqlite3_file;

namespace quorvel::db::detail {

struct FileWatch {
    sqlite3_file* file = nullptr;  // the connection's own handle on its main file
    std::function<void()> notice;
    std::atomic<bool> noticed{false};
};

// Starts the watch on an open writer: its commit hook refuses a commit once the file has gone.
std::unique_ptr<FileWatch> watch_file(sqlite3* db);
// SQLite's own check, a stat of the path against the open file; false where the system cannot
// tell (a store without a file, or a system that never lets an open file go).
bool file_gone(const FileWatch& watch);
// What a commit the watch refused fails with: one sentence naming the file.
DbError gone_error(sqlite3* db);
DbError gone_error(const std::string& file);
// Closes a writer whose file has gone: its log goes into its own file through its own handle,
// then the connection closes, and the log and its index are removed from beside the path as long
// as they are still its own.
void close_gone(sqlite3* db);

}  // namespace quorvel::db::detail
