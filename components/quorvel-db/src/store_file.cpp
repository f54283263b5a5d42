#include "store_file.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::detail {

namespace fs = std::filesystem;

namespace {

// How long the last copy of the log waits for a lock: the stop that closes the store is bounded.
constexpr int kLastCopyWaitMs = 1000;

// The lock a connection holds while it copies the log into the file, among the locks of the
// log's shared index (SQLite's WAL-index format: the write lock is 0, this one 1).
constexpr int kCopyLock = 1;

// The file's own header, its first 100 bytes: the format's name, the page size (offset 16,
// big-endian, 1 for 65536), a count of changes (24), the pages the file holds (28) and the change
// that count of pages was written at (92; the count is current only where the two agree).
constexpr std::size_t kHeaderBytes = 100;
constexpr std::string_view kFormatName{"SQLite format 3\0", 16};

// The refusal the commit hook made last on this thread.
thread_local FileTaken refused_as = FileTaken::gone;

// The writers' watches by connection, for their statements' errors.
std::mutex watches_lock;
std::vector<std::pair<sqlite3*, FileWatch*>> watches;

std::uint32_t big_endian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The bytes the header says the file holds; none when it is no header of a store that counts its
// pages (a file cut shorter than its header, or overwritten).
std::optional<std::int64_t> counted_bytes(const std::array<unsigned char, kHeaderBytes>& header,
                                          std::int64_t& page_bytes) {
    if (std::memcmp(header.data(), kFormatName.data(), kFormatName.size()) != 0) {
        return std::nullopt;
    }
    const std::uint32_t size = big_endian(header.data() + 16, 2);
    const std::int64_t page = size == 1 ? 65536 : size;
    const std::uint32_t pages = big_endian(header.data() + 28, 4);
    if (page < 512 || pages == 0 ||
        big_endian(header.data() + 24, 4) != big_endian(header.data() + 92, 4)) {
        return std::nullopt;
    }
    page_bytes = page;
    return page * static_cast<std::int64_t>(pages);
}

std::optional<std::int64_t> file_size(sqlite3_file* file) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// Whether the file still holds what the writer knows it holds. A file only grows between two
// copies of the whole log into it, and a copy of the whole log leaves it exactly as long as its
// header counts (shorter after a VACUUM, by the agent or another program); a copy under way
// writes the header before the pages it counts. So a file shorter than it was last seen is
// looked at again while no connection copies the log into it: it then holds at least what its
// header counts, unless a copy was cut off by a crash, whose pages the log still holds. A file
// that once held its first page never legitimately holds less.
bool holds_its_pages(FileWatch& watch) {
    sqlite3_file* file = watch.file;
    const auto size = file_size(file);
    if (!size) return true;  // cannot tell
    const bool known = watch.page_bytes > 0;
    if (known && *size >= watch.holds) {
        watch.holds = *size;
        return true;
    }
    if (known && *size < watch.page_bytes) return false;
    const auto* methods = file->pMethods;
    if (methods->iVersion < 2 || methods->xShmLock == nullptr) return true;
    // Taken only while free: a copy under way is told apart at the next look.
    if (methods->xShmLock(file, kCopyLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) !=
        SQLITE_OK) {
        return true;
    }
    std::array<unsigned char, kHeaderBytes> header{};
    // A short read fills the rest with zeros, which no header holds.
    const int read = methods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
    const auto now = file_size(file);
    methods->xShmLock(file, kCopyLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    if (!now || (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)) return true;
    std::int64_t page_bytes = 0;
    if (const auto counted = counted_bytes(header, page_bytes); counted && *now >= *counted) {
        watch.holds = *now;
        watch.page_bytes = page_bytes;
        return true;
    }
    return !known || *now >= watch.holds;
}

// Whether SQLite finds another file, or none, at the path it opened.
bool has_moved(sqlite3_file* file) {
    int moved = 0;
    if (file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        return false;
    }
    return moved != 0;
}

void take(FileWatch& watch, FileTaken how) {
    watch.how = how;
    watch.taken = true;
    if (!watch.noticed.exchange(true) && watch.notice) watch.notice(how);
}

int refuse_when_taken(void* arg) {
    auto& watch = *static_cast<FileWatch*>(arg);
    const auto taken = look_at_file(watch);
    if (!taken) return 0;
    refused_as = *taken;
    return 1;
}

// The header of the log this connection has open; none when it is empty or unreadable.
std::optional<std::string> own_log_header(sqlite3* db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        return std::nullopt;
    }
    std::array<char, static_cast<std::size_t>(kLogHeaderBytes)> header{};
    if (log->pMethods->xRead(log, header.data(), header.size(), 0) != SQLITE_OK) {
        return std::nullopt;
    }
    return std::string(header.data(), header.size());
}

// Whether the log at `path` is this connection's: empty (nobody's pages), or with its header.
bool is_own_log(const fs::path& path, const std::optional<std::string>& own) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    if (size == 0) return true;
    if (!own) return false;
    std::ifstream in(path, std::ios::binary);
    std::string header(static_cast<std::size_t>(kLogHeaderBytes), '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    return in.gcount() == static_cast<std::streamsize>(header.size()) && header == *own;
}

void remove_left(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        core::log::error(kLogTarget, "could not remove what the store left beside its path",
                         {{"file", core::path_to_utf8(path)}, {"e", core::os_error_text(ec)}});
    }
}

}  // namespace

std::unique_ptr<FileWatch> watch_file(sqlite3* db) {
    auto watch = std::make_unique<FileWatch>();
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &watch->file) != SQLITE_OK ||
        watch->file == nullptr || watch->file->pMethods == nullptr) {
        watch->file = nullptr;
    }
    const char* name = sqlite3_db_filename(db, "main");
    if (name != nullptr) watch->path = core::path_from_utf8(name);
    // What the file holds as it is opened.
    if (watch->file != nullptr) holds_its_pages(*watch);
    sqlite3_commit_hook(db, refuse_when_taken, watch.get());
    std::lock_guard held(watches_lock);
    watches.emplace_back(db, watch.get());
    return watch;
}

void unwatch_file(sqlite3* db) {
    std::lock_guard held(watches_lock);
    std::erase_if(watches, [db](const auto& w) { return w.first == db; });
}

std::optional<DbError> taken_instead(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB && rc != SQLITE_READONLY_DBMOVED) {
        return std::nullopt;
    }
    FileWatch* watch = nullptr;
    {
        std::lock_guard held(watches_lock);
        for (const auto& [connection, w] : watches)
            if (connection == db) watch = w;
    }
    if (watch == nullptr) return std::nullopt;
    // On the writer's thread, which is using it.
    const auto taken = look_at_file(*watch);
    if (!taken) return std::nullopt;
    return taken_error(core::path_to_utf8(watch->path), *taken);
}

bool file_gone(const FileWatch& watch) {
    if (watch.taken) return watch.how == FileTaken::gone;
    sqlite3_file* file = watch.file;
    if (file == nullptr) return false;
    // SQLite's own look counts any path it cannot look at as a move; ours tells a missing path
    // from one that cannot be looked at, and a path that names a file from one that does not.
    if (!has_moved(file)) {
        watch.unchecked = false;
        return false;
    }
    std::error_code ec;
    const auto found = fs::status(watch.path, ec);
    if (found.type() == fs::file_type::not_found) return true;
    if (ec) {
        if (!watch.unchecked.exchange(true) && watch.unchecked_notice) {
            watch.unchecked_notice(core::os_error_text(ec));
        }
        return false;
    }
    // A path that names a file again, or still: another one, unless SQLite's look was made while
    // the path could not be looked at.
    return has_moved(file);
}

std::optional<FileTaken> look_at_file(FileWatch& watch) {
    if (watch.taken) return watch.how.load();
    if (watch.file == nullptr) return std::nullopt;
    if (file_gone(watch)) {
        take(watch, FileTaken::gone);
    } else if (!holds_its_pages(watch)) {
        take(watch, FileTaken::cut_short);
    } else {
        return std::nullopt;
    }
    return watch.how.load();
}

DbError taken_error(const std::string& file, FileTaken how) {
    if (how == FileTaken::cut_short) {
        return DbError::sqlite(SQLITE_CORRUPT,
                               "the store file " + file +
                                   " was cut short by another program while in use, so nothing "
                                   "more is written to it");
    }
    return DbError::sqlite(SQLITE_READONLY_DBMOVED,
                           "the store file " + file +
                               " was deleted or replaced while in use, so nothing more is "
                               "written to it");
}

DbError refused_error(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    return taken_error(std::string(name != nullptr ? name : ""), refused_as);
}

namespace {

// Removes the log and its index from beside `file` as long as the log is the closed writer's.
void remove_own_companions(const fs::path& file, const std::optional<std::string>& own) {
    if (file.empty()) return;
    const fs::path log = fs::path(file).concat("-wal");
    const fs::path index = fs::path(file).concat("-shm");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(log, ec))) {
        // Another program's log, put there with its file, stays with it, and so does its index.
        if (!is_own_log(log, own)) return;
        remove_left(log);
    }
    if (fs::exists(fs::symlink_status(index, ec))) remove_left(index);
}

fs::path file_of(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    return name != nullptr ? core::path_from_utf8(name) : fs::path();
}

}  // namespace

void close_gone(sqlite3* db) {
    const fs::path file = file_of(db);
    // Into its own file, which a rename only moved elsewhere, and never the one at the path now.
    sqlite3_busy_timeout(db, kLastCopyWaitMs);
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const auto own = own_log_header(db);
    sqlite3_close_v2(db);
    remove_own_companions(file, own);
}

void close_cut_short(sqlite3* db) {
    const fs::path file = file_of(db);
    // Nothing more into the damaged file; and its log, paired with whatever is put back at the
    // path (a copy of the store), would be read as that file's.
    const auto own = own_log_header(db);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db);
    remove_own_companions(file, own);
}

}  // namespace quorvel::db::detail
