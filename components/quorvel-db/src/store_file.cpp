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

// The index's first region, as SQLite maps it.
constexpr int kIndexRegionBytes = 32768;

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

// Takes the index's copy lock unless the caller holds it (a copy about to be made); false while
// another connection copies: what it writes is told apart at the next look.
class CopyLock {
  public:
    CopyLock(sqlite3_file* file, bool held) : file_(file) {
        const auto* methods = file->pMethods;
        if (held) {
            ok_ = true;
        } else if (methods->iVersion >= 2 && methods->xShmLock != nullptr) {
            ok_ = mine_ = methods->xShmLock(file, kCopyLock, 1,
                                            SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) == SQLITE_OK;
        }
    }
    ~CopyLock() {
        if (mine_) {
            file_->pMethods->xShmLock(file_, kCopyLock, 1,
                                      SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
        }
    }
    CopyLock(const CopyLock&) = delete;
    CopyLock& operator=(const CopyLock&) = delete;
    explicit operator bool() const { return ok_; }

  private:
    sqlite3_file* file_;
    bool ok_ = false;
    bool mine_ = false;
};

// Whether the file still holds what the writer knows it holds. A file only grows between two
// copies of the whole log into it, and a copy of the whole log leaves it exactly as long as its
// header counts (shorter after a VACUUM, by the agent or another program); a copy under way
// writes the header before the pages it counts. So a file shorter than it was last seen is
// looked at again while no connection copies the log into it: it then holds at least what its
// header counts, unless a copy was cut off by a crash, whose pages the log still holds. A file
// that once held its first page never legitimately holds less. `via` is the handle to look
// through; `copying`, that its connection holds the copy lock, about to copy.
bool holds_its_pages(FileWatch& watch, sqlite3_file* via, bool copying) {
    const auto size = file_size(via);
    if (!size) return true;  // cannot tell
    const bool known = watch.page_bytes > 0;
    if (known && *size >= watch.holds) {
        watch.holds = *size;
        return true;
    }
    if (known && *size < watch.page_bytes) return false;
    const auto* methods = via->pMethods;
    std::array<unsigned char, kHeaderBytes> header{};
    std::optional<std::int64_t> now;
    int read = SQLITE_OK;
    {
        const CopyLock lock(via, copying);
        if (!lock) return true;
        // A short read fills the rest with zeros, which no header holds.
        read = methods->xRead(via, header.data(), static_cast<int>(header.size()), 0);
        now = file_size(via);
    }
    if (!now || (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)) return true;
    std::int64_t page_bytes = 0;
    if (const auto counted = counted_bytes(header, page_bytes); counted && *now >= *counted) {
        watch.holds = *now;
        watch.page_bytes = page_bytes;
        return true;
    }
    return !known || *now >= watch.holds;
}

// The index's marks of copies; none where the index cannot be read as a whole (being rewritten).
std::optional<CopyMarks> copy_marks(sqlite3_file* via) {
    const auto* methods = via->pMethods;
    if (methods->iVersion < 2 || methods->xShmMap == nullptr) return std::nullopt;
    void volatile* region = nullptr;
    if (methods->xShmMap(via, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) {
        return std::nullopt;
    }
    // SQLite's WAL-index format: two copies of a 48-byte header (the salts at 32 and 36), then
    // the copy's state (how far the log is copied, at 96). Native byte order.
    std::array<std::uint32_t, 3> first{};
    std::array<std::uint32_t, 3> second{};
    const auto* words = static_cast<const volatile std::uint32_t*>(region);
    first[0] = words[8];
    first[1] = words[9];
    second[0] = words[12 + 8];
    second[1] = words[12 + 9];
    first[2] = second[2] = words[24];
    if (first != second) return std::nullopt;
    return first;
}

// Whether the file's first page is the one seen last, or one a copy of the log put there since:
// see the header. None while it cannot be told (another connection copying).
std::optional<bool> first_page_explained(FileWatch& watch, sqlite3_file* via, bool copying) {
    if (!watch.wal || watch.page_bytes <= 0) return true;
    std::vector<unsigned char> page(static_cast<std::size_t>(watch.page_bytes));
    std::optional<CopyMarks> marks;
    int read = SQLITE_OK;
    {
        const CopyLock lock(via, copying);
        if (!lock) return std::nullopt;
        marks = copy_marks(via);
        // A short read fills the rest with zeros.
        read = via->pMethods->xRead(via, page.data(), static_cast<int>(page.size()), 0);
    }
    if (!marks || (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)) return std::nullopt;
    if (watch.first_page.empty() || page == watch.first_page) {
        watch.first_page = std::move(page);
        watch.marks = *marks;
        watch.copies_seen = watch.copies_begun;
        return true;
    }
    // Another program's copy of the log, or a log started over, or a copy of this process's
    // begun, since: what a copy of the log puts there is a store's first page of the same page
    // size.
    const bool copied_since = *marks != watch.marks || watch.copies_seen != watch.copies_begun;
    const bool a_store = std::memcmp(page.data(), kFormatName.data(), kFormatName.size()) == 0;
    const std::uint32_t size = big_endian(page.data() + 16, 2);
    const std::int64_t page_bytes = size == 1 ? 65536 : size;
    if (!copied_since || !a_store || page_bytes != watch.page_bytes) return false;
    watch.first_page = std::move(page);
    watch.marks = *marks;
    watch.copies_seen = watch.copies_begun;
    return true;
}

// Whether SQLite finds another file, or none, at the path it opened.
bool has_moved(sqlite3_file* file) {
    int moved = 0;
    if (file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        return false;
    }
    return moved != 0;
}

// Writers into a file found changed or cut short: any, so that the file layer looks its writes up.
std::atomic<int> refusing{0};

void take(FileWatch& watch, FileTaken how) {
    {
        std::lock_guard held(watch.taking);
        if (watch.taken) return;
        watch.how = how;
        watch.taken = true;
        if (how == FileTaken::cut_short || how == FileTaken::changed) ++refusing;
    }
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

std::unique_ptr<FileWatch> watch_file(sqlite3* db, std::int64_t page_bytes) {
    auto watch = std::make_unique<FileWatch>();
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &watch->file) != SQLITE_OK ||
        watch->file == nullptr || watch->file->pMethods == nullptr) {
        watch->file = nullptr;
    }
    const char* name = sqlite3_db_filename(db, "main");
    if (name != nullptr) {
        watch->path = core::path_from_utf8(name);
        watch->name = name;
    }
    const char* mode = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        watch->wal = mode != nullptr && std::string_view(mode) == "wal";
    }
    sqlite3_finalize(stmt);
    // What the file holds as it is opened: its length, and its first page once one is there.
    if (watch->file != nullptr) {
        std::lock_guard held(watch->checking);
        holds_its_pages(*watch, watch->file, false);
        if (watch->page_bytes <= 0 && page_bytes >= 512) watch->page_bytes = page_bytes;
        (void)first_page_explained(*watch, watch->file, false);
    }
    sqlite3_commit_hook(db, refuse_when_taken, watch.get());
    std::lock_guard held(watches_lock);
    watches.emplace_back(db, watch.get());
    return watch;
}

void unwatch_file(sqlite3* db) {
    std::lock_guard held(watches_lock);
    std::erase_if(watches, [db](const auto& w) {
        if (w.first != db) return false;
        const FileTaken how = w.second->how;
        if (w.second->taken && (how == FileTaken::cut_short || how == FileTaken::changed)) {
            --refusing;
        }
        return true;
    });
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

namespace {

// The file's length, then its first page, through `via`. A file cut short whose first page is
// another than the one seen last was written over (a copy put over it, found before it ended).
std::optional<FileTaken> look_at_content(FileWatch& watch, sqlite3_file* via, bool copying) {
    std::lock_guard held(watch.checking);
    const bool holds = holds_its_pages(watch, via, copying);
    if (!holds) {
        const auto size = file_size(via);
        const bool has_first_page = size && *size >= watch.page_bytes;
        if (has_first_page && first_page_explained(watch, via, copying) == false) {
            return FileTaken::changed;
        }
        return FileTaken::cut_short;
    }
    if (first_page_explained(watch, via, copying) == false) return FileTaken::changed;
    return std::nullopt;
}

fs::path beside(const fs::path& file, const char* suffix) {
    return fs::path(file).concat(suffix);
}

// Whether what the path names now is not the file it named as the watch began.
bool other_than(const IdentifyFile& identify, const fs::path& path, const FileIdentity& was) {
    if (was.is != FileIdentity::Is::file) return false;
    const FileIdentity now = identify(path);
    return now.is != FileIdentity::Is::unknown && now != was;
}

std::optional<FileTaken> look_at_log(const FileWatch& watch) {
    if (!watch.identify) return std::nullopt;
    if (other_than(watch.identify, beside(watch.path, "-wal"), watch.log_id)) {
        return FileTaken::log_taken;
    }
    if (other_than(watch.identify, beside(watch.path, "-shm"), watch.index_id)) {
        return FileTaken::index_taken;
    }
    return std::nullopt;
}

FileWatch* watch_named(std::string_view name) {
    for (const auto& [connection, w] : watches)
        if (w->name == name) return w;
    return nullptr;
}

}  // namespace

void watch_log(FileWatch& watch, IdentifyFile identify) {
    if (watch.path.empty() || !identify) return;
    watch.log_id = identify(beside(watch.path, "-wal"));
    watch.index_id = identify(beside(watch.path, "-shm"));
    watch.identify = std::move(identify);
}

std::optional<FileTaken> look_at_file(FileWatch& watch) {
    if (watch.taken) return watch.how.load();
    if (watch.file == nullptr) return std::nullopt;
    std::optional<FileTaken> found;
    if (file_gone(watch)) {
        found = FileTaken::gone;
    } else {
        found = look_at_content(watch, watch.file, false);
        if (!found) found = look_at_log(watch);
    }
    if (!found) return std::nullopt;
    take(watch, *found);
    return watch.how.load();
}

void before_copy(std::string_view name, sqlite3_file* via) {
    std::lock_guard held(watches_lock);
    FileWatch* watch = watch_named(name);
    if (watch == nullptr || watch->taken || watch->file == nullptr) return;
    if (const auto found = look_at_content(*watch, via, true)) {
        take(*watch, *found);
        return;
    }
    std::lock_guard checking(watch->checking);
    ++watch->copies_begun;
}

void after_copy(std::string_view name, sqlite3_file* via) {
    std::lock_guard held(watches_lock);
    FileWatch* watch = watch_named(name);
    if (watch == nullptr || watch->taken || watch->file == nullptr || !watch->wal ||
        watch->page_bytes <= 0) {
        return;
    }
    // What the copy just wrote, under the copy lock it still holds: the first page it left.
    std::lock_guard checking(watch->checking);
    std::vector<unsigned char> page(static_cast<std::size_t>(watch->page_bytes));
    const auto marks = copy_marks(via);
    const int read = via->pMethods->xRead(via, page.data(), static_cast<int>(page.size()), 0);
    if (!marks || read != SQLITE_OK) return;
    watch->first_page = std::move(page);
    watch->marks = *marks;
    watch->copies_seen = watch->copies_begun;
}

void log_started_over(std::string_view name, const unsigned char* header) {
    std::lock_guard held(watches_lock);
    FileWatch* watch = watch_named(name);
    if (watch == nullptr || watch->taken || watch->file == nullptr || !watch->wal ||
        watch->page_bytes <= 0 || watch->first_page.empty()) {
        return;
    }
    std::lock_guard checking(watch->checking);
    std::vector<unsigned char> page(static_cast<std::size_t>(watch->page_bytes));
    sqlite3_file* file = watch->file;
    if (file->pMethods->xRead(file, page.data(), static_cast<int>(page.size()), 0) != SQLITE_OK ||
        page != watch->first_page) {
        return;  // moved by a copy since: the next look tells whose
    }
    // The salts as the index keeps them: the header's bytes as they are; nothing copied yet.
    std::memcpy(&watch->marks[0], header + 16, 4);
    std::memcpy(&watch->marks[1], header + 20, 4);
    watch->marks[2] = 0;
}

bool writes_refused(std::string_view name) {
    if (refusing.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard held(watches_lock);
    const FileWatch* watch = watch_named(name);
    if (watch == nullptr || !watch->taken) return false;
    const FileTaken how = watch->how;
    return how == FileTaken::cut_short || how == FileTaken::changed;
}

DbError taken_error(const std::string& file, FileTaken how) {
    switch (how) {
        case FileTaken::cut_short:
            return DbError::sqlite(SQLITE_CORRUPT,
                                   "the store file " + file +
                                       " was cut short by another program while in use, so "
                                       "nothing more is written to it");
        case FileTaken::changed:
            return DbError::sqlite(SQLITE_CORRUPT,
                                   "the store file " + file +
                                       " was changed by another program while in use, so "
                                       "nothing more is written to it");
        case FileTaken::log_taken:
            return DbError::sqlite(SQLITE_IOERR,
                                   "the store's log file " + file +
                                       "-wal was deleted or replaced while in use, so nothing "
                                       "more is written to the store");
        case FileTaken::index_taken:
            return DbError::sqlite(SQLITE_IOERR,
                                   "the store's index file " + file +
                                       "-shm was deleted or replaced while in use, so nothing "
                                       "more is written to the store");
        case FileTaken::gone:
            break;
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

bool close_log_taken(sqlite3* db, const FileWatch& watch) {
    const fs::path file = file_of(db);
    // Read before the copy, which may start the log over.
    const auto own = own_log_header(db);
    // A passive copy: another program may read the log at the path with an index this writer
    // does not share, and only a copy that leaves the log as it is cannot harm it.
    sqlite3_busy_timeout(db, kLastCopyWaitMs);
    int log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db);
    if (!file.empty() && watch.how == FileTaken::log_taken) {
        const fs::path wal = beside(file, "-wal");
        const fs::path shm = beside(file, "-shm");
        std::error_code ec;
        // A copy of the log just folded in, read with the file it would undo what the log did.
        if (fs::exists(fs::symlink_status(wal, ec)) && is_own_log(wal, own)) remove_left(wal);
        // The index of a log no longer at the path would be read with whatever log is put there.
        if (watch.identify && watch.index_id.is == FileIdentity::Is::file &&
            watch.identify(shm) == watch.index_id) {
            remove_left(shm);
        }
    }
    return rc == SQLITE_OK && log >= 0 && copied == log;
}

}  // namespace quorvel::db::detail
